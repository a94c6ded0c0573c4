/*
 * Runs the engine block by block and checks the MIDI it returns, the capture, the replay, and the
 * patterns played under a lease. Commands, capture requests and staged patterns are only posted;
 * the next block takes them up, so tests run a block before they look at the result. Positions are
 * in beats, derived from sample count, sample rate and tempo: the default block gives 480 * 120 /
 * (48000 * 60) = 0.02. Loops over cases call `reset` where state from the last case would matter.
 */
#include "brindlex/midi_station/midi_station_engine.hpp"

#include "brindlex/test_support/realtime_probe.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <vector>

namespace brindlex::midi_station {
namespace {

BlockMidiEvent message(uint8_t status, uint8_t data1, uint8_t data2, int32_t offset = 0) {
  return BlockMidiEvent{offset, 3, {status, data1, data2}, 0};
}

struct Block {
  std::vector<BlockMidiEvent> live;
  int32_t length = 480;  // 0.02 beats at 120 BPM and 48 kHz
  double sample_rate = 48000;
  double tempo = 120;
  bool running = false;
  uint32_t range = 0;
};

class EngineTest : public ::testing::Test {
 protected:
  // The engine writes through a bare pointer, so `output` gets all 256 places before the call. It
  // then shrinks to the events written, or to none if the block was refused.
  int32_t run(const Block& block) {
    output.assign(256, BlockMidiEvent{});
    const int32_t result = engine->processBlock(block.live.data(), static_cast<uint32_t>(block.live.size()), block.length,
                                                block.sample_rate, block.tempo, output.data(), block.running, block.range);
    output.resize(result < 0 ? 0 : static_cast<size_t>(result));
    return result;
  }
  // The empty block makes the engine take the command up, and after `start_capture` its 0.02 beats
  // are already part of the phrase. The return type is `void` because the `ASSERT_` macros return
  // from the function they stand in.
  void command(MidiStationCommand value) {
    ASSERT_TRUE(engine->post_command(value));
    ASSERT_GE(run({}), 0);
  }
  std::vector<BlockMidiEvent> note_ons() const {
    std::vector<BlockMidiEvent> found;
    for (const BlockMidiEvent& event : output) {
      if ((event.data[0] & 0xf0) == 0x90 && event.data[2] > 0) found.push_back(event);
    }
    return found;
  }
  bool sends(uint8_t status, uint8_t data1) const {
    for (const BlockMidiEvent& event : output) {
      if (event.data[0] == status && event.data[1] == data1) return true;
    }
    return false;
  }
  // One note of `beats`, captured and then looping in replay.
  void capture_and_replay(double beats) {
    // With `beats` = 0.2, `blocks` is 10. The command's own block fills the first 0.02 beats, so
    // the note-on lies at 0.02 and the note-off, ten blocks later, at 0.22. The quotient is
    // rounded because a plain cast could lose a block to floating-point error.
    command(MidiStationCommand::start_capture);
    ASSERT_GE(run({{message(0x90, 60, 100, 0)}}), 0);
    const auto blocks = static_cast<int>(std::lround(beats / 0.02));
    for (int index = 1; index < blocks; ++index) ASSERT_GE(run({}), 0);
    ASSERT_GE(run({{message(0x80, 60, 0, 0)}}), 0);
    command(MidiStationCommand::stop_capture_and_replay);
    ASSERT_TRUE(engine->replay_running());
  }
  MidiPattern pattern(uint32_t generation, bool loop) {
    MidiPattern made;
    made.generation = generation;
    made.loop = loop ? 1 : 0;
    made.length = 1;
    made.tempo = 120;
    made.events[0] = *make_pattern_event(0, PatternMessage::note_on, 0, 72, 90);
    made.events[1] = *make_pattern_event(0.5, PatternMessage::note_off, 0, 72, 0);
    made.event_count = 2;
    return made;
  }
  std::unique_ptr<MidiStationEngine> engine = std::make_unique<MidiStationEngine>();
  std::vector<BlockMidiEvent> output;
};

TEST_F(EngineTest, RefusesUnusableBlocksAndChangesNothing) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    uint32_t count;
    int32_t length;
    double sample_rate;
    int32_t expected;
  };
  // A block takes at most 256 live events; 257 are refused as a whole. A refusal returns -1 and
  // leaves the block counter as it was, so it does not look like a block that ran.
  for (const Case& row : {Case{257, 480, 48000, -1}, Case{256, 480, 48000, 256}, Case{0, 0, 48000, -1}, Case{0, 1, 48000, 0},
                          Case{0, 480, 0, -1}, Case{0, 480, -44100, -1}, Case{0, 480, nan, -1}, Case{0, 480, inf, -1}}) {
    SCOPED_TRACE(row.count);
    SCOPED_TRACE(row.sample_rate);
    const uint64_t blocks = engine->block_counter();
    std::vector<BlockMidiEvent> live(row.count, message(0x90, 1, 1));
    output.assign(256, BlockMidiEvent{});
    EXPECT_EQ(engine->processBlock(live.data(), row.count, row.length, row.sample_rate, 120, output.data(), false, 0), row.expected);
    EXPECT_EQ(engine->block_counter(), blocks + (row.expected < 0 ? 0 : 1));
  }
}

