#include "brindlex/plugin_host/audition/ingress.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <vector>

#include "brindlex/test_support/realtime_probe.hpp"

BRINDLEX_TEST_SUPPORT_REALTIME_PROBE_HOOKS()

namespace brindlex::plugin_host::audition {
namespace {

BlockTransport playing_transport() {
  BlockTransport transport;
  transport.valid = 1;
  transport.playing = 1;
  return transport;
}

BlockMidiEvent note_on(std::int32_t offset, std::uint8_t note = 60) { return {offset, 3, {0x90, note, 100}, 0}; }

struct Fed {
  double rate = 48000;
  std::uint32_t frames = 512;
  BlockTransport transport = playing_transport();
  std::vector<BlockMidiEvent> events = {note_on(0), note_on(10, 62)};
};

TEST(AuditionRecorder, CountsEveryRefusedBlockAndPushesTheRest) {
  struct Case {
    const char* name;
    std::function<void(Fed&)> change;
  };
  const Case refused[] = {
      {"7,999 Hz", [](Fed& f) { f.rate = 7999; }},
      {"192,001 Hz", [](Fed& f) { f.rate = 192001; }},
      {"a rate that is not finite", [](Fed& f) { f.rate = std::numeric_limits<double>::quiet_NaN(); }},
      {"0 frames", [](Fed& f) { f.frames = 0; }},
      {"8,193 frames", [](Fed& f) { f.frames = 8193; }},
      {"no transport", [](Fed& f) { f.transport.valid = 0; }},
      {"a zero tempo", [](Fed& f) { f.transport.tempo = 0; }},
      {"an infinite beat", [](Fed& f) { f.transport.position_quarter_notes = std::numeric_limits<double>::infinity(); }},
      {"a NaN bar start", [](Fed& f) { f.transport.last_bar_start_quarter_notes = std::numeric_limits<double>::quiet_NaN(); }},
      {"a zero denominator", [](Fed& f) { f.transport.time_signature_denominator = 0; }},
      {"257 events", [](Fed& f) { f.events.assign(257, note_on(0)); }},
      {"offsets going down", [](Fed& f) { f.events = {note_on(20), note_on(19)}; }},
      {"an offset equal to the frame count", [](Fed& f) { f.events = {note_on(512)}; }},
      {"an offset before the block", [](Fed& f) { f.events = {note_on(-1)}; }},
      {"a data byte as status", [](Fed& f) { f.events = {{0, 3, {0x40, 60, 100}, 0}}; }},
      {"a system message", [](Fed& f) { f.events = {{0, 3, {0xF0, 60, 100}, 0}}; }},
      {"a program change of three bytes", [](Fed& f) { f.events = {{0, 3, {0xC0, 5, 0}, 0}}; }},
      {"a note of two bytes", [](Fed& f) { f.events = {{0, 2, {0x90, 60, 100}, 0}}; }},
      {"a data byte of 128", [](Fed& f) { f.events = {{0, 3, {0x90, 128, 100}, 0}}; }},
      {"a velocity of 128", [](Fed& f) { f.events = {{0, 3, {0x90, 60, 128}, 0}}; }},
  };
  auto ends = audition_ingress_new();
  ASSERT_TRUE(ends.has_value());
  AuditionIngressState& state = *ends->controller.state;
  Fed plain;
  audition_recorder_feed(ends->recorder, plain.rate, plain.frames, plain.transport, plain.events);
  EXPECT_EQ(state.dropped_blocks.load(), 0u);
  EXPECT_FALSE(ends->controller.queue.pop().has_value()) << "nothing armed: neither pushed nor counted";

  state.capture_armed = true;
  std::uint64_t dropped = 0;
  for (const Case& c : refused) {
    Fed fed;
    c.change(fed);
    audition_recorder_feed(ends->recorder, fed.rate, fed.frames, fed.transport, fed.events);
    EXPECT_EQ(state.dropped_blocks.load(), ++dropped) << c.name;
    EXPECT_FALSE(ends->controller.queue.pop().has_value()) << c.name;
  }

  // Accepted: 256 events, equal offsets, a two-byte program change whose third byte goes unchecked.
  state.capture_armed = false;
  state.follow_armed = true;
  state.generation = 7;
  Fed full;
  full.frames = 8192;
  full.events.assign(256, note_on(8191));
  full.events[0] = {0, 2, {0xC3, 5, 200}, 0};
  audition_recorder_feed(ends->recorder, full.rate, full.frames, full.transport, full.events);
  EXPECT_EQ(state.dropped_blocks.load(), dropped);
  auto block = ends->controller.queue.pop();
  ASSERT_TRUE(block.has_value());
  EXPECT_EQ(block->event_count, 256u);
  EXPECT_EQ(block->generation, 7u);
  EXPECT_EQ(block->frames, 8192u);
  EXPECT_EQ(block->events[0].data[2], 200);
  EXPECT_EQ(block->events[255].offset, 8191u);

  // A full queue counts; a queue whose controller is gone does too.
  for (std::uint64_t i = 0; i < kAuditionIngressCapacity + 3; ++i) {
    audition_recorder_feed(ends->recorder, plain.rate, plain.frames, plain.transport, plain.events);
  }
  EXPECT_EQ(state.dropped_blocks.load(), dropped + 3);
  { auto gone = std::move(ends->controller.queue); }
  audition_recorder_feed(ends->recorder, plain.rate, plain.frames, plain.transport, plain.events);
  EXPECT_EQ(state.dropped_blocks.load(), dropped + 4);
}

TEST(AuditionRecorder, FeedsWithoutAllocating) {
  auto ends = audition_ingress_new();
  ASSERT_TRUE(ends.has_value());
  ends->controller.state->capture_armed = true;
  const std::vector<BlockMidiEvent> events(256, note_on(3));
  test_support::RealtimeProbeCounts counts;
  {
    const test_support::RealtimeProbe probe;
    for (int i = 0; i < 600; ++i) audition_recorder_feed(ends->recorder, 48000, 512, playing_transport(), events);
    counts = probe.counts();
  }
  EXPECT_EQ(counts, test_support::RealtimeProbeCounts{});
  EXPECT_EQ(ends->controller.state->dropped_blocks.load(), 600u - kAuditionIngressCapacity);
}

}  // namespace
}  // namespace brindlex::plugin_host::audition
