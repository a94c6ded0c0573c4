/*
 * Checks how recorded MIDI events, timed in beats, become a step pattern. A beat is four steps and
 * positions settle on eighths of a step, so events that were apart in the recording can meet in
 * the pattern. The tests go from the limits on length, tempo and event count, through the values
 * of one mixed recording, to the recordings that are refused with their error kinds and texts.
 */
#include "brindlex/plugin_host/audition/recording_pattern.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace brindlex::plugin_host::audition {
namespace {

using plugin_bridge::Bend;
using plugin_bridge::PatternController;
using plugin_bridge::PatternNote;

TEST(RecordingToPattern, SizesThePatternAndRefusesOutsideItsLimits) {
  struct Case {
    double length;
    double tempo;
    int steps;  // 0: refused
    std::uint16_t bpm = 0;
  };
  // The length is raised to a pattern size that holds it: 4 beats fill 16 steps, while 4.01 need
  // 32. Zero and -0 get the smallest size. The tempo is checked before rounding, as 240.1 is
  // refused although it would round to 240, and a NaN length is refused too.
  for (const Case& c : {Case{0, 120, 16, 120}, Case{-0.0, 120, 16, 120}, Case{4, 120, 16, 120}, Case{4.01, 120, 32, 120},
                        Case{32, 120, 128, 120}, Case{32.01, 120, 0}, Case{-0.5, 120, 0}, Case{4, 120.4, 16, 120},
                        Case{4, 120.5, 16, 121}, Case{4, 39.9, 0}, Case{4, 240, 16, 240}, Case{4, 240.1, 0},
                        Case{std::numeric_limits<double>::quiet_NaN(), 120, 0}}) {
    auto pattern = midi_recording_to_pattern({}, c.length, c.tempo);
    if (c.steps == 0) {
      ASSERT_FALSE(pattern.has_value()) << c.length << " " << c.tempo;
      EXPECT_EQ(pattern.error().kind, RecordingError::Kind::outside_limits);
      EXPECT_EQ(pattern.error().text(), kRecordingLimits);
    } else {
      ASSERT_TRUE(pattern.has_value()) << c.length << " " << c.tempo << ": " << pattern.error().text();
      EXPECT_EQ(pattern->steps, c.steps) << c.length;
      EXPECT_EQ(pattern->bpm, c.bpm) << c.tempo;
      EXPECT_EQ(pattern->schema, "brindlex-midi-pattern/2");
    }
  }
  // The length, the tempo and each event are valid by themselves, so the number of events decides.
  const auto crowded = midi_recording_to_pattern(std::vector<StationRecordedEvent>(385, {0, 0xB0, 1, 1}), 4, 120);
  ASSERT_FALSE(crowded.has_value());
  EXPECT_EQ(crowded.error().kind, RecordingError::Kind::outside_limits);
  EXPECT_EQ(crowded.error().text(), kRecordingLimits);
}

TEST(RecordingToPattern, QuantisesPairsAndClosesNotes) {
  // The list is deliberately out of time order. Beats times four give steps: 1.99 becomes 7.96 and
  // settles on 8.0, and 0.51 becomes 2.04 and falls on 2.0 like the event at 0.5.
  const std::vector<StationRecordedEvent> events = {
      {0.0, 0x90, 60, 100},   {0.01, 0x80, 60, 0},    // the shortest note
      {1.0, 0x91, 64, 90},                            // held to the end, channel 2
      {1.99, 0x90, 67, 80},  {2.0, 0x90, 67, 0},     // a note-on of velocity 0 closes
      {0.5, 0xB0, 1, 10},    {0.51, 0xB0, 1, 20},    // the same step: the later value
      {0.5, 0xB0, 123, 0},                            // all notes off: no point
      {0.75, 0xE0, 0x7F, 0x7F},
      {0.8, 0xC0, 5, 0},     {0.9, 0xD0, 5, 0},      // program and pressure: ignored
      {1.5, 0x80, 70, 0},                             // a note-off for nothing
  };
  auto pattern = midi_recording_to_pattern(events, 2.0, 100);
  ASSERT_TRUE(pattern.has_value()) << pattern.error().text();
  EXPECT_EQ(pattern->steps, 16);
  // Notes that shrink to nothing get an eighth of a step: 0.0 and 0.01 both settle on step 0, yet
  // the length is 0.125. Channels count from 1, so status 0x91 gives 2.
  const std::vector<PatternNote> notes = {{60, 0.0, 0.125, 100, 1}, {64, 4.0, 4.0, 90, 2}, {67, 8.0, 0.125, 80, 1}};
  EXPECT_EQ(pattern->notes, notes) << "by step; the held note ends at step 8, the end of a 2-beat phrase";
  // The bend joins its two data bytes, low one first: 127 + 127 * 128 = 16,383.
  const std::vector<PatternController> points = {{1, std::uint8_t{1}, 2.0, 20}, {1, Bend::pitch_bend, 3.0, 16383}};
  EXPECT_EQ(pattern->controllers, points);

  // Beat 32 is step 128, the very end, so the start is pulled back to leave room for the shortest
  // note: 128 - 0.125 = 127.875.
  auto last = midi_recording_to_pattern(std::vector<StationRecordedEvent>{{32.0, 0x90, 60, 100}}, 32, 120);
  ASSERT_TRUE(last.has_value()) << last.error().text();
  EXPECT_EQ(last->notes, (std::vector<PatternNote>{{60, 127.875, 0.125, 100, 1}})) << "the last step starts at steps - 1/8";
}

TEST(RecordingToPattern, RefusesWhatAPatternCannotHold) {
  struct Case {
    const char* name;
    std::vector<StationRecordedEvent> events;
    RecordingError::Kind kind;
    const char* error;
  };
  using Kind = RecordingError::Kind;
  std::vector<StationRecordedEvent> many_points;
  // Points a quarter beat apart fall on different steps, so none of the 129 merge. The remainder
  // keeps the value a valid data byte; 128 would be refused as an invalid event instead.
  for (int i = 0; i < 129; ++i) many_points.push_back({i * 0.25, 0xB0, 7, static_cast<std::uint8_t>(i % 128)});
  // In the last case note 62 ends at 0.002 and starts again at 0.003 beat. Both starts settle on
  // step 0, so two notes that were apart in the recording overlap in the pattern.
  const Case cases[] = {
      {"a repeated note-on", {{0, 0x90, 60, 100}, {3, 0x90, 60, 100}}, Kind::repeated_note, kRecordingRepeatedNote},
      {"a clock", {{0, 0xF8, 0, 0}}, Kind::invalid_event, kRecordingInvalid},
      {"a data byte of 128", {{0, 0x90, 128, 100}}, Kind::invalid_event, kRecordingInvalid},
      {"past the length", {{32.5, 0x90, 60, 100}}, Kind::invalid_event, kRecordingInvalid},
      {"before the start", {{-0.01, 0x90, 60, 100}}, Kind::invalid_event, kRecordingInvalid},
      {"129 controller points", many_points, Kind::over_capacity, kRecordingCapacity},
      {"overlapping after quantising", {{0, 0x90, 60, 100}, {1.0, 0x80, 60, 0}, {0.5, 0x91, 61, 1}, {1.0, 0x81, 61, 0},
                                        {0.001, 0x90, 62, 1}, {0.002, 0x80, 62, 0}, {0.003, 0x90, 62, 1}, {0.5, 0x80, 62, 0}},
       Kind::invalid_pattern, "Overlapping MIDI pattern notes"},
  };
  // The length of 32 and the tempo of 120 are within the limits, so the refusal has to come from
  // the events.
  for (const Case& c : cases) {
    auto pattern = midi_recording_to_pattern(c.events, 32, 120);
    ASSERT_FALSE(pattern.has_value()) << c.name;
    EXPECT_EQ(pattern.error().kind, c.kind) << c.name;
    EXPECT_EQ(pattern.error().text(), c.error) << c.name;
  }
  EXPECT_EQ(std::string(kRecordingCapacity), "Recording exceeds128 notes or128 controller points; record a shorter phrase.");
}

}  // namespace
}  // namespace brindlex::plugin_host::audition
