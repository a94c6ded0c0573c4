/*
 * Drives a controller tick by tick between a real engine and a fake station, and checks what
 * passes each way. A tick calls the station and passes its answers on; the engine takes them up
 * when `block` runs, and a later tick reports the outcome. Tests therefore alternate `tick` and
 * `block`, and a missing or swapped step changes what the station sees. Time is the plain number
 * `now`, which moves only when a test sets it.
 */
#include "brindlex/midi_station/midi_station_controller.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace brindlex::midi_station {
namespace {

// A station that writes down what it is told, in order, and answers as the test sets it up.
class FakeStation final : public AuditionStation {
 public:
  std::vector<std::string> calls;
  uint32_t range_answer = 0;
  uint8_t meter_answer = 0;
  uint32_t command_answer = 0;
  // The high 32 bits hold the request id and the low 32 bits its action: 1 starts a capture, 2
  // stops it.
  uint64_t capture_answer = 0;
  // Generation in the high 32 bits, milliseconds granted in the low 32.
  uint64_t lease = 0;
  bool deliver = false;
  ComposedPattern pattern;

  // Neither 0 nor 1, the values the tests expect, so a call that never came cannot pass for one.
  uint32_t seen_transport = 99;
  bool meter_values_given = false;
  MidiStationOutputReading meter_values{};
  StationEngineState configured{};
  bool playback_given = false;
  StationPlayback playback{};
  std::string status_text;
  uint32_t captured_id = 0;
  std::vector<StationCapturedEvent> captured;

  uint32_t host_transport(uint32_t transport, uint32_t, uint32_t) override {
    calls.push_back("host_transport");
    seen_transport = transport;
    return range_answer;
  }
  uint8_t music_status(const MidiStationOutputReading* meter, uint32_t) override {
    calls.push_back("music_status");
    meter_values_given = meter != nullptr;
    if (meter != nullptr) meter_values = *meter;
    return meter_answer;
  }
  void note_status(const StationEngineState& state) override {
    calls.push_back("note_status");
    configured = state;
  }
  void report_playback(const StationPlayback* given) override {
    calls.push_back("report_playback");
    playback_given = given != nullptr;
    if (given != nullptr) playback = *given;
  }
  // One delivery per `deliver = true`: the flag drops after the call even if `next` was null and
  // no pattern was copied. The lease, in contrast, is repeated on each call until the test changes
  // it.
  StationLease take_pattern(ComposedPattern* next, uint32_t, uint32_t) override {
    calls.push_back("take_pattern");
    const bool delivered = deliver && next != nullptr;
    if (delivered) *next = pattern;
    deliver = false;
    return StationLease{lease, delivered};
  }
  // `std::exchange` hands the answer out once and leaves 0, so a command is not repeated on later
  // ticks. `take_record_command` does the same.
  uint32_t sync_replay(uint32_t, const std::string& text) override {
    calls.push_back("sync_replay");
    status_text = text;
    return std::exchange(command_answer, 0);
  }
  uint64_t take_record_command(bool) override {
    calls.push_back("take_record_command");
    return std::exchange(capture_answer, 0);
  }
  // Copies the events, since a span does not own them and the test looks at them after the tick
  // has returned.
  void deliver_recording(uint32_t id, std::span<const StationCapturedEvent> events, double, double, bool) override {
    calls.push_back("deliver_recording");
    captured_id = id;
    captured.assign(events.begin(), events.end());
  }
};

BlockMidiEvent message(uint8_t status, uint8_t data1, uint8_t data2, int32_t offset = 0) {
  return BlockMidiEvent{offset, 3, {status, data1, data2}, 0};
}

class ControllerTest : public ::testing::Test {
 protected:
  // `output` has room for 256 events during the call and is then cut to the number written. A
  // refused block gives a negative count, returned unchanged, and leaves `output` empty.
  int32_t block(std::vector<BlockMidiEvent> live = {}, uint32_t range = 0) {
    output.assign(256, BlockMidiEvent{});
    const int32_t count =
        engine->processBlock(live.data(), static_cast<uint32_t>(live.size()), 480, 48000, 120, output.data(), false, range);
    output.resize(count < 0 ? 0 : static_cast<size_t>(count));
    return count;
  }
  uint32_t tick() { return controller.tick(station, 1, 1, now); }