TEST_F(EngineTest, UnusableTemposCountAs120) {
  struct Case {
    double tempo;
    double position_of_sample_24000;
  };
  // Sample 24000 lies 0.5 s into the block: one beat at 120 BPM, half a beat at 60. For 0, 500 and
  // NaN the position is again 1.0, so 120 was used. 20 is still accepted: 0.5 * 20 / 60 = 1/6.
  for (const Case& row : {Case{120, 1.0}, Case{60, 0.5}, Case{0, 1.0}, Case{500, 1.0}, Case{std::nan(""), 1.0}, Case{20, 1.0 / 6}}) {
    SCOPED_TRACE(row.tempo);
    engine->reset();
    // Posted without `command`, so that the capture starts in the same block as the note and
    // position 0 is that block's first sample.
    ASSERT_TRUE(engine->post_command(MidiStationCommand::start_capture));
    ASSERT_GE(run({.live = {message(0x90, 60, 100, 24000)}, .length = 48000, .sample_rate = 48000, .tempo = row.tempo}), 0);
    ASSERT_EQ(engine->captured_events(), 1u);
    EXPECT_DOUBLE_EQ(engine->captured(0).position, row.position_of_sample_24000);
  }
}

TEST_F(EngineTest, CaptureStopsByItselfAtExactly32Beats) {
  command(MidiStationCommand::start_capture);
  // 768000 samples in blocks of 512, the first already run by `command`'s empty block of 480.
  int64_t samples = 480;
  // 32 beats at 120 BPM are 16 s, or 768000 samples. The first total to reach that is 480 + 1500 *
  // 512 = 768480, yet the length must read exactly 32.0, without the excess. The bound of 800000
  // ends the loop if the capture never stops.
  while (engine->recording() && samples < 800000) {
    ASSERT_GE(run({.live = {message(0x90, 60, 1, 0)}, .length = 512}), 0);
    samples += 512;
  }
  EXPECT_FALSE(engine->recording());
  EXPECT_EQ(engine->captured_length(), 32.0);
  EXPECT_GE(samples, 768000);
  EXPECT_LT(samples, 768000 + 512);
  EXPECT_EQ(engine->status(), MidiStationStatus::none);
}

TEST_F(EngineTest, StoppingAVeryShortCaptureKeepsTheMinimumLength) {
  ASSERT_TRUE(engine->post_command(MidiStationCommand::start_capture));
  ASSERT_GE(run({.live = {}, .length = 240}), 0);  // 0.01 beats
  command(MidiStationCommand::stop_capture);
  EXPECT_EQ(engine->captured_length(), kMinimumCapturedLength);
}

TEST_F(EngineTest, ReplayWithNothingCapturedReportsItAndDoesNotStart) {
  command(MidiStationCommand::start_capture);
  command(MidiStationCommand::stop_capture_and_replay);
  EXPECT_FALSE(engine->replay_running());
  EXPECT_EQ(engine->status(), MidiStationStatus::nothing_captured);
}

TEST_F(EngineTest, OneEventBeyondTheCaptureBoundStopsTheCaptureAndKeepsThePhrase) {
  command(MidiStationCommand::start_capture);
  const std::vector<BlockMidiEvent> full(256, message(0x90, 60, 1, 0));
  // Blocks of 16 samples keep the phrase short, so that the event bound is met before the limit of
  // 32 beats. At exactly `kCaptureCapacity` events the capture still runs; only the next event
  // ends it.
  for (uint32_t block = 0; block < kCaptureCapacity / 256; ++block) ASSERT_EQ(run({.live = full, .length = 16}), 256);
  ASSERT_TRUE(engine->recording());
  ASSERT_EQ(engine->captured_events(), kCaptureCapacity);
  const double position = engine->capture_position();
  ASSERT_GE(run({.live = {message(0x80, 60, 0, 0)}, .length = 16}), 0);
  EXPECT_FALSE(engine->recording());
  EXPECT_EQ(engine->captured_events(), kCaptureCapacity);
  // The block that brought the surplus event still counts towards the length; only the event is
  // dropped.
  EXPECT_DOUBLE_EQ(engine->captured_length(), position + 16 * 120.0 / (48000 * 60));
  EXPECT_EQ(engine->status(), MidiStationStatus::capture_limit);
}

