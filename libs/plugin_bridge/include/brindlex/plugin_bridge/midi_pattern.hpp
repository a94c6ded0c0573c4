#pragma once
// The MIDI pattern document "brindlex-midi-pattern/2" (version 1 still read), the playback window and
// clock that travel beside it, and the checks every holder runs before it accepts, relays or plays a
// pattern.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "brindlex/base/error.hpp"
#include "brindlex/json/codec.hpp"

namespace brindlex::plugin_bridge {

inline constexpr std::string_view kMidiPatternSchemaV1 = "brindlex-midi-pattern/1";
inline constexpr std::string_view kMidiPatternSchemaV2 = "brindlex-midi-pattern/2";

struct PatternNote {
  std::uint8_t pitch = 0;
  double step = 0.0;    // in steps from the pattern start
  double length = 0.0;  // in steps
  std::uint8_t velocity = 0;
  std::uint8_t channel = 1;  // counted from 1
  friend bool operator==(const PatternNote&, const PatternNote&) = default;
};

enum class Bend : std::uint8_t { pitch_bend };
// A control change number, or pitch bend.
using Controller = std::variant<std::uint8_t, Bend>;

struct PatternController {
  std::uint8_t channel = 1;
  Controller controller;
  double step = 0.0;
  std::uint16_t value = 0;
  friend bool operator==(const PatternController&, const PatternController&) = default;
};

struct PatternMeter {
  std::uint8_t numerator = 4;
  std::uint8_t denominator = 4;
  friend bool operator==(const PatternMeter&, const PatternMeter&) = default;
};

struct MidiPattern {
  std::string schema;
  std::uint16_t bpm = 0;
  std::uint8_t steps = 0;
  std::vector<PatternNote> notes;
  std::vector<PatternController> controllers;
  std::optional<PatternMeter> meter;
  friend bool operator==(const MidiPattern&, const MidiPattern&) = default;
};

// The part of a pattern that plays or loops, in steps.
struct PlaybackWindow {
  double start = 0.0;
  double end = 0.0;
  bool repeat = false;
  friend bool operator==(const PlaybackWindow&, const PlaybackWindow&) = default;
};

// Where a running playback stands.
struct PlaybackClock {
  std::uint32_t generation = 0;
  std::uint32_t block = 0;
  std::uint32_t step_q = 0;
  std::uint32_t start_q = 0;
  std::uint32_t end_q = 0;
  std::uint16_t bpm = 0;
  bool repeat = false;
  std::uint32_t age_ms = 0;
  friend bool operator==(const PlaybackClock&, const PlaybackClock&) = default;
};

struct MidiPatternError {
  enum class Kind : std::uint8_t {
    invalid_pattern,           // "Invalid MIDI pattern"
    invalid_note,              // "Invalid MIDI pattern note"
    overlapping_notes,         // "Overlapping MIDI pattern notes"
    invalid_controller_point,  // "Invalid MIDI controller point"
    empty_pattern,             // "Empty MIDI pattern cannot play"
  };
  Kind kind;
  [[nodiscard]] std::string text() const;
  friend bool operator==(const MidiPatternError&, const MidiPatternError&) = default;
};

base::Result<void, MidiPatternError> midi_pattern_validate(const MidiPattern& pattern);
// As midi_pattern_validate, but a pattern without notes cannot play.
base::Result<void, MidiPatternError> midi_pattern_validate_playable(const MidiPattern& pattern);
bool playback_window_fits(const PlaybackWindow& window, std::uint8_t pattern_steps);
bool playback_clock_is_valid(const PlaybackClock& clock);
// The clock `elapsed_ms` later (its age grows, saturating), when it is still valid; none otherwise.
std::optional<PlaybackClock> playback_clock_aged(const PlaybackClock& clock, std::uint64_t elapsed_ms);
// True when an earlier point has the same channel, the same controller and an equal step.
bool midi_controller_point_repeats(std::span<const PatternController> earlier, const PatternController& point);

// The document alone; inside a message the declared records below serve.
base::Result<MidiPattern, json::DecodeError> midi_pattern_from_json(std::string_view text);
std::string midi_pattern_to_json(const MidiPattern& pattern);

// ---- JSON form: every record refuses unknown, repeated and missing members ----

inline auto json_description(json::TypeTag<PatternNote>) {
  using json::field;
  return json::record<PatternNote>("PatternNote", json::UnknownKeys::refuse, field("pitch", &PatternNote::pitch),
                                   field("step", &PatternNote::step), field("length", &PatternNote::length),
                                   field("velocity", &PatternNote::velocity),
                                   field("channel", &PatternNote::channel).defaulted(1).omit_when_equal(1));
}

inline auto json_description(json::TypeTag<Bend>) {
  return json::enumeration<Bend>("Bend", {{Bend::pitch_bend, "pitch_bend"}});
}

inline auto json_description(json::TypeTag<Controller>) { return json::untagged<Controller>("Controller"); }

inline auto json_description(json::TypeTag<PatternController>) {
  using json::field;
  return json::record<PatternController>(
      "PatternController", json::UnknownKeys::refuse, field("channel", &PatternController::channel),
      field("controller", &PatternController::controller), field("step", &PatternController::step),
      field("value", &PatternController::value));
}

inline auto json_description(json::TypeTag<PatternMeter>) {
  using json::field;
  return json::record<PatternMeter>("PatternMeter", json::UnknownKeys::refuse,
                                    field("numerator", &PatternMeter::numerator),
                                    field("denominator", &PatternMeter::denominator));
}

inline bool meter_is_left_out(const std::optional<PatternMeter>& meter) {
  return !meter || (meter->numerator == 4 && meter->denominator == 4);
}

inline auto json_description(json::TypeTag<MidiPattern>) {
  using json::field;
  return json::record<MidiPattern>("MidiPattern", json::UnknownKeys::refuse, field("schema", &MidiPattern::schema),
                                   field("bpm", &MidiPattern::bpm), field("steps", &MidiPattern::steps),
                                   field("notes", &MidiPattern::notes),
                                   field("controllers", &MidiPattern::controllers).defaulted().omit_when_empty(),
                                   field("meter", &MidiPattern::meter).defaulted().omit_if(&meter_is_left_out));
}

inline auto json_description(json::TypeTag<PlaybackWindow>) {
  using json::field;
  return json::record<PlaybackWindow>("PlaybackWindow", json::UnknownKeys::refuse,
                                      field("start", &PlaybackWindow::start), field("end", &PlaybackWindow::end),
                                      field("repeat", &PlaybackWindow::repeat));
}

inline auto json_description(json::TypeTag<PlaybackClock>) {
  using json::field;
  return json::record<PlaybackClock>(
      "PlaybackClock", json::UnknownKeys::refuse, field("generation", &PlaybackClock::generation),
      field("block", &PlaybackClock::block), field("step_q", &PlaybackClock::step_q),
      field("start_q", &PlaybackClock::start_q), field("end_q", &PlaybackClock::end_q),
      field("bpm", &PlaybackClock::bpm), field("repeat", &PlaybackClock::repeat),
      field("age_ms", &PlaybackClock::age_ms));
}

}  // namespace brindlex::plugin_bridge
