/*
 * Checks which audio blocks the recorder lets through to the controller and what happens to the
 * rest. A block fed while capture or follow is armed ends either in the controller's queue or in
 * the dropped_blocks count, and the tests read both after feeding. The acceptance rules are tested
 * twice: through the recorder, and directly against each build of the event check that this
 * machine can run. The last test feeds past a full queue and requires that the audio path triggers
 * nothing the realtime probe counts.
 */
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

// Sets just the two flags; tempo, positions and time signature keep their defaults, which have to
// be acceptable ones because the valid blocks below rely on them.
BlockTransport playing_transport() {
  BlockTransport transport;
  transport.valid = 1;
  transport.playing = 1;
  return transport;
}

// The fields are offset, message length, the three message bytes and a spare byte; 0x90 is a
// note-on on the first MIDI channel.
BlockMidiEvent note_on(std::int32_t offset, std::uint8_t note = 60) { return {offset, 3, {0x90, note, 100}, 0}; }

// A block that would be accepted as it stands. Each refused case changes one thing in a fresh
// copy, so the refusal can be put down to that change.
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
  // Limits are tested one step outside: 7,999 Hz, 192,001 Hz, 8,193 frames, 257 events, and offset
  // 512 in a block of 512 frames, whose last valid offset is 511.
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
  // The default block goes in unarmed first, to show that an idle recorder does not count what it
  // ignores.
  audition_recorder_feed(ends->recorder, plain.rate, plain.frames, plain.transport, plain.events);
  EXPECT_EQ(state.dropped_blocks.load(), 0u);
  EXPECT_FALSE(ends->controller.queue.pop().has_value()) << "nothing armed: neither pushed nor counted";

  state.capture_armed = true;
  std::uint64_t dropped = 0;
  for (const Case& c : refused) {
    Fed fed;
    c.change(fed);
    audition_recorder_feed(ends->recorder, fed.rate, fed.frames, fed.transport, fed.events);
    // The expected count goes up by exactly one per case, so a block counted twice fails as well
    // as one not counted.
    EXPECT_EQ(state.dropped_blocks.load(), ++dropped) << c.name;
    EXPECT_FALSE(ends->controller.queue.pop().has_value()) << c.name;
  }

  // Accepted: 256 events, equal offsets, a two-byte program change whose third byte goes unchecked.
  state.capture_armed = false;
  // Follow alone is enough to have blocks pushed; capture was switched off just before.
  state.follow_armed = true;
  // The generation is copied into the block, which lets the receiver tell which arming it belongs
  // to.
  state.generation = 7;
  Fed full;
  full.frames = 8192;
  // Offset 8191 is the last frame of the largest block, shared by 255 events once the first is
  // replaced below.
  full.events.assign(256, note_on(8191));
  full.events[0] = {0, 2, {0xC3, 5, 200}, 0};
  audition_recorder_feed(ends->recorder, full.rate, full.frames, full.transport, full.events);
  EXPECT_EQ(state.dropped_blocks.load(), dropped);
  auto block = ends->controller.queue.pop();
  ASSERT_TRUE(block.has_value());
  EXPECT_EQ(block->event_count, 256u);
  EXPECT_EQ(block->generation, 7u);
  EXPECT_EQ(block->frames, 8192u);
  // The unused third byte arrives unchanged, although 200 would be refused in a three-byte
  // message.
  EXPECT_EQ(block->events[0].data[2], 200);
  EXPECT_EQ(block->events[255].offset, 8191u);

  // A full queue counts; a queue whose controller is gone does too.
  for (std::uint64_t i = 0; i < kAuditionIngressCapacity + 3; ++i) {
    // The queue was emptied above, so the first kAuditionIngressCapacity blocks fit and the last
    // three are dropped.
    audition_recorder_feed(ends->recorder, plain.rate, plain.frames, plain.transport, plain.events);
  }
  EXPECT_EQ(state.dropped_blocks.load(), dropped + 3);
  { auto gone = std::move(ends->controller.queue); }
  audition_recorder_feed(ends->recorder, plain.rate, plain.frames, plain.transport, plain.events);
  EXPECT_EQ(state.dropped_blocks.load(), dropped + 4);
}

