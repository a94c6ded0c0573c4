/*
 * Checks audition requests and responses against their rules and reports the first one broken as
 * an AuditionCheckError. A request goes through its identity, its ticket and then the check for
 * its operation, chosen by std::visit. A response goes through notes, clock, pattern or state
 * word, error and invitation in that order, so an early failure hides later ones. Rules about the
 * content of a pattern come from the MIDI pattern checks, whose errors are carried along
 * unchanged. Nothing is remembered between calls.
 */
#include "brindlex/plugin_bridge/audition.hpp"

#include <array>

#include "bridge_text.hpp"
#include "brindlex/base/digest.hpp"
#include "brindlex/base/hex.hpp"
#include "brindlex/plugin_bridge/presets.hpp"

namespace brindlex::plugin_bridge {
namespace {

using Kind = AuditionCheckError::Kind;

constexpr std::size_t kTicketLength = 64;
constexpr std::size_t kParticipantLabelBytes = 64;
// Counted in bytes, not characters: an error of exactly 1024 bytes passes and one of 1025 is
// refused.
constexpr std::size_t kErrorBytes = 1024;
// Ends with the colon, so whatever follows it in a link starts with the port. Another scheme or a
// host name does not match.
constexpr std::string_view kLoopbackOrigin = "http://127.0.0.1:";
constexpr std::string_view kListenPath = "/listen";

// Leaves pattern_error at its default. Failures of kind invalid_pattern that stem from a pattern
// check go through from_pattern_check instead, which fills it in.
std::unexpected<AuditionCheckError> failure(Kind kind) { return std::unexpected(AuditionCheckError{kind}); }

template <std::size_t N>
bool is_one_of(std::string_view text, const std::array<std::string_view, N>& words) {
  for (const auto word : words) {
    if (text == word) return true;
  }
  return false;
}

// The declared size must equal the number of words. A larger one would fill the rest with empty
// views, and is_one_of would then accept an empty action.
constexpr std::array<std::string_view, 9> kReplayActions = {
    "keep", "play", "stop", "clear", "status", "capture", "note_status", "music_status", "daw_transport"};
constexpr std::array<std::string_view, 5> kRecordActions = {"start", "finish", "cancel", "status", "keepalive"};
constexpr std::array<std::string_view, 3> kPatternlessActions = {"stop", "status", "keepalive"};
// The words "ready" and "playing" are also compared literally in audition_response_validate, so
// renaming one here means changing it there too.
constexpr std::array<std::string_view, 12> kResponseStates = {"ready",   "empty",    "paused",   "queued",
                                                              "unknown", "pending",  "playing",  "starting",
                                                              "declined", "cancelled", "capturing", "unavailable"};

base::Result<void, AuditionCheckError> from_pattern_check(base::Result<void, MidiPatternError> result) {
  if (result) return {};
  return std::unexpected(AuditionCheckError{Kind::invalid_pattern, result.error()});
}

base::Result<void, AuditionCheckError> check_pattern_operation(const AuditionPattern& operation) {
  // With neither part present only the patternless actions pass, so "play" without a pattern fails
  // here. The reverse holds at the end: "stop" with a pattern matches no branch and is refused.
  if (!operation.window && !operation.pattern) {
    if (is_one_of(operation.action, kPatternlessActions)) return {};
    return failure(Kind::invalid_pattern_operation);
  }
  if (operation.window) {
    if (!operation.pattern || !playback_window_fits(*operation.window, operation.pattern->steps)) {
      return failure(Kind::invalid_playback_window);
    }
  }
  // The pattern is known to be present from here on: the first test ruled out both being absent,
  // and a window without a pattern was refused above. Reordering these tests would break the
  // dereferences below.
  if (operation.action == "play" || operation.action == "play_pattern_only") {
    return from_pattern_check(midi_pattern_validate_playable(*operation.pattern));
  }
  // An update needs only a well-formed pattern, whereas both play actions ask for a playable one.
  if (operation.action == "update") return from_pattern_check(midi_pattern_validate(*operation.pattern));
  return failure(Kind::invalid_pattern_operation);
}

// std::visit requires a call operator for every alternative, so an operation type added to the
// request's variant will not compile until it gets a check here.
struct OperationCheck {
  base::Result<void, AuditionCheckError> operator()(const ParticipantRequest& request) const {
    if (!detail::is_label(request.name, kParticipantLabelBytes)) return failure(Kind::invalid_participant_label);
    return {};
  }
  base::Result<void, AuditionCheckError> operator()(const AuditionReplay& replay) const {
    if (!is_one_of(replay.action, kReplayActions)) return failure(Kind::unknown_replay_action);
    return {};
  }
  base::Result<void, AuditionCheckError> operator()(const AuditionRecord& record) const {
    if (!is_one_of(record.action, kRecordActions)) return failure(Kind::invalid_recording_action);
    return {};
  }
  base::Result<void, AuditionCheckError> operator()(const AuditionPattern& pattern) const {
    return check_pattern_operation(pattern);
  }
  base::Result<void, AuditionCheckError> operator()(const AuditionStatus&) const { return {}; }
  base::Result<void, AuditionCheckError> operator()(const AuditionCancel&) const { return {}; }
  base::Result<void, AuditionCheckError> operator()(const AuditionListen&) const { return {}; }
};

// Digits only (a sign is refused, since browsers refuse it), not empty, 1 to 65535; leading zeros stay.
bool is_port(std::string_view text) {
  if (text.empty()) return false;
  std::uint32_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    // Cannot overflow: value is at most 65535 before the step, so the result is at most 655359.
    // For "65536" it runs 6, 65, 655, 6553, 65536 and stops at the last digit.
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 65535) return false;
  }
  // Refuses "0" and "000", while "080" counts as 80.
  return value != 0;
}

}  // namespace

