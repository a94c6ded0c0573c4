// Arbitrary bytes as a preset identity record and as a sound-tag number file, both in folders other
// programs can write: no input may crash either decoder, a record that decodes writes a document
// that decodes to the same record, and trusting a record never widens what it holds.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "brindlex/plugin_host/presets/preset_identity_record.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace presets = brindlex::plugin_host::presets;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (const auto record = presets::preset_identity_record_from_json(bytes)) {
    const std::string written = presets::preset_identity_record_to_json(*record);
    const auto again = presets::preset_identity_record_from_json(written);
    if (!again || *again != *record) __builtin_trap();
    if (const auto trusted = presets::preset_identity_record_trusted(*record, record->stamp)) {
      if (trusted->local >= 64 || (trusted->key && trusted->key->size() != 64) || trusted->stamp != record->stamp) {
        __builtin_trap();
      }
    }
  }
  if (const auto value = presets::sound_tags_value_from_json(bytes)) {
    if (presets::sound_tags_value_from_json(std::to_string(*value)) != *value) __builtin_trap();
  }
  return 0;
}