  // Must stay above `controller`, as must `meter`: members are built in order of declaration, and
  // the controller is built from both.
  std::unique_ptr<MidiStationEngine> engine = std::make_unique<MidiStationEngine>();
  MidiStationOutputMeter meter;
  MidiStationController controller{*engine, meter};
  FakeStation station;
  double now = 10'000;
  std::vector<BlockMidiEvent> output;
};

TEST_F(ControllerTest, OneTickTellsTheStationInItsOrderAndHandsTheCaptureOver) {
  // A capture that the station asked for, with id 9: started in one tick, stopped in the next.
  station.capture_answer = (uint64_t{9} << 32) | 1;
  tick();
  // The program change has only two bytes, so it is left out of the delivery below and one event
  // arrives instead of two.
  ASSERT_GE(block({message(0x90, 60, 100), BlockMidiEvent{0, 2, {0xC0, 5, 0}, 0}}), 0);
  station.calls.clear();
  station.capture_answer = (uint64_t{9} << 32) | 2;
  tick();
  // No `deliver_recording` yet: the stop has only been passed on, and the export is written by the
  // block that follows.
  EXPECT_EQ(station.calls, (std::vector<std::string>{"host_transport", "music_status", "note_status", "report_playback", "take_pattern", "sync_replay",
                                                     "take_record_command"}));
  ASSERT_GE(block(), 0);  // the engine stops the capture and writes the export

  station.calls.clear();
  tick();
  EXPECT_EQ(station.calls, (std::vector<std::string>{"host_transport", "music_status", "note_status", "report_playback", "take_pattern", "sync_replay",
                                                     "take_record_command", "deliver_recording"}));
  EXPECT_EQ(station.captured_id, 9u);
  ASSERT_EQ(station.captured.size(), 1u) << "only three-byte events go to the station";
  EXPECT_EQ(station.captured[0].data[1], 60);

  // A command waiting for the engine is offered instead of asking the station for one.
  controller.set_pending_command(MidiStationCommand::stop_replay);
  station.calls.clear();
  tick();
  // `sync_replay` is absent because it would fetch another command while one is still pending.
  EXPECT_EQ(station.calls, (std::vector<std::string>{"host_transport", "music_status", "note_status", "report_playback", "take_pattern", "take_record_command"}));
  EXPECT_EQ(controller.pending_command(), 0u) << "the engine's command word was free";
}

TEST_F(ControllerTest, TheEngineCountsAsAliveFor1500MillisecondsAfterItsLastBlock) {
  tick();
  EXPECT_FALSE(controller.engine_alive()) << "no block ever ran";
  EXPECT_EQ(station.seen_transport, 0u);
  EXPECT_EQ(controller.status_text(), kWaitingForEngineText);

  ASSERT_GE(block(), 0);
  tick();
  // `block` carries no clock time, so the age counts from the tick that first saw the new block.
  // At 1500 ms the engine is still alive; at 1501 it is not.
  const double last_change = now;
  now = last_change + 1500;
  tick();
  EXPECT_TRUE(controller.engine_alive());
  EXPECT_EQ(station.seen_transport, 1u);
  EXPECT_EQ(controller.status_text(), "0 notes / 0 events, 0.0 beats");
  now = last_change + 1501;
  tick();
  EXPECT_FALSE(controller.engine_alive());
  EXPECT_EQ(controller.status_text(), kWaitingForEngineText);
}

TEST_F(ControllerTest, ALeaseIsCappedAndTheDeliveredPatternPlaysInTheNextBlock) {
  // The station grants 60000 ms, but at most 3000 reach the engine. The block then uses up 480 /
  // 48000 s = 10 ms, so about 2990 remain, inside the bounds checked below.
  station.lease = (uint64_t{7} << 32) | 60'000;
  station.deliver = true;
  station.pattern.generation = 7;
  station.pattern.tempo = 120;
  station.pattern.steps = 16;
  station.pattern.note_count = 1;
  station.pattern.notes[0] = ComposedNote{67, 0, 4, 100, 2};
  tick();
  ASSERT_GE(block(), 0);
  EXPECT_LE(engine->lease_remaining(), 3000.0);
  EXPECT_GT(engine->lease_remaining(), 2980.0);
  ASSERT_EQ(output.size(), 1u);
  EXPECT_EQ(output[0].data[0], 0x91);
  EXPECT_EQ(output[0].data[1], 67);

  tick();
  EXPECT_TRUE(station.playback_given);
  EXPECT_EQ(station.playback.active_generation, 7u);
  EXPECT_EQ(station.playback.tempo, 120u);
  EXPECT_TRUE(station.playback.loop);
  EXPECT_EQ(station.playback.playhead, 82u);  // one block of 1/50 beat is 81.92 in 1/4096 beat
  EXPECT_EQ(controller.status_text(), "Playing composed MIDI pattern on this synth.");

  // The station stops renewing: the lease of generation 0 ends the pattern at the next block.
  station.lease = 0;
  tick();
  ASSERT_GE(block(), 0);
  EXPECT_FALSE(engine->playing());
}

TEST_F(ControllerTest, TheMeterIsReadWhenPublishedAndEnabledByTheStationsAnswer) {
  tick();
  EXPECT_FALSE(station.meter_values_given) << "nothing was measured yet";
  const std::vector<float> samples(480, 0.5f);
  const float* channels[] = {samples.data(), samples.data()};
  meter.measure(channels, 2, 480, 0, 0, 0);
  tick();
  EXPECT_FALSE(station.meter_values_given) << "a disabled meter publishes nothing";

  // The next tick brings the answer that switches the meter on. A measurement has to follow before
  // there is a reading, and a further tick before the station gets it.
  station.meter_answer = 1;
  tick();
  meter.measure(channels, 2, 480, 0, 0, 0);
  tick();
  ASSERT_TRUE(station.meter_values_given);
  EXPECT_EQ(station.meter_values.samples, 480u);
  EXPECT_EQ(station.meter_values.peak_millionths, 500000u);
}

TEST(StationStatusText, ShowsTheCaptureAndLetsTheEngineStatusWin) {
  MidiStationSnapshot captured{};
  captured.mode = 2;
  captured.captured_note_ons = 2;
  captured.captured_events = 4;
  captured.captured_beats = 1234;
  // Each byte holds a key plus one, read from the top byte down, and 0 marks an empty place: 65 is
  // key 64 (E4) and 61 is key 60 (C4). Beats are in hundredths, so 1234 shows as 12.3.
  captured.captured_notes = (uint64_t{65} << 56) | (uint64_t{61} << 48);
  MidiStationSnapshot recording{};
  recording.mode = 1;
  MidiStationSnapshot low{};
  low.captured_notes = 1;  // note 0
  const struct {
    MidiStationSnapshot snapshot;
    MidiStationStatus status;
    std::string text;
  } cases[] = {
      {captured, MidiStationStatus::none, "2 notes / 4 events, 12.3 beats | E4 C4 "},
      {low, MidiStationStatus::none, "0 notes / 0 events, 0.0 beats | C-1 "},
      {recording, MidiStationStatus::none, "0 notes / 0 events, 0.0 beats | Waiting for incoming DAW MIDI"},
      {captured, MidiStationStatus::nothing_captured, "Capture a phrase before playing replay."},
      {captured, MidiStationStatus::capture_limit, "Capture event limit reached; phrase retained."},
      {captured, MidiStationStatus::block_capacity, "Replay stopped: MIDI block capacity reached. Live MIDI retained."},
      {captured, MidiStationStatus::pattern_refused, "MIDI station playback expired or capture/replay was busy."},
  };
  for (const auto& row : cases) EXPECT_EQ(station_status_text(row.snapshot, row.status, true), row.text);
  // An engine that is not alive outranks even a status message.
  EXPECT_EQ(station_status_text(captured, MidiStationStatus::capture_limit, false), kWaitingForEngineText);
}

}  // namespace
}  // namespace brindlex::midi_station
