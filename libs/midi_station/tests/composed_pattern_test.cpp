/*
 * Checks that load_composed_pattern refuses malformed patterns without staging them, takes one at
 * the size limits, and that the engine then plays the right events at the right samples. The tests
 * start from one valid pattern, change it, load it into an engine and, where timing or content
 * matters, run the engine block by block through play. That helper must be given the generation of
 * the staged pattern, 7 here.
 */
#include "brindlex/midi_station/composed_pattern.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <memory>
#include <vector>

namespace brindlex::midi_station {
namespace {

// The smallest useful valid pattern: key 60 from step 0 for 4 steps, velocity 100, channel 1.
// Tests alter this copy, so a refusal can be traced to the field they changed.
ComposedPattern one_note_pattern() {
  ComposedPattern pattern;
  pattern.generation = 7;
  pattern.tempo = 120;
  pattern.steps = 16;
  pattern.note_count = 1;
  pattern.notes[0] = ComposedNote{60, 0, 4, 100, 1};
  return pattern;
}

// What the engine plays of a staged pattern, as (absolute sample, event), blocks of 480 samples at
// 120 BPM and 48 kHz (24000 samples a beat).
struct Played {
  int64_t sample;
  BlockMidiEvent event;
};

// Renews the lease before each block under the pattern's generation. Sample positions count from
// the start of this call, so they match pattern time only on an engine that has not run yet. Block
// 25 with offset 0, for example, is sample 12000, which is step 2 at 6000 samples a step.
std::vector<Played> play(MidiStationEngine& engine, uint32_t generation, int blocks) {
  std::vector<Played> played;
  std::vector<BlockMidiEvent> output(256);
  for (int block = 0; block < blocks; ++block) {
    engine.grant_lease(generation, 3000);
    const int32_t count = engine.processBlock(nullptr, 0, 480, 48000, 120, output.data(), false, 0);
    for (int32_t index = 0; index < count; ++index) played.push_back({int64_t{block} * 480 + output[index].offset, output[index]});
  }
  return played;
}

TEST(ComposedPattern, RefusesEveryBrokenRuleAndStagesNothing) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // A row breaks one rule and leaves the rest of the pattern valid. The note past the end starts
  // at 14 and lasts 4 steps, reaching 18 of 16. The overlapping note starts at step 3 while the
  // same key on the same channel sounds until 4. The off-grid start, 0.0625, is half of an eighth
  // of a step.
  const struct {
    const char* name;
    std::function<void(ComposedPattern&)> spoil;
  } cases[] = {
      {"17 steps", [](ComposedPattern& p) { p.steps = 17; }},
      {"144 steps", [](ComposedPattern& p) { p.steps = 144; }},
      {"tempo 39", [](ComposedPattern& p) { p.tempo = 39; }},
      {"tempo not a number", [&](ComposedPattern& p) { p.tempo = nan; }},
      {"generation 0", [](ComposedPattern& p) { p.generation = 0; }},
      {"velocity 0", [](ComposedPattern& p) { p.notes[0].velocity = 0; }},
      {"channel 17", [](ComposedPattern& p) { p.notes[0].channel = 17; }},
      {"key 128", [](ComposedPattern& p) { p.notes[0].key = 128; }},
      {"key -1", [](ComposedPattern& p) { p.notes[0].key = -1; }},
      {"start off the eighth-step grid", [](ComposedPattern& p) { p.notes[0].start = 0.0625; }},
      {"note past the end", [](ComposedPattern& p) { p.notes[0].start = 14; }},
      {"zero duration", [](ComposedPattern& p) { p.notes[0].duration = 0; }},
      {"loop end beyond the steps", [](ComposedPattern& p) { p.loop_end = 20; }},
      {"loop start at its end", [](ComposedPattern& p) { p.loop_start = 8, p.loop_end = 8; }},
      {"overlapping notes", [](ComposedPattern& p) { p.note_count = 2, p.notes[1] = ComposedNote{60, 3, 2, 90, 1}; }},
      {"controller 120", [](ComposedPattern& p) { p.controller_count = 1, p.controllers[0] = ComposedController{0, 1, 120, 0}; }},
      {"controller value 128", [](ComposedPattern& p) { p.controller_count = 1, p.controllers[0] = ComposedController{0, 1, 7, 128}; }},
      {"pitch bend 16384", [](ComposedPattern& p) { p.controller_count = 1, p.controllers[0] = ComposedController{0, 1, 128, 16384}; }},
      {"negative controller value", [](ComposedPattern& p) { p.controller_count = 1, p.controllers[0] = ComposedController{0, 1, 7, -1}; }},
      {"two points at one time",
       [](ComposedPattern& p) {
         // Same step, channel and controller with different values, 1 and 9, so the order of the
         // two could not be settled.
         p.controller_count = 2, p.controllers[0] = ComposedController{2, 1, 7, 1}, p.controllers[1] = ComposedController{2, 1, 7, 9};
       }},
      {"129 notes", [](ComposedPattern& p) { p.note_count = 129; }},
  };
  // The rows share one engine, so the staging slot must be free after each refusal. Otherwise
  // later rows would be refused because the slot is taken, not because of their own broken rule.
  auto engine = std::make_unique<MidiStationEngine>();
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    ComposedPattern pattern = one_note_pattern();
    row.spoil(pattern);
    EXPECT_FALSE(load_composed_pattern(*engine, pattern));
    EXPECT_TRUE(engine->staging_free());
  }
  // The same pattern unspoilt is taken; a second one waits until the engine has taken the first.
  EXPECT_TRUE(load_composed_pattern(*engine, one_note_pattern()));
  EXPECT_FALSE(engine->staging_free());
  // No block has been processed since the first load, so that pattern still holds the slot and
  // even a valid one is refused.
  EXPECT_FALSE(load_composed_pattern(*engine, one_note_pattern()));
}

