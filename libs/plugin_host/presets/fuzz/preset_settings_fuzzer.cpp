// Arbitrary bytes as the preset index's "settings.json", which programs outside the plugin write:
// no input may crash the decoder, and what decodes keeps to what the decoder promises.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "brindlex/plugin_host/presets/preset_settings.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace presets = brindlex::plugin_host::presets;
  const auto settings = presets::preset_index_settings_from_json(std::string_view(reinterpret_cast<const char*>(data), size));
  if (settings && settings->excluded_banks.size() > size) __builtin_trap();
  return 0;
}
