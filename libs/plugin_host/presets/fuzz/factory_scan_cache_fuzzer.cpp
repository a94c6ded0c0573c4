// Arbitrary bytes as a factory scan cache file, which sits in a folder other programs can write:
// no input may crash the decoder, and a cache that decodes writes a document that decodes to the
// same cache and writes the same bytes again.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "brindlex/plugin_host/presets/factory_scan_cache.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace presets = brindlex::plugin_host::presets;
  const auto cache = presets::factory_scan_cache_from_json(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!cache) {
    if (cache.error().text().empty()) __builtin_trap();
    return 0;
  }
  const std::string written = presets::factory_scan_cache_to_json(*cache);
  const auto again = presets::factory_scan_cache_from_json(written);
  if (!again || *again != *cache || presets::factory_scan_cache_to_json(*again) != written) __builtin_trap();
  return 0;
}