TEST(ComposedPattern, TheLargestPatternIsTaken) {
  ComposedPattern pattern = one_note_pattern();
  pattern.steps = 128;
  pattern.note_count = 128;
  // All 128 keys start together and last the whole pattern, so none overlaps another on the same
  // key.
  for (uint32_t index = 0; index < 128; ++index) pattern.notes[index] = ComposedNote{static_cast<int32_t>(index), 0, 128, 1, 1};
  pattern.controller_count = 128;
  for (uint32_t index = 0; index < 128; ++index) {
    // Points sit an eighth of a step apart, from 0 to 15.875, so no two share a time, and the
    // channels cycle through 1 to 16.
    pattern.controllers[index] = ComposedController{static_cast<double>(index) / 8, 1 + static_cast<int32_t>(index % 16), 1, 64};
  }
  auto engine = std::make_unique<MidiStationEngine>();
  ASSERT_TRUE(load_composed_pattern(*engine, pattern));
  // One block covers 480 of the 6000 samples in a step. The note-ons and the controller point at
  // step 0 fall inside it; the next point, at sample 750, does not. That leaves the result well
  // within the 256 events play has room for.
  const auto played = play(*engine, 7, 1);
  size_t note_ons = 0;
  // The mask drops the channel bits, so note-ons count on whichever channel they arrive.
  for (const Played& entry : played) note_ons += (entry.event.data[0] & 0xf0) == 0x90 ? 1 : 0;
  EXPECT_EQ(note_ons, 128u);
}

// Steps 4 to 12 form a loop of 8 steps, or 48000 samples, and step 4 becomes sample 0. Where times
// are equal the expected order is note-off, controller, note-on, as step 6 shows: 60 ends,
// controller 7 changes, then 62 begins.
TEST(ComposedPattern, PlaysTheLoopWindowInTimeAndOrdersEqualTimes) {
  ComposedPattern pattern = one_note_pattern();
  pattern.loop_start = 4;
  pattern.loop_end = 12;
  pattern.note_count = 4;
  pattern.notes[0] = ComposedNote{60, 2, 4, 100, 1};   // begins before the window: starts at its start
  pattern.notes[1] = ComposedNote{62, 6, 2, 90, 2};    // starts as note 60 ends
  pattern.notes[2] = ComposedNote{64, 10, 6, 80, 1};   // ends after the window: cut at its end
  pattern.notes[3] = ComposedNote{65, 13, 1, 80, 1};   // outside the window
  pattern.controller_count = 2;
  pattern.controllers[0] = ComposedController{6, 1, 7, 99};
  // Controller number 128 stands for pitch bend. 8197 is 64 * 128 + 5, so it goes out as low byte
  // 5 and high byte 64.
  pattern.controllers[1] = ComposedController{8, 3, 128, 8192 + 5};
  pattern.loop = false;  // without a loop the window is the whole pattern...
  {
    auto engine = std::make_unique<MidiStationEngine>();
    ASSERT_TRUE(load_composed_pattern(*engine, pattern));
    // 30 blocks are 14400 samples, enough to reach the first note at 12000.
    const auto played = play(*engine, 7, 30);
    ASSERT_FALSE(played.empty());
    EXPECT_NEAR(played.front().sample, 2 * 6000, 1);  // ...so note 60 starts at step 2
  }
  pattern.loop = true;
  auto engine = std::make_unique<MidiStationEngine>();
  ASSERT_TRUE(load_composed_pattern(*engine, pattern));
  // 101 blocks end at sample 48480, just past the wrap at 48000, so the first events of the second
  // pass are included.
  const auto played = play(*engine, 7, 2 * 24000 / 480 + 1);  // the window's two beats and a block
  const struct {
    int64_t sample;  // 6000 samples a step
    uint8_t status, data1, data2;
  } expected[] = {
      {0, 0x90, 60, 100},          {2 * 6000, 0x80, 60, 0}, {2 * 6000, 0xB0, 7, 99},
      {2 * 6000, 0x91, 62, 90},    {4 * 6000, 0x81, 62, 0}, {4 * 6000, 0xE2, 5, 64},
      {6 * 6000, 0x90, 64, 80},
  };
  // Stops the test here if events are missing, as the loop below indexes played by the table's
  // length.
  ASSERT_GE(played.size(), std::size(expected));
  for (size_t index = 0; index < std::size(expected); ++index) {
    SCOPED_TRACE(index);
    // Blocks of 1/50 beat add up with a rounding error, which can move an event by one sample.
    EXPECT_NEAR(played[index].sample, expected[index].sample, 1);
    EXPECT_EQ(played[index].event.data[0], expected[index].status);
    EXPECT_EQ(played[index].event.data[1], expected[index].data1);
    EXPECT_EQ(played[index].event.data[2], expected[index].data2);
  }
  // Note 64 is cut at the window's end, where the loop begins again with note 60.
  ASSERT_GT(played.size(), std::size(expected));
  // The release has to come before the restarted note 60, although both fall on the wrap.
  EXPECT_EQ(played[std::size(expected)].event.data[0], 0x80);
  EXPECT_EQ(played[std::size(expected)].event.data[1], 64);
}

}  // namespace
}  // namespace brindlex::midi_station
