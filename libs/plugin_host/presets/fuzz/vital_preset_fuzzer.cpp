// Arbitrary bytes as a Vital preset file, which comes from outside: the key reader never fails on
// them and gives metadata within the preset bounds; a document the loader accepts is written in a
// form that the loader reads back to the same bytes, its trailing zero byte included.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "brindlex/plugin_host/presets/factory_sources.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace presets = brindlex::plugin_host::presets;
  const std::string_view document(reinterpret_cast<const char*>(data), size);
  if (!brindlex::plugin_bridge::preset_metadata_within_bounds(presets::vital_metadata_parse(document))) __builtin_trap();
  const auto state = presets::vital_state_of(document, "Fuzzed");
  const auto* made = std::get_if<presets::VitalState>(&state);
  if (made == nullptr) return 0;
  if (made->bytes.empty() || made->bytes.back() != 0) __builtin_trap();
  const std::string text(made->bytes.begin(), made->bytes.end() - 1);
  const auto again = presets::vital_state_of(text, "Fuzzed");
  const auto* remade = std::get_if<presets::VitalState>(&again);
  if (remade == nullptr || remade->bytes != made->bytes) __builtin_trap();
  return 0;
}
