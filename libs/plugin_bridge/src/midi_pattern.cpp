/*
 * Checks MIDI patterns, playback windows and playback clocks against fixed limits, and converts
 * patterns to and from JSON. Pattern validation first settles the schema, which selects the step
 * grid, then the pattern-wide limits, and only then walks notes and controller points, whose
 * checks depend on both. The first failure decides the error kind. The functions keep no state
 * between calls.
 */
#include "brindlex/plugin_bridge/midi_pattern.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace brindlex::plugin_bridge {
namespace {

using Kind = MidiPatternError::Kind;

std::unexpected<MidiPatternError> failure(Kind kind) { return std::unexpected(MidiPatternError{kind}); }

// The exact test the grid rules use: the quotient minus its truncation is zero.
bool is_whole(double quotient) { return quotient - std::trunc(quotient) == 0.0; }

// A position on the grid inside the pattern (a negative zero counts as zero).
bool position_fits(double step, double steps, double grid) {
  // The last usable position is one grid unit before the end: for 16 steps that is 15 on a grid of
  // 1 and 15.875 on a grid of 0.125. Both grids are powers of two, so the division adds no
  // rounding error.
  return std::isfinite(step) && step >= 0.0 && step <= steps - grid && is_whole(step / grid);
}

bool note_is_valid(const PatternNote& note, bool version_one, double steps, double grid) {
  if (note.pitch > 127) return false;
  if (note.channel < 1 || note.channel > 16 || (version_one && note.channel != 1)) return false;
  if (!position_fits(note.step, steps, grid)) return false;
  // The note must end inside the pattern: at step 15.5 of 16, a length of 0.5 passes and 0.625
  // fails. The negated form also rejects a NaN length, which a plain greater-than test would let
  // through.
  if (!(note.length <= steps - note.step)) return false;
  if (!(note.length >= grid)) return false;
  if (!std::isfinite(note.length)) return false;
  if (!is_whole(note.length / grid)) return false;
  return note.velocity >= 1 && note.velocity <= 127;
}

// Notes clash only on the same channel and pitch. Spans exclude their end, so a note at step 0 of
// length 4 may be followed by one at step 4, but not at 3.875. The test is symmetric; "earlier"
// refers to list order, not time.
bool notes_overlap(const PatternNote& earlier, const PatternNote& note) {
  return earlier.channel == note.channel && earlier.pitch == note.pitch &&
         earlier.step < note.step + note.length && note.step < earlier.step + earlier.length;
}

bool controller_point_is_valid(const PatternController& point, double steps, double grid) {
  if (point.channel < 1 || point.channel > 16) return false;
  if (!position_fits(point.step, steps, grid)) return false;
  // Bend has to be ruled out first, since std::get throws when the variant holds the other type.
  // Bend values span 14 bits; other controllers stop at 119 because MIDI reserves 120 to 127 for
  // channel mode messages.
  if (std::holds_alternative<Bend>(point.controller)) return point.value <= 16383;
  return std::get<std::uint8_t>(point.controller) <= 119 && point.value <= 127;
}

}  // namespace

std::string MidiPatternError::text() const {
  switch (kind) {
    case Kind::invalid_pattern: return "Invalid MIDI pattern";
    case Kind::invalid_note: return "Invalid MIDI pattern note";
    case Kind::overlapping_notes: return "Overlapping MIDI pattern notes";
    case Kind::invalid_controller_point: return "Invalid MIDI controller point";
    case Kind::empty_pattern: return "Empty MIDI pattern cannot play";
  }
  return {};
}

