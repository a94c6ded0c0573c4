/*
 * Turns a composed pattern, given in steps, into a position-sorted list of MIDI messages in beats
 * and stages it in the engine. The pattern is checked in full before the first event is built, so
 * a refused one leaves the engine untouched. Notes and controllers that fall inside the loop
 * window are shifted so the window starts at beat 0, then sorted and handed over. The order
 * matters because the engine walks the list from front to back and never sorts it.
 */
#include "brindlex/midi_station/composed_pattern.hpp"

#include <algorithm>
#include <cmath>

namespace brindlex::midi_station {
namespace {

// Four steps make one beat: a pattern of 16 steps lasts 4 beats.
constexpr double kBeatsPerStep = 0.25;

// Positions are multiples of an eighth of a step: they then add up exactly.
bool on_grid(double steps) { return std::isfinite(steps) && steps >= 0 && std::floor(steps * 8) == steps * 8; }

// At one position note-offs come first (a repeated note ends before it starts again), then
// everything else, then note-ons; each group by status byte.
int group_of(const BlockMidiEvent& event) {
  const uint8_t kind = event.data[0] & 0xf0u;
  // Velocity is ignored here. That is enough because composed notes have a velocity of at least 1
  // and their ends are written as 0x80, never as a note-on with velocity 0.
  return kind == 0x80 ? 0 : kind == 0x90 ? 2 : 1;
}

bool sorts_before(const CapturedMidiEvent& left, const CapturedMidiEvent& right) {
  // Exact comparison of doubles works because positions are multiples of 1/32 beat (an eighth of a
  // step times 0.25), which a double holds without rounding.
  if (left.position != right.position) return left.position < right.position;
  if (group_of(left.event) != group_of(right.event)) return group_of(left.event) < group_of(right.event);
  return left.event.data[0] < right.event.data[0];
}

bool notes_are_valid(const ComposedPattern& pattern, double steps) {
  for (uint32_t index = 0; index < pattern.note_count; ++index) {
    const ComposedNote& note = pattern.notes[index];
    // A key above 127 would write a data byte that a synth reads as a status byte.
    if (note.key < 0 || note.key > 127 || !on_grid(note.start) || !on_grid(note.duration) || note.start >= steps ||
        note.duration <= 0 || note.start + note.duration > steps || note.velocity < 1 || note.velocity > 127 ||
        note.channel < 1 || note.channel > 16) {
      return false;
    }
    // Notes on the same key and channel may touch but not overlap, since a note-off names only key
    // and channel and could not tell two of them apart. A note at 0 lasting 4 allows another at 4
    // (4 < 4 is false) but not one at 3.
    for (uint32_t other = 0; other < index; ++other) {
      const ComposedNote& earlier = pattern.notes[other];
      if (earlier.key == note.key && earlier.channel == note.channel && earlier.start < note.start + note.duration &&
          note.start < earlier.start + earlier.duration) {
        return false;
      }
    }
  }
  return true;
}

bool controllers_are_valid(const ComposedPattern& pattern, double steps) {
  for (uint32_t index = 0; index < pattern.controller_count; ++index) {
    const ComposedController& point = pattern.controllers[index];
    // Pitch bend shares the controller list under a number of its own and takes 14-bit values.
    // Real controllers stop at 119, because 120 to 127 are channel mode messages.
    const bool bend = point.number == kComposedPitchBend;
    if (!on_grid(point.time) || point.time >= steps || point.channel < 1 || point.channel > 16 ||
        (!bend && (point.number < 0 || point.number >= 120)) || point.value < 0 || point.value > (bend ? 16383 : 127)) {
      return false;
    }
    // Two values for one controller at the same time would leave the outcome to their order in the
    // list, so the pair is refused.
    for (uint32_t other = 0; other < index; ++other) {
      const ComposedController& earlier = pattern.controllers[other];
      if (earlier.channel == point.channel && earlier.number == point.number && earlier.time == point.time) return false;
    }
  }
  return true;
}

}  // namespace

bool load_composed_pattern(MidiStationEngine& engine, const ComposedPattern& pattern) noexcept {
  // The tempo test is negated as a whole so that NaN, which fails both comparisons, is refused
  // too.
  if (!(pattern.tempo >= 40 && pattern.tempo <= 240) || pattern.note_count > kComposedNoteLimit ||
      pattern.controller_count > kComposedControllerLimit || pattern.generation == 0) {
    return false;
  }
  if (pattern.steps < 16 || pattern.steps > 128 || pattern.steps % 16 != 0) return false;
  const auto steps = static_cast<double>(pattern.steps);
  double begin = pattern.loop_start;
  // A loop end of 0 stands for the end of the pattern.
  double end = pattern.loop_end == 0 ? steps : pattern.loop_end;
  // The window is checked before the loop flag is looked at, so a bad window refuses even a
  // pattern that does not loop.
  if (!on_grid(begin) || !on_grid(end) || end > steps || begin >= end) return false;
  if (!pattern.loop) {
    begin = 0;
    end = steps;
  }
  if (!notes_are_valid(pattern, steps) || !controllers_are_valid(pattern, steps)) return false;

  MidiPattern built{};  // about 9 KiB: fine on the message thread, which is the only caller
  MidiPattern* staged = &built;
  staged->generation = pattern.generation;
  staged->tempo = pattern.tempo;
  // With a window from step 16 to 32 the length is 4 beats and window_start is 4. Event positions
  // count from the window, and window_start lets the engine recover the place in the whole
  // pattern.
  staged->length = (end - begin) * kBeatsPerStep;
  staged->window_start = begin * kBeatsPerStep;
  staged->loop = pattern.loop ? 1 : 0;
  uint32_t count = 0;
  const auto add = [&](double position_in_steps, PatternMessage message, int32_t channel, int32_t key, int32_t value) {
    // Channels run from 1 to 16 in a composed pattern and from 0 to 15 in the engine.
    auto entry = make_pattern_event((position_in_steps - begin) * kBeatsPerStep, message, channel - 1, key, value);
    if (entry.has_value() && count < kPatternCapacity) staged->events[count++] = *entry;
  };
  for (uint32_t index = 0; index < pattern.note_count; ++index) {
    const ComposedNote& note = pattern.notes[index];
    // Notes that cross an edge of the window are cut to it. For a window of 16 to 32, a note at 14
    // lasting 4 starts at beat 0 and ends at beat 0.5; one that ends exactly at 16 is left out.
    if (!(note.start < end && note.start + note.duration > begin)) continue;
    add(std::max(note.start, begin), PatternMessage::note_on, note.channel, note.key, note.velocity);
    // A note-off at the window end lies at the pattern length, which replay does not reach before
    // it wraps. The engine's release at the end of the pass ends such a note.
    add(std::min(note.start + note.duration, end), PatternMessage::note_off, note.channel, note.key, 0);
  }
  for (uint32_t index = 0; index < pattern.controller_count; ++index) {
    const ComposedController& point = pattern.controllers[index];
    if (point.time < begin || point.time >= end) continue;
    if (point.number == kComposedPitchBend) {
      add(point.time, PatternMessage::pitch_bend, point.channel, 0, point.value);
    } else {
      add(point.time, PatternMessage::controller, point.channel, point.number, point.value);
    }
  }
  // Stable insertion sort: at most 384 entries, and equal entries keep the order they were made in.
  for (uint32_t index = 1; index < count; ++index) {
    const CapturedMidiEvent moved = staged->events[index];
    uint32_t slot = index;
    while (slot > 0 && sorts_before(moved, staged->events[slot - 1])) {
      staged->events[slot] = staged->events[slot - 1];
      --slot;
    }
    staged->events[slot] = moved;
  }
  staged->event_count = count;
  // The engine copies the pattern, so the local one may go out of scope. False here means the
  // staging slot was still taken.
  return engine.stage_pattern(*staged);
}

}  // namespace brindlex::midi_station
