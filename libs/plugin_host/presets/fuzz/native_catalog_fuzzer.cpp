// Arbitrary bytes as a printed catalogue: no input may crash the decoder or the check, and whatever
// decodes must print to valid UTF-8 that decodes to the same catalogue.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "brindlex/base/text.hpp"
#include "brindlex/plugin_host/presets/native_catalog.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace presets = brindlex::plugin_host::presets;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto catalog = presets::native_preset_catalog_from_json(text);
  if (!catalog) return 0;
  (void)presets::native_preset_catalog_check(*catalog, catalog->native_id);
  const std::string printed = presets::native_preset_catalog_to_json(*catalog);
  if (!brindlex::base::is_valid_utf8(printed)) std::abort();  // the reader on the other side takes only text
  const auto again = presets::native_preset_catalog_from_json(printed);
  if (!again || *again != *catalog) std::abort();
  return 0;
}
