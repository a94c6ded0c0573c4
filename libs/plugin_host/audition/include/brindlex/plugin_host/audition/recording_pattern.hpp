#pragma once
// A captured MIDI recording turned into a step pattern ("brindlex-midi-pattern/2"): every event
// quantised onto the 1/8-step grid (4 steps a beat), note-ons paired with their note-offs,
// controller and pitch-bend values kept as points, notes still held closed at the end.

#include <cstdint>
#include <span>
#include <string>

#include "brindlex/base/error.hpp"
#include "brindlex/plugin_bridge/midi_pattern.hpp"

namespace brindlex::plugin_host::audition {

// One captured event: beats from the phrase start and a channel message.
struct StationRecordedEvent {
  double time = 0.0;
  std::uint8_t status = 0;
  std::uint8_t data1 = 0;
  std::uint8_t data2 = 0;
};

inline constexpr std::size_t kRecordingMaxEvents = 384;
inline constexpr char kRecordingLimits[] = "Recording is outside the editor's timing/capacity limits.";
inline constexpr char kRecordingInvalid[] = "Invalid captured MIDI.";
inline constexpr char kRecordingRepeatedNote[] =
    "Overlapping repeated note-ons cannot be represented without changing this recording.";
// Kept byte for byte (the missing spaces included): peers compare it.
inline constexpr char kRecordingCapacity[] = "Recording exceeds128 notes or128 controller points; record a shorter phrase.";

// Why a recording could not become a pattern; text() is the text the editor shows.
struct RecordingError {
  enum class Kind : std::uint8_t {
    outside_limits,   // too many events, or the length or tempo out of range
    invalid_event,    // an event outside the phrase or not a channel message
    repeated_note,    // a note-on for a note already held
    over_capacity,    // more than 128 notes or 128 controller points
    invalid_pattern,  // the pattern check refused it: its text in `detail`
  };
  Kind kind = Kind::invalid_pattern;
  std::string detail;

  [[nodiscard]] std::string text() const;
};

// The pattern, or the first refusal: the limits (at most 384 events, 0..32 beats, 40..240 BPM),
// an event outside the phrase or not a channel message, a repeated note-on, more than 128 notes
// or points, and then the pattern check's own text.
[[nodiscard]] base::Result<plugin_bridge::MidiPattern, RecordingError> midi_recording_to_pattern(
    std::span<const StationRecordedEvent> events, double length_beats, double tempo_bpm);

}  // namespace brindlex::plugin_host::audition