std::string AuditionCheckError::text() const {
  switch (kind) {
    // The identity check is the preset service's, and so is its text.
    case Kind::invalid_instance_identity:
      return PresetCheckError{PresetCheckError::Kind::invalid_instance_identity}.text();
    case Kind::invalid_capability: return "Invalid audition request capability";
    case Kind::invalid_participant_label: return "Invalid participant label";
    case Kind::unknown_replay_action: return "Unknown replay action";
    case Kind::invalid_recording_action: return "Invalid MIDI recording action";
    case Kind::invalid_playback_window: return "Invalid playback window";
    case Kind::invalid_pattern_operation: return "Invalid MIDI pattern operation";
    case Kind::invalid_pattern: return pattern_error.text();
    case Kind::invalid_note_preview: return "Invalid musical note preview";
    case Kind::invalid_track_measurement: return "Invalid track measurement";
    case Kind::invalid_pattern_clock: return "Invalid pattern clock";
    case Kind::recording_not_ready: return "Recording is not ready";
    case Kind::invalid_response: return "Invalid audition response";
  }
  // Reached only if kind holds no listed value. Without a default label, the compiler can warn
  // when a new kind has no text.
  return {};
}

base::Result<void, AuditionCheckError> audition_request_validate(const AuditionRequest& request) {
  // The preset check has its own error type, so only its success is used and the failure is
  // restated as an audition kind.
  if (!preset_request_validate_identity(request.instance_id)) return failure(Kind::invalid_instance_identity);
  if (!base::is_hex_text(request.ticket, kTicketLength)) return failure(Kind::invalid_capability);
  return std::visit(OperationCheck{}, request.operation);
}

base::Result<void, AuditionCheckError> note_preview_validate(const NotePreview& preview) {
  if (preview.music) {
    const MusicSample& music = *preview.music;
    // The limits are inclusive, and a measurement over no frames is refused. This runs before the
    // counts are looked at, so a preview wrong in both ways reports the measurement.
    if (music.peak_ppm > 8000000 || music.rms_ppm > 8000000 || music.frames == 0) {
      return failure(Kind::invalid_track_measurement);
    }
  }
  const bool counts_fit = preview.received <= 268435454 && preview.captured <= 16384 && preview.age_ms <= 60000;
  // Each list is bounded by its counter as well as by 8: four live notes with received at 3 are
  // refused.
  const bool lists_fit = preview.live.size() <= 8 && preview.live.size() <= preview.received &&
                         preview.phrase.size() <= 8 && preview.phrase.size() <= preview.captured;
  if (!counts_fit || !lists_fit) return failure(Kind::invalid_note_preview);
  for (const auto* notes : {&preview.live, &preview.phrase}) {
    for (const std::uint8_t note : *notes) {
      // MIDI note numbers end at 127, but the byte can hold up to 255.
      if (note > 127) return failure(Kind::invalid_note_preview);
    }
  }
  return {};
}

base::Result<void, AuditionCheckError> audition_response_validate(const AuditionResponse& response) {
  if (response.notes) {
    if (auto preview = note_preview_validate(*response.notes); !preview) return preview;
  }
  // A clock needs "playing" while a pattern or an invitation needs "ready", so a response can
  // never carry a clock together with either of them.
  if (response.clock && (response.state != "playing" || !playback_clock_is_valid(*response.clock))) {
    return failure(Kind::invalid_pattern_clock);
  }
  if (response.pattern) {
    // This replaces the word list for responses with a pattern, since "ready" is itself one of the
    // listed states.
    if (response.state != "ready") return failure(Kind::recording_not_ready);
    if (auto pattern = from_pattern_check(midi_pattern_validate(*response.pattern)); !pattern) return pattern;
  } else if (!is_one_of(response.state, kResponseStates)) {
    return failure(Kind::invalid_response);
  }
  if (response.error && response.error->size() > kErrorBytes) return failure(Kind::invalid_response);
  if (response.invitation && (response.state != "ready" || !invitation_link_is_valid(*response.invitation))) {
    return failure(Kind::invalid_response);
  }
  return {};
}

// Cuts the link at the first "/#": exactly 64 hexadecimal digits must follow, and the loopback
// origin must come before. What remains is a port with an optional listen path, so "8080/listen"
// is trimmed to "8080". Any other path stays attached and fails the digits test in is_port, as
// does an empty port.
bool invitation_link_is_valid(std::string_view link) {
  const std::size_t split = link.find("/#");
  if (split == std::string_view::npos) return false;
  const std::string_view head = link.substr(0, split);
  if (!base::is_hex_text(link.substr(split + 2), 64)) return false;
  if (head.size() < kLoopbackOrigin.size() || !head.starts_with(kLoopbackOrigin)) return false;
  std::string_view port = head.substr(kLoopbackOrigin.size());
  if (port.size() >= kListenPath.size() && port.ends_with(kListenPath)) port.remove_suffix(kListenPath.size());
  return is_port(port);
}

bool audition_ticket_matches(std::string_view presented, std::string_view issued) {
  // An ordinary comparison may stop at the first differing byte, and its duration would then
  // reveal how much of the ticket was right.
  return base::constant_time_equal(presented, issued);
}

}  // namespace brindlex::plugin_bridge