// Every build of the check against the plain rules, on blocks of every length up to two vectors
// and a tail, one of 255 and the full 256: each fault at each position, and the valid events the
// rules let through (two-byte messages with a high third byte, equal offsets, a set spare byte).
TEST(AuditionEventCheck, EveryBuildRefusesExactlyTheFaultyBlocks) {
  const auto valid_events = [](std::size_t count) {
    // Seven kinds in rotation: seven shares no factor with a power of two, so in a long block each
    // kind comes to stand at each place of a vector.
    const BlockMidiEvent kinds[] = {{0, 3, {0x90, 60, 100}, 0}, {0, 3, {0x80, 127, 0}, 0},  {0, 3, {0xA1, 0, 127}, 0},
                                    {0, 3, {0xBF, 7, 64}, 0},   {0, 2, {0xC5, 5, 200}, 0},  {0, 2, {0xDF, 90, 0x80}, 0},
                                    {0, 3, {0xEF, 127, 127}, 0xFF}};
    std::vector<BlockMidiEvent> events;
    for (std::size_t i = 0; i < count; ++i) {
      BlockMidiEvent event = kinds[i % std::size(kinds)];
      // The highest offset, for 256 events, is 255, well inside the 512 frames used below.
      event.offset = static_cast<std::int32_t>(i + 1 - i % 2);  // 1, 1, 3, 3, ...: pairs at one offset
      events.push_back(event);
    }
    return events;
  };
  struct Fault {
    const char* name;
    std::function<void(BlockMidiEvent&, std::int32_t previous_offset)> make;
  };
  // Leaves the offset alone, so that the message is the event's one fault.
  const auto message = [](BlockMidiEvent& event, std::int32_t length, std::uint8_t s, std::uint8_t d1, std::uint8_t d2) {
    event.length = length;
    event.data[0] = s;
    event.data[1] = d1;
    event.data[2] = d2;
  };
  // Two entries aim at arithmetic: adding one to the largest offset would overflow, and the length
  // 0x10003 looks like 3 when cut to its low 8 or 16 bits.
  const Fault faults[] = {
      {"an offset before the one before", [](BlockMidiEvent& e, std::int32_t previous) { e.offset = previous - 1; }},
      {"an offset before the block", [](BlockMidiEvent& e, std::int32_t) { e.offset = -1; }},
      {"an offset equal to the frame count", [](BlockMidiEvent& e, std::int32_t) { e.offset = 512; }},
      {"the largest offset", [](BlockMidiEvent& e, std::int32_t) { e.offset = std::numeric_limits<std::int32_t>::max(); }},
      {"a data byte as status", [&](BlockMidiEvent& e, std::int32_t) { message(e, 3, 0x7F, 60, 100); }},
      {"a system message", [&](BlockMidiEvent& e, std::int32_t) { message(e, 3, 0xF0, 60, 100); }},
      {"a program change of three bytes", [&](BlockMidiEvent& e, std::int32_t) { message(e, 3, 0xC0, 5, 0); }},
      {"a channel pressure of one byte", [&](BlockMidiEvent& e, std::int32_t) { message(e, 1, 0xD0, 5, 0); }},
      {"a note of two bytes", [&](BlockMidiEvent& e, std::int32_t) { message(e, 2, 0x90, 60, 100); }},
      {"a length far off", [&](BlockMidiEvent& e, std::int32_t) { message(e, 0x10003, 0x90, 60, 100); }},
      {"a data byte of 128", [&](BlockMidiEvent& e, std::int32_t) { message(e, 3, 0x90, 128, 100); }},
      {"a velocity of 128", [&](BlockMidiEvent& e, std::int32_t) { message(e, 3, 0x90, 60, 128); }},
      {"a program of 255", [&](BlockMidiEvent& e, std::int32_t) { message(e, 2, 0xC0, 255, 0); }},
  };
  const BlockTransport transport = playing_transport();
  int checks_run = 0;
  for (const AuditionEventCheck check : {AuditionEventCheck::portable, AuditionEventCheck::avx2}) {
    // A build whose instructions this processor lacks must not be called; the count makes sure
    // that at least one build was tested.
    if (!audition_event_check_runs_here(check)) continue;
    ++checks_run;
    // With a count of 0 just the acceptance is checked, as there is no event to spoil.
    for (const std::size_t count : {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 23, 24, 25, 255, 256}) {
      const std::vector<BlockMidiEvent> valid = valid_events(count);
      EXPECT_TRUE(audition_block_acceptable(check, 48000, 512, transport, valid)) << static_cast<int>(check) << ", " << count;
      for (const Fault& fault : faults) {
        for (std::size_t at = 0; at < count; ++at) {
          std::vector<BlockMidiEvent> events = valid;
          // The first event has no predecessor, so 0 stands in and the descending fault becomes
          // offset -1. For the event at index 2 the previous offset is 1 and the fault sets 0.
          fault.make(events[at], at == 0 ? 0 : events[at - 1].offset);
          EXPECT_FALSE(audition_block_acceptable(check, 48000, 512, transport, events))
              << "check " << static_cast<int>(check) << ", " << count << " events, " << fault.name << " at " << at;
        }
      }
    }
    // The whole block at one offset, the last frame of the block.
    const std::vector<BlockMidiEvent> last_frame(256, note_on(511));
    EXPECT_TRUE(audition_block_acceptable(check, 48000, 512, transport, last_frame));
    // The same events with one frame fewer: offset 511 now equals the frame count and the block is
    // refused.
    EXPECT_FALSE(audition_block_acceptable(check, 48000, 511, transport, last_frame));
  }
  EXPECT_GE(checks_run, 1);
  EXPECT_TRUE(audition_event_check_runs_here(widest_audition_event_check()));
}

TEST(AuditionRecorder, FeedsWithoutAllocating) {
  auto ends = audition_ingress_new();
  ASSERT_TRUE(ends.has_value());
  ends->controller.state->capture_armed = true;
  // Built before the probe starts, so its own allocation is not counted.
  const std::vector<BlockMidiEvent> events(256, note_on(3));
  test_support::RealtimeProbeCounts counts;
  {
    const test_support::RealtimeProbe probe;
    // Nobody pops, so the 600 calls cover both paths: pushing while there is room and dropping
    // once the queue is full. This needs a capacity below 600.
    for (int i = 0; i < 600; ++i) audition_recorder_feed(ends->recorder, 48000, 512, playing_transport(), events);
    // Read while the probe is still alive; the comparison waits until after it, so that
    // GoogleTest's own work is not measured.
    counts = probe.counts();
  }
  EXPECT_EQ(counts, test_support::RealtimeProbeCounts{});
  EXPECT_EQ(ends->controller.state->dropped_blocks.load(), 600u - kAuditionIngressCapacity);
}

}  // namespace
}  // namespace brindlex::plugin_host::audition
