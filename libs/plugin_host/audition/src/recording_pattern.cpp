/*
 * Recorded channel MIDI events, timed in beats, become a step pattern of notes and controller
 * points. Events are taken in the order given, and a table of open notes, by channel and pitch,
 * pairs each note-on with its release; notes still open at the end are closed there. Times snap to
 * an eighth of a step, with four steps to a beat. The first event that breaks a rule refuses the
 * whole recording, and the finished pattern must still pass validation.
 */
#include "brindlex/plugin_host/audition/recording_pattern.hpp"

#include <algorithm>
#include <array>
#include <cmath>

namespace brindlex::plugin_host::audition {

namespace {

std::unexpected<RecordingError> refuse(RecordingError::Kind kind) { return std::unexpected(RecordingError{kind, {}}); }

// A pressed key that waits for its release; start is in steps, already snapped to the grid.
struct OpenNote {
  bool open = false;
  double start = 0.0;
  std::uint8_t velocity = 0;
};

}  // namespace

std::string RecordingError::text() const {
  switch (kind) {
    case Kind::outside_limits: return kRecordingLimits;
    case Kind::invalid_event: return kRecordingInvalid;
    case Kind::repeated_note: return kRecordingRepeatedNote;
    case Kind::over_capacity: return kRecordingCapacity;
    case Kind::invalid_pattern: return detail;
  }
  return detail;
}

base::Result<plugin_bridge::MidiPattern, RecordingError> midi_recording_to_pattern(std::span<const StationRecordedEvent> events,
                                                                                   double length_beats, double tempo_bpm) {
  // The finite tests are needed because a NaN makes every range comparison false and would
  // otherwise pass.
  if (events.size() > kRecordingMaxEvents || !std::isfinite(length_beats) || length_beats < 0.0 || length_beats > 32.0 ||
      !std::isfinite(tempo_bpm) || tempo_bpm < 40.0 || tempo_bpm > 240.0) {
    return refuse(RecordingError::Kind::outside_limits);
  }
  const double length = length_beats == 0.0 ? 0.0 : length_beats;  // -0 counts as 0
  // The pattern covers whole bars of four beats: 9 beats give 3 bars and 48 steps, and an empty
  // recording still gets one bar. The longest length, 32 beats, gives 128 steps, which fits the
  // 8-bit field.
  const auto bars = std::max<std::uint32_t>(1, static_cast<std::uint32_t>(std::ceil(length / 4.0)));
  const double steps = 16.0 * bars;
  plugin_bridge::MidiPattern pattern;
  pattern.schema = std::string(plugin_bridge::kMidiPatternSchemaV2);
  pattern.bpm = static_cast<std::uint16_t>(std::round(tempo_bpm));
  pattern.steps = static_cast<std::uint8_t>(steps);
  std::array<std::array<OpenNote, 128>, 16> open{};
  // A note lasts at least an eighth of a step, even if it is released at its own grid point, and
  // never runs past the pattern's end. Channels are stored from 1, while the table counts from 0.
  auto close = [&](std::uint8_t channel, std::uint8_t pitch, double end) {
    OpenNote& note = open[channel][pitch];
    const double note_length = std::min(steps - note.start, std::max(end - note.start, 0.125));
    pattern.notes.push_back({pitch, note.start, note_length, note.velocity, static_cast<std::uint8_t>(channel + 1)});
    note.open = false;
  };
  for (const StationRecordedEvent& event : events) {
    // System messages, from 0xF0 up, are refused rather than skipped. An event exactly at the
    // recorded length is still accepted.
    if (!std::isfinite(event.time) || event.time < 0.0 || event.time > length || event.status < 0x80 || event.status > 0xEF ||
        event.data1 >= 128 || event.data2 >= 128) {
      return refuse(RecordingError::Kind::invalid_event);
    }
    // Beat 1.01 becomes 32.32, rounds to 32 and lands on step 4.0. A start must leave room for the
    // shortest note, so p is capped: in a 16-step pattern an event at beat 4 has q = 16 but p =
    // 15.875.
    const double q = std::round(event.time * 32.0) * 0.125;
    const double p = std::min(q, steps - 0.125);
    const std::uint8_t channel = event.status & 0x0F;
    const std::uint8_t kind = event.status & 0xF0;
    if (kind == 0x90 && event.data2 > 0) {
      OpenNote& note = open[channel][event.data1];
      // The table has one slot per channel and pitch, so a second note-on would overwrite the
      // start of the first.
      if (note.open) return refuse(RecordingError::Kind::repeated_note);
      note = {true, p, event.data2};
    } else if (kind == 0x80 || kind == 0x90) {
      // A note-on with velocity 0 arrives here too, as a release. A release without an open note
      // is ignored.
      if (open[channel][event.data1].open) close(channel, event.data1, std::min(q, steps));
    } else if (kind == 0xB0 || kind == 0xE0) {
      const bool bend = kind == 0xE0;
      // Controllers from 120 up are channel mode messages, not values to play back, so they are
      // left out.
      if (!bend && event.data1 >= 120) continue;
      plugin_bridge::PatternController point;
      point.channel = static_cast<std::uint8_t>(channel + 1);
      point.step = p;
      if (bend) {
        point.controller = plugin_bridge::Bend::pitch_bend;
        // Bend has 14 bits with data2 as the high part: 64 and 0 give 8192, the centre.
        point.value = static_cast<std::uint16_t>(event.data2 * 128 + event.data1);
      } else {
        point.controller = event.data1;
        point.value = event.data2;
      }
      // A later value on the same grid point replaces the earlier one, so a fast sweep leaves one
      // point per eighth of a step. Steps compare exactly because they are multiples of 0.125.
      auto same = std::ranges::find_if(pattern.controllers, [&](const plugin_bridge::PatternController& earlier) {
        return earlier.channel == point.channel && earlier.controller == point.controller && earlier.step == point.step;
      });
      if (same != pattern.controllers.end()) {
        *same = point;
      } else {
        pattern.controllers.push_back(point);
      }
    }
    if (pattern.notes.size() > 128 || pattern.controllers.size() > 128) return refuse(RecordingError::Kind::over_capacity);
  }
  // Held notes end at the recorded length, not at the bar line: after 5 beats they end at step 20
  // of 32.
  const double end = std::round(length * 32.0) * 0.125;
  for (std::uint8_t channel = 0; channel < 16; ++channel) {
    for (std::uint8_t pitch = 0; pitch < 128; ++pitch) {
      if (open[channel][pitch].open) close(channel, pitch, end);
    }
  }
  // Notes were added in order of release, so they are sorted by start and then by pitch.
  std::ranges::stable_sort(pattern.notes, [](const plugin_bridge::PatternNote& a, const plugin_bridge::PatternNote& b) {
    const auto order = std::strong_order(a.step, b.step);
    return order != 0 ? order < 0 : a.pitch < b.pitch;
  });
  if (auto valid = plugin_bridge::midi_pattern_validate(pattern); !valid) return std::unexpected(RecordingError{RecordingError::Kind::invalid_pattern, valid.error().text()});
  return pattern;
}

}  // namespace brindlex::plugin_host::audition