base::Result<void, MidiPatternError> midi_pattern_validate(const MidiPattern& pattern) {
  const bool version_one = pattern.schema == kMidiPatternSchemaV1;
  if (!version_one && pattern.schema != kMidiPatternSchemaV2) return failure(Kind::invalid_pattern);
  // Version one places notes on whole steps, version two on eighths of a step.
  const double grid = version_one ? 1.0 : 0.125;
  if (pattern.bpm < 40 || pattern.bpm > 240) return failure(Kind::invalid_pattern);
  if (pattern.steps < 16 || pattern.steps > 128 || pattern.steps % 16 != 0) return failure(Kind::invalid_pattern);
  // The size caps also bound the pairwise comparisons below, at most 8128 pairs for 128 notes.
  if (pattern.notes.size() > 128 || pattern.controllers.size() > 128) return failure(Kind::invalid_pattern);
  if (version_one && (!pattern.controllers.empty() || pattern.meter)) return failure(Kind::invalid_pattern);
  if (pattern.meter) {
    const auto [numerator, denominator] = *pattern.meter;
    const bool denominator_ok = denominator == 1 || denominator == 2 || denominator == 4 || denominator == 8 ||
                                denominator == 16 || denominator == 32;
    if (numerator < 1 || numerator > 32 || !denominator_ok) return failure(Kind::invalid_pattern);
  }
  const double steps = pattern.steps;
  for (std::size_t i = 0; i < pattern.notes.size(); ++i) {
    const PatternNote& note = pattern.notes[i];
    if (!note_is_valid(note, version_one, steps, grid)) return failure(Kind::invalid_note);
    // Comparing with the notes before it covers each pair once, and those notes have already
    // passed their own check.
    for (std::size_t j = 0; j < i; ++j) {
      if (notes_overlap(pattern.notes[j], note)) return failure(Kind::overlapping_notes);
    }
  }
  const std::span<const PatternController> points(pattern.controllers);
  for (std::size_t i = 0; i < points.size(); ++i) {
    if (!controller_point_is_valid(points[i], steps, grid) || midi_controller_point_repeats(points.first(i), points[i])) {
      return failure(Kind::invalid_controller_point);
    }
  }
  return {};
}

base::Result<void, MidiPatternError> midi_pattern_validate_playable(const MidiPattern& pattern) {
  // midi_pattern_validate accepts a pattern without notes, so playing needs this extra test. It
  // comes first: an empty pattern with a bad tempo is reported as empty.
  if (pattern.notes.empty()) return failure(Kind::empty_pattern);
  return midi_pattern_validate(pattern);
}

bool playback_window_fits(const PlaybackWindow& window, std::uint8_t pattern_steps) {
  const double steps = pattern_steps;
  if (!(window.start >= 0.0) || !(window.end > window.start) || !(window.end <= steps)) return false;
  // Window edges lie on eighths of a step whatever the schema: 1.125 gives 9 and passes, 1.1 does
  // not.
  if (!is_whole(window.start * 8.0) || !is_whole(window.end * 8.0)) return false;
  // Without repeat, only the full pattern is accepted as a window.
  return window.repeat || (window.start == 0.0 && window.end == steps);
}

bool playback_clock_is_valid(const PlaybackClock& clock) {
  return clock.generation != 0 && clock.start_q < clock.end_q && clock.end_q <= 131072 && clock.start_q % 128 == 0 &&
         clock.end_q % 128 == 0 && clock.step_q >= clock.start_q && clock.step_q <= clock.end_q && clock.bpm >= 40 &&
         clock.bpm <= 240 && clock.age_ms < 2000;
}

std::optional<PlaybackClock> playback_clock_aged(const PlaybackClock& clock, std::uint64_t elapsed_ms) {
  PlaybackClock aged = clock;
  // The sum is made in 64 bits and clamped before narrowing; otherwise 4294967296 elapsed
  // milliseconds on a clock of age 0 would wrap to 0 and look fresh. An age of 1500 plus 499 is
  // still valid, plus 500 reaches the 2000 limit and yields nullopt.
  aged.age_ms = static_cast<std::uint32_t>(
      std::min<std::uint64_t>(std::uint64_t{clock.age_ms} + elapsed_ms, std::numeric_limits<std::uint32_t>::max()));
  if (!playback_clock_is_valid(aged)) return std::nullopt;
  return aged;
}

bool midi_controller_point_repeats(std::span<const PatternController> earlier, const PatternController& point) {
  for (const auto& other : earlier) {
    // The value is left out on purpose of the comparison: two values for one controller at one
    // step count as a repeat.
    if (other.channel == point.channel && other.controller == point.controller && other.step == point.step) return true;
  }
  return false;
}

base::Result<MidiPattern, json::DecodeError> midi_pattern_from_json(std::string_view text) {
  return json::from_json<MidiPattern>(text);
}

std::string midi_pattern_to_json(const MidiPattern& pattern) { return json::to_json(pattern); }

}  // namespace brindlex::plugin_bridge