TEST_F(EngineTest, ReplayLoopsAndFallsSilentWhileTheTransportRuns) {
  capture_and_replay(0.2);
  int counted = 0;
  for (int index = 0; index < 30; ++index) {
    ASSERT_GE(run({}), 0);
    counted += static_cast<int>(note_ons().size());
  }
  // 0.6 beats of replay of a phrase of 0.2 beats: three passes.
  EXPECT_EQ(counted, 3);
  // Find a block where the replayed note sounds, then start the transport.
  while (true) {
    ASSERT_GE(run({}), 0);
    if (!note_ons().empty()) break;
  }
  // The replayed note lasts ten blocks and has only just been struck. The first block with the
  // transport running must send its note-off, or the note would hang.
  ASSERT_GE(run({.live = {}, .running = true}), 0);
  EXPECT_TRUE(sends(0x80, 60));
  for (int index = 0; index < 20; ++index) {
    ASSERT_GE(run({.live = {}, .running = true}), 0);
    EXPECT_TRUE(note_ons().empty());
  }
  // Stopping the transport restarts the phrase from its beginning.
  ASSERT_GE(run({}), 0);
  // The first block covers 0 to 0.02 beats of the phrase, and the note was captured at 0.02, so it
  // sounds at offset 0 of the second.
  ASSERT_GE(run({}), 0);
  EXPECT_EQ(note_ons().size(), 1u);
  EXPECT_EQ(note_ons()[0].offset, 0);
}

TEST_F(EngineTest, NoteOffsOfTheOtherSideAreHeldBack) {
  capture_and_replay(0.2);
  ASSERT_GE(run({}), 0);
  ASSERT_GE(run({}), 0);
  // Replay holds note 60 now: a live note-off for it is not passed on.
  ASSERT_GE(run({{message(0x90, 64, 80, 3)}}), 0);
  ASSERT_GE(run({{message(0x80, 60, 0, 3)}}), 0);
  EXPECT_FALSE(sends(0x80, 60));
  // Live holds 64 and the replay's own note-off for 60 still goes out at the phrase's end.
  engine->reset();
  // Key 60 is struck live here and once more inside `capture_and_replay`, but released only once,
  // so live still holds it. A note-off from the replay would cut that held note, so none may
  // appear in the 30 blocks.
  ASSERT_GE(run({{message(0x90, 60, 80, 0)}}), 0);
  capture_and_replay(0.2);
  bool note_off_sent = false;
  for (int index = 0; index < 30; ++index) {
    ASSERT_GE(run({}), 0);
    note_off_sent = note_off_sent || sends(0x80, 60);
  }
  EXPECT_FALSE(note_off_sent);
}

TEST_F(EngineTest, ABlockNeedingMoreThan256GeneratedEventsStopsReplayAndKeepsTheLiveMidi) {
  command(MidiStationCommand::start_capture);
  // These 256 events are captured at 0.02 beats and the next 44 at 0.04. The empty replay block
  // further down covers 0 to 0.02, so the block of 960 samples spans 0.02 to 0.06 and meets all
  // 300, more than the 256 places.
  ASSERT_EQ(run({.live = std::vector<BlockMidiEvent>(256, message(0xb0, 7, 1, 0))}), 256);
  ASSERT_EQ(run({.live = std::vector<BlockMidiEvent>(44, message(0xb0, 7, 2, 0))}), 44);
  command(MidiStationCommand::stop_capture_and_replay);
  ASSERT_TRUE(engine->replay_running());
  ASSERT_GE(run({}), 0);  // the replay's release
  // Two blocks' worth of phrase in one block: 300 entries are due.
  ASSERT_EQ(run({.live = {}, .length = 960}), 256);
  EXPECT_FALSE(engine->replay_running());
  EXPECT_EQ(engine->status(), MidiStationStatus::block_capacity);
  ASSERT_EQ(run({{message(0x90, 61, 50, 7)}}), 1);
  EXPECT_EQ(output[0].offset, 7);
}

