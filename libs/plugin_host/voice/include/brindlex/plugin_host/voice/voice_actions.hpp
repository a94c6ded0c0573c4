#pragma once
// The voice instrument's own CLAP extension, as the host uses it: importing a recorded voice take,
// reading the instrument's status and its note map (which key plays which recorded note).

#include <clap/clap.h>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "brindlex/base/error.hpp"
#include "brindlex/json/codec.hpp"
#include "brindlex/voice_actions_abi/murmelin_actions.h"

namespace brindlex::plugin_host::voice {

inline constexpr char kVoiceActionsExtension[] = MURMELIN_ACTIONS_EXTENSION;

// The extension's C layout, declared once for the instrument and this host (the plugin hands out a
// pointer to the table; every result is 32 bits wide).
using VoiceStatus = murmelin_actions_status;
using VoiceNoteMapEntry = murmelin_actions_key;
using VoiceActions = murmelin_actions_extension;

static_assert(sizeof(VoiceStatus) == 32);
static_assert(sizeof(VoiceNoteMapEntry) == 4);
static_assert(sizeof(VoiceActions) == 48);

inline constexpr std::uint32_t kVoiceNoteMapCapacity = 128;

struct VoiceActionError {
  enum class Kind : std::uint8_t {
    not_exposed,       // the plugin has no such extension
    incompatible,      // another version or size, or an entry missing
    import_limits,     // the take is outside the import limits
    import_rejected,   // the instrument refused the take
    status_invalid,    // the status call failed or gave values outside their ranges
    note_map_invalid,  // the note map call gave a count or an entry outside its ranges
    duplicate_note,    // a key appears twice in the note map
  };
  Kind kind = Kind::not_exposed;
  [[nodiscard]] std::string text() const;
};

// True when the plugin offers the extension at version 1, size 48, with all five entries.
[[nodiscard]] bool clap_voice_is_compatible(const clap_plugin_t& plugin);

// Hands a mono take (8 to 48 kHz, 0.15 to 30 seconds, every sample finite within [-1, 1]) to the
// instrument. Main thread.
[[nodiscard]] base::Result<void, VoiceActionError> clap_voice_import(const clap_plugin_t& plugin, std::span<const float> samples,
                                                                      std::uint32_t sample_rate);

[[nodiscard]] base::Result<VoiceStatus, VoiceActionError> clap_voice_read_status(const clap_plugin_t& plugin);

// At most 128 entries, in the plugin's order, each key once.
[[nodiscard]] base::Result<std::vector<VoiceNoteMapEntry>, VoiceActionError> clap_voice_read_note_map(const clap_plugin_t& plugin);

// {"struct_size":..,"analysis_state":..,"bank_generation":..,"mapped_note_count":..,"error_code":..,
//  "progress":..,"capture_seconds":..}
[[nodiscard]] std::string voice_status_to_json(const VoiceStatus& status);
// {"note":..,"source_note":..,"variant_count":..,"enabled_variant_count":..}
[[nodiscard]] std::string voice_note_map_entry_to_json(const VoiceNoteMapEntry& entry);

}  // namespace brindlex::plugin_host::voice

// The voice client's forms of the status and of a note map entry, members in declared order. They
// sit beside the shared C records (in the global namespace), where the JSON codec looks for them.
inline auto json_description(brindlex::json::TypeTag<murmelin_actions_status> /*tag*/) {
  namespace json = brindlex::json;
  using Status = murmelin_actions_status;
  return json::record<Status>("VoiceStatus", json::UnknownKeys::refuse, json::field("struct_size", &Status::struct_size),
                              json::field("analysis_state", &Status::analysis_state),
                              json::field("bank_generation", &Status::bank_generation),
                              json::field("mapped_note_count", &Status::mapped_note_count),
                              json::field("error_code", &Status::error_code),
                              json::field("progress", &Status::progress),
                              json::field("capture_seconds", &Status::capture_seconds));
}

inline auto json_description(brindlex::json::TypeTag<murmelin_actions_key> /*tag*/) {
  namespace json = brindlex::json;
  using Key = murmelin_actions_key;
  return json::record<Key>("VoiceNoteMapEntry", json::UnknownKeys::refuse, json::field("note", &Key::note),
                           json::field("source_note", &Key::source_note), json::field("variant_count", &Key::variant_count),
                           json::field("enabled_variant_count", &Key::enabled_variant_count));
}
