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

namespace brindlex::plugin_host::voice {

inline constexpr char kVoiceActionsExtension[] = "org.murmelin.actions/1";

// The extension's C layout (the plugin hands out a pointer to it).
extern "C" {
struct VoiceStatus {
  std::uint32_t struct_size;  // the host sets 32 before the call; it must still be 32 after it
  std::uint32_t analysis_state;
  std::uint64_t bank_generation;
  std::uint32_t mapped_note_count;
  std::uint32_t error_code;
  float progress;
  float capture_seconds;
};

struct VoiceNoteMapEntry {
  std::uint8_t note;
  std::uint8_t source_note;
  std::uint8_t variant_count;
  std::uint8_t enabled_variant_count;
};

struct VoiceActions {
  std::uint32_t version;  // 1
  std::uint32_t size;     // 48, the size of this structure
  void* context;          // the first argument of every function
  std::int32_t (*get_status)(void* context, VoiceStatus* status);                                  // 1: filled
  std::int32_t (*import_voice)(void* context, const float* samples, std::uint32_t count, std::uint32_t sample_rate);  // 1: accepted
  void (*reserved)(void* context);  // must be present; the host never calls it
  std::uint32_t (*get_note_map)(void* context, VoiceNoteMapEntry* entries, std::uint32_t capacity);  // entries written
};
}

// The C layout's float members, written as the double they widen to.
struct VoiceFloatCodec {
  template <class Source>
  static bool decode(Source& source, float& out) {
    double wide = 0.0;
    if (!json::Codec<double>::decode(source, wide)) return false;
    out = static_cast<float>(wide);
    return true;
  }
  static void encode(json::Writer& writer, float value) { writer.number(static_cast<double>(value)); }
};

// The voice client's forms of the status and of a note map entry, members in declared order.
inline auto json_description(json::TypeTag<VoiceStatus> /*tag*/) {
  return json::record<VoiceStatus>(
      "VoiceStatus", json::UnknownKeys::refuse, json::field("struct_size", &VoiceStatus::struct_size),
      json::field("analysis_state", &VoiceStatus::analysis_state),
      json::field("bank_generation", &VoiceStatus::bank_generation),
      json::field("mapped_note_count", &VoiceStatus::mapped_note_count),
      json::field("error_code", &VoiceStatus::error_code),
      json::field("progress", &VoiceStatus::progress).with_codec<VoiceFloatCodec>(),
      json::field("capture_seconds", &VoiceStatus::capture_seconds).with_codec<VoiceFloatCodec>());
}

inline auto json_description(json::TypeTag<VoiceNoteMapEntry> /*tag*/) {
  return json::record<VoiceNoteMapEntry>("VoiceNoteMapEntry", json::UnknownKeys::refuse,
                                         json::field("note", &VoiceNoteMapEntry::note),
                                         json::field("source_note", &VoiceNoteMapEntry::source_note),
                                         json::field("variant_count", &VoiceNoteMapEntry::variant_count),
                                         json::field("enabled_variant_count", &VoiceNoteMapEntry::enabled_variant_count));
}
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