TEST_F(EngineTest, APatternStopsWhenItsLeaseRunsOutOrChanges) {
  for (const bool other_generation : {false, true}) {
    SCOPED_TRACE(other_generation);
    engine->reset();
    engine->grant_lease(7, 100);
    ASSERT_TRUE(engine->stage_pattern(pattern(7, true)));
    ASSERT_GE(run({}), 0);
    ASSERT_TRUE(engine->playing());
    if (other_generation) {
      // A lease names one generation; granting it to 8 takes it from the pattern of generation 7,
      // though time was left.
      engine->grant_lease(8, 100);
      ASSERT_GE(run({}), 0);
      EXPECT_FALSE(engine->playing());
      continue;
    }
    // 100 ms are ten blocks of 480 samples at 48 kHz.
    int blocks = 1;
    // `blocks` starts at 1 for the block already run above. Ten blocks play, and the eleventh
    // finds the lease used up and stops the pattern.
    while (engine->playing() && blocks < 50) {
      ASSERT_GE(run({}), 0);
      ++blocks;
    }
    EXPECT_EQ(blocks, 11);
  }
}

TEST_F(EngineTest, ANonLoopingPatternFinishesAndItsGenerationIsRefusedLater) {
  engine->grant_lease(3, 60000);
  ASSERT_TRUE(engine->stage_pattern(pattern(3, false)));
  int counted = 0;
  // 100 blocks are 2 beats, twice the pattern's length, so a loop would strike the note twice.
  // Renewing the lease each time leaves the pattern's end as the only reason to stop.
  for (int index = 0; index < 100; ++index) {
    engine->grant_lease(3, 60000);
    ASSERT_GE(run({}), 0);
    counted += static_cast<int>(note_ons().size());
  }
  EXPECT_EQ(counted, 1);
  EXPECT_FALSE(engine->playing());
  EXPECT_EQ(engine->finished_generation(), 3u);
  engine->grant_lease(3, 60000);
  ASSERT_TRUE(engine->stage_pattern(pattern(3, false)));
  ASSERT_GE(run({}), 0);
  EXPECT_FALSE(engine->playing());
  EXPECT_EQ(engine->status(), MidiStationStatus::pattern_refused);
}

TEST_F(EngineTest, ANewVersionOfThePlayingPatternKeepsItsAbsolutePositionWhenItLiesInTheNewWindow) {
  struct Case {
    double new_window_start;
    double expected_absolute;  // after the accepting block
  };
  // The old version is 0.2 beats in. A window from 0.1 contains that point, so play goes on and
  // reaches 0.22. A window from 0.5 begins after it, so play jumps to 0.5 and reaches 0.52.
  for (const Case& row : {Case{0.1, 0.22}, Case{0.5, 0.52}}) {
    SCOPED_TRACE(row.new_window_start);
    engine->reset();
    engine->grant_lease(5, 60000);
    ASSERT_TRUE(engine->stage_pattern(pattern(5, true)));
    for (int index = 0; index < 10; ++index) ASSERT_GE(run({}), 0);  // 0.2 beats in
    MidiPattern next = pattern(5, true);
    next.window_start = row.new_window_start;
    ASSERT_TRUE(engine->stage_pattern(next));
    ASSERT_GE(run({}), 0);
    ASSERT_TRUE(engine->playing());
    // The note the old version was holding is not struck again.
    EXPECT_TRUE(note_ons().empty());
    MidiStationSnapshot snapshot;
    ASSERT_TRUE(engine->read_snapshot(snapshot));
    EXPECT_EQ(snapshot.mode, 5u);
    // Snapshot positions are in 1/4096 beat: 0.22 gives about 901.
    EXPECT_NEAR(snapshot.playhead, row.expected_absolute * 4096, 1.0);
    EXPECT_NEAR(snapshot.window_start, row.new_window_start * 4096, 1.0);
  }
}

TEST_F(EngineTest, StagedPatternsAreRefusedWithoutLeaseOrWithBytesOutOfRange) {
  struct Case {
    const char* name;
    uint32_t lease_generation;
    uint8_t key;
    bool accepted;
  };
  for (const Case& row : {Case{"sound", 5, 72, true}, Case{"no lease", 0, 72, false}, Case{"status byte as key", 5, 0x80, false}}) {
    SCOPED_TRACE(row.name);
    engine->reset();
    if (row.lease_generation != 0) engine->grant_lease(row.lease_generation, 1000);
    MidiPattern staged = pattern(5, true);
    // Written straight into the event, past the range check of `make_pattern_event`, so the engine
    // has to check the bytes itself. `stage_pattern` still returns true; the refusal shows only
    // after the block, in the status.
    staged.events[0].event.data[1] = row.key;
    ASSERT_TRUE(engine->stage_pattern(staged));
    ASSERT_GE(run({}), 0);
    EXPECT_EQ(engine->playing(), row.accepted);
    EXPECT_EQ(engine->status(), row.accepted ? MidiStationStatus::none : MidiStationStatus::pattern_refused);
  }
}

