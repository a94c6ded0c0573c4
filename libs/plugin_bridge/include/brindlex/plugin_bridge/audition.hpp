#pragma once
// The audition service's messages between browsers, the daemon's relay and the plugin's provider, and
// the checks that guard them. Tickets and invitation tokens are secrets: no check echoes them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "brindlex/base/error.hpp"
#include "brindlex/json/codec.hpp"
#include "brindlex/plugin_bridge/midi_pattern.hpp"

namespace brindlex::plugin_bridge {

// ---- operations ----

// A participant asks for a private audition.
struct ParticipantRequest {
  std::string name;  // the participant's display label, not a verified identity
  bool capture = false;
  friend bool operator==(const ParticipantRequest&, const ParticipantRequest&) = default;
};
struct AuditionStatus {
  friend bool operator==(const AuditionStatus&, const AuditionStatus&) = default;
};
struct AuditionCancel {
  friend bool operator==(const AuditionCancel&, const AuditionCancel&) = default;
};
struct AuditionReplay {
  std::string action;
  friend bool operator==(const AuditionReplay&, const AuditionReplay&) = default;
};
struct AuditionPattern {
  std::string action;
  std::optional<MidiPattern> pattern;
  std::optional<PlaybackWindow> window;
  friend bool operator==(const AuditionPattern&, const AuditionPattern&) = default;
};
struct AuditionRecord {
  std::string action;
  friend bool operator==(const AuditionRecord&, const AuditionRecord&) = default;
};
struct AuditionListen {
  friend bool operator==(const AuditionListen&, const AuditionListen&) = default;
};

using AuditionOperation = std::variant<ParticipantRequest, AuditionStatus, AuditionCancel, AuditionReplay,
                                       AuditionPattern, AuditionRecord, AuditionListen>;

struct AuditionRequest {
  std::uint32_t request_id = 0;
  std::string instance_id;
  std::string ticket;  // the audition request capability
  AuditionOperation operation;
  friend bool operator==(const AuditionRequest&, const AuditionRequest&) = default;
};

// ---- replies ----

struct AuditionMonitor {
  bool host_hears = false;
  bool pattern_only = false;
  friend bool operator==(const AuditionMonitor&, const AuditionMonitor&) = default;
};

struct MusicSample {
  std::uint32_t block = 0;
  std::uint32_t generation = 0;
  std::uint32_t sent = 0;
  std::uint32_t incoming = 0;
  std::uint32_t frames = 0;
  std::uint32_t peak_ppm = 0;
  std::uint32_t rms_ppm = 0;
  std::uint32_t last_note = 0;
  bool own_generation = false;
  friend bool operator==(const MusicSample&, const MusicSample&) = default;
};

struct NotePreview {
  std::optional<std::uint32_t> last_note;
  std::optional<MusicSample> music;
  std::uint32_t received = 0;
  std::uint32_t captured = 0;
  std::vector<std::uint8_t> live;
  std::vector<std::uint8_t> phrase;
  bool capturing = false;
  bool fresh = false;
  std::uint32_t age_ms = 0;
  friend bool operator==(const NotePreview&, const NotePreview&) = default;
};

struct AuditionResponse {
  std::optional<PlaybackClock> clock;
  std::uint32_t request_id = 0;
  std::optional<AuditionMonitor> monitor;
  std::string state;
  std::optional<std::string> error;
  std::optional<std::string> invitation;
  std::optional<NotePreview> notes;
  std::optional<MidiPattern> pattern;
  friend bool operator==(const AuditionResponse&, const AuditionResponse&) = default;
};

// ---- checks ----

struct AuditionCheckError {
  enum class Kind : std::uint8_t {
    invalid_instance_identity,   // "invalid preset instance identity"
    invalid_capability,          // "Invalid audition request capability"
    invalid_participant_label,   // "Invalid participant label"
    unknown_replay_action,       // "Unknown replay action"
    invalid_recording_action,    // "Invalid MIDI recording action"
    invalid_playback_window,     // "Invalid playback window"
    invalid_pattern_operation,   // "Invalid MIDI pattern operation"
    invalid_pattern,             // the pattern check's own text
    invalid_note_preview,        // "Invalid musical note preview"
    invalid_track_measurement,   // "Invalid track measurement"
    invalid_pattern_clock,       // "Invalid pattern clock"
    recording_not_ready,         // "Recording is not ready"
    invalid_response,            // "Invalid audition response"
  };
  Kind kind;
  MidiPatternError pattern_error{};  // for invalid_pattern
  [[nodiscard]] std::string text() const;
  friend bool operator==(const AuditionCheckError&, const AuditionCheckError&) = default;
};

base::Result<void, AuditionCheckError> audition_request_validate(const AuditionRequest& request);
base::Result<void, AuditionCheckError> audition_response_validate(const AuditionResponse& response);
base::Result<void, AuditionCheckError> note_preview_validate(const NotePreview& preview);

// The loopback link to the plugin's listening page: "http://127.0.0.1:" and a port from 1 to 65535
// in digits only, optionally "/listen", then "/#" and 64 lower-case hexadecimal digits.
bool invitation_link_is_valid(std::string_view link);

// Compares a presented ticket with the issued one in time that does not depend on where they differ.
bool audition_ticket_matches(std::string_view presented, std::string_view issued);

// ---- JSON form: every record refuses unknown members; status, cancel and listen ignore them ----
// A request carries a ticket and a response an invitation token, and a misplaced one would be quoted by
// an error text that ends up in the daemon's log: both messages decode without quoting their input.

inline auto json_description(json::TypeTag<ParticipantRequest>) {
  using json::field;
  return json::record<ParticipantRequest>("Request", json::UnknownKeys::refuse,
                                          field("name", &ParticipantRequest::name),
                                          field("capture", &ParticipantRequest::capture));
}
inline auto json_description(json::TypeTag<AuditionReplay>) {
  return json::record<AuditionReplay>("Replay", json::UnknownKeys::refuse,
                                      json::field("action", &AuditionReplay::action));
}
inline auto json_description(json::TypeTag<AuditionPattern>) {
  using json::field;
  return json::record<AuditionPattern>("Pattern", json::UnknownKeys::refuse, field("action", &AuditionPattern::action),
                                       field("pattern", &AuditionPattern::pattern),
                                       field("window", &AuditionPattern::window).defaulted().omit_when_absent());
}
inline auto json_description(json::TypeTag<AuditionRecord>) {
  return json::record<AuditionRecord>("Record", json::UnknownKeys::refuse,
                                      json::field("action", &AuditionRecord::action));
}
inline auto json_description(json::TypeTag<AuditionOperation>) {
  using json::unit_variant;
  using json::variant;
  return json::tagged<AuditionOperation>(
      "Operation", "kind", variant<ParticipantRequest>("request"), unit_variant<AuditionStatus>("status"),
      unit_variant<AuditionCancel>("cancel"), variant<AuditionReplay>("replay"), variant<AuditionPattern>("pattern"),
      variant<AuditionRecord>("record"), unit_variant<AuditionListen>("listen"));
}
inline auto json_description(json::TypeTag<AuditionRequest>) {
  using json::field;
  return json::record<AuditionRequest>("Request", json::UnknownKeys::refuse,
                                       field("request_id", &AuditionRequest::request_id),
                                       field("instance_id", &AuditionRequest::instance_id),
                                       field("ticket", &AuditionRequest::ticket),
                                       field("operation", &AuditionRequest::operation))
      .without_echo();
}
inline auto json_description(json::TypeTag<AuditionMonitor>) {
  using json::field;
  return json::record<AuditionMonitor>("Monitor", json::UnknownKeys::refuse,
                                       field("host_hears", &AuditionMonitor::host_hears),
                                       field("pattern_only", &AuditionMonitor::pattern_only));
}
inline auto json_description(json::TypeTag<MusicSample>) {
  using json::field;
  return json::record<MusicSample>(
      "MusicSample", json::UnknownKeys::refuse, field("block", &MusicSample::block),
      field("generation", &MusicSample::generation), field("sent", &MusicSample::sent),
      field("incoming", &MusicSample::incoming), field("frames", &MusicSample::frames),
      field("peak_ppm", &MusicSample::peak_ppm), field("rms_ppm", &MusicSample::rms_ppm),
      field("last_note", &MusicSample::last_note), field("own_generation", &MusicSample::own_generation));
}
inline auto json_description(json::TypeTag<NotePreview>) {
  using json::field;
  return json::record<NotePreview>(
      "NotePreview", json::UnknownKeys::refuse, field("last_note", &NotePreview::last_note).defaulted().omit_when_absent(),
      field("music", &NotePreview::music).defaulted().omit_when_absent(), field("received", &NotePreview::received),
      field("captured", &NotePreview::captured), field("live", &NotePreview::live),
      field("phrase", &NotePreview::phrase), field("capturing", &NotePreview::capturing),
      field("fresh", &NotePreview::fresh), field("age_ms", &NotePreview::age_ms));
}
inline auto json_description(json::TypeTag<AuditionResponse>) {
  using json::field;
  return json::record<AuditionResponse>(
      "Response", json::UnknownKeys::refuse, field("clock", &AuditionResponse::clock).defaulted().omit_when_absent(),
      field("request_id", &AuditionResponse::request_id),
      field("monitor", &AuditionResponse::monitor).defaulted().omit_when_absent(),
      field("state", &AuditionResponse::state), field("error", &AuditionResponse::error),
      field("invitation", &AuditionResponse::invitation),
      field("notes", &AuditionResponse::notes).defaulted().omit_when_absent(),
      field("pattern", &AuditionResponse::pattern).defaulted().omit_when_absent())
      .without_echo();
}

}  // namespace brindlex::plugin_bridge