TEST(PatternEvent, RefusesKeysAndValuesOutsideTheirRange) {
  struct Case {
    PatternMessage message;
    int32_t channel, key, value;
    bool made;
  };
  for (const Case& row : {Case{PatternMessage::note_on, 0, 127, 127, true}, Case{PatternMessage::note_on, 0, 128, 100, false},
                          Case{PatternMessage::note_on, 0, -1, 100, false}, Case{PatternMessage::note_on, 0, 60, 128, false},
                          Case{PatternMessage::controller, 15, 64, 127, true}, Case{PatternMessage::controller, 16, 64, 0, false},
                          Case{PatternMessage::controller, 0, 200, 0, false}, Case{PatternMessage::pitch_bend, 0, 0, 16383, true},
                          Case{PatternMessage::pitch_bend, 0, 0, 16384, false}, Case{PatternMessage::pitch_bend, 0, 0, -1, false}}) {
    SCOPED_TRACE(::testing::Message() << row.key << " " << row.value);
    const auto made = make_pattern_event(1, row.message, row.channel, row.key, row.value);
    ASSERT_EQ(made.has_value(), row.made);
    if (!made) continue;
    // A data byte of 0x80 or more would be read as a status byte, so a made event must not hold
    // one.
    for (int32_t byte = 1; byte < made->event.length; ++byte) EXPECT_LT(made->event.data[byte], 0x80);
  }
  const auto bend = make_pattern_event(0, PatternMessage::pitch_bend, 2, 0, 16383);
  EXPECT_EQ(bend->event.data[0], 0xe2);
  // The low seven bits come first: 16383 = 127 + 127 * 128, so both halves are 0x7f.
  EXPECT_EQ(bend->event.data[1], 0x7f);
  EXPECT_EQ(bend->event.data[2], 0x7f);
  EXPECT_EQ(make_pattern_event(0, PatternMessage::note_on, 0, 130, 1).error().text(), "MIDI key or controller 130 is outside 0 to 127.");
}

TEST_F(EngineTest, ExportsAtMost384EventsAndSaysWhenTruncated) {
  ASSERT_TRUE(engine->post_capture_request(9, 1));
  ASSERT_GE(run({}), 0);
  // Two blocks of 250 make 500 events, more than the 384 an export holds. The export is written by
  // the block after the stop request and can be taken once.
  std::vector<BlockMidiEvent> many(250, message(0x90, 60, 1, 0));
  ASSERT_GE(run({.live = many}), 0);
  ASSERT_GE(run({.live = many}), 0);
  ASSERT_TRUE(engine->post_capture_request(9, 2));
  ASSERT_GE(run({}), 0);
  MidiExportRecord record;
  ASSERT_TRUE(engine->take_export(record));
  EXPECT_EQ(record.id, 9u);
  EXPECT_EQ(record.event_count, 384u);
  EXPECT_EQ(record.truncated, 1);
  EXPECT_FALSE(engine->take_export(record));
}

TEST_F(EngineTest, SnapshotShowsTheMode) {
  MidiStationSnapshot snapshot;
  ASSERT_TRUE(engine->read_snapshot(snapshot));
  EXPECT_EQ(snapshot.mode, 0u);
  EXPECT_EQ(snapshot.since_last_note_on, 60000u);
  command(MidiStationCommand::start_capture);
  ASSERT_TRUE(engine->read_snapshot(snapshot));
  EXPECT_EQ(snapshot.mode, 1u);
  EXPECT_EQ(snapshot.captured_beats, 2u);  // 0.02 beats
}

TEST_F(EngineTest, AllocatesNothingOnTheAudioThread) {
  capture_and_replay(0.2);
  std::vector<BlockMidiEvent> live(100, message(0x91, 50, 1, 5));
  // The pattern and the live events are made before the probe starts counting, because building
  // them may allocate. The blocks under the probe cover replay with the transport stopped and
  // running, then a lease, a command and a staged pattern.
  const MidiPattern staged = pattern(4, true);
  test_support::RealtimeProbe probe;
  for (int index = 0; index < 20; ++index) (void)engine->processBlock(live.data(), 100, 480, 48000, 120, output.data(), index > 10, 0);
  engine->grant_lease(4, 1000);
  (void)engine->post_command(MidiStationCommand::stop_replay);
  (void)engine->stage_pattern(staged);
  for (int index = 0; index < 20; ++index) (void)engine->processBlock(live.data(), 100, 480, 48000, 120, output.data(), false, 4);
  EXPECT_EQ(probe.counts(), test_support::RealtimeProbeCounts{});
}

}  // namespace
}  // namespace brindlex::midi_station
