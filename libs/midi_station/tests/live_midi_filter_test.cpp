/*
 * Checks how LiveMidiFilter withholds live input while muted and brings the receiver back into
 * line when muting changes. The filter tracks two states, what the player has done and what has
 * been sent on, and a change of mute sends the difference between them as a chase ahead of the
 * input. State carries over from one run to the next, so the order of the runs is the scenario
 * being tested. The last tests cover a chase spread over blocks, allocation and clearing.
 */
#include "brindlex/midi_station/live_midi_filter.hpp"

#include "brindlex/test_support/realtime_probe.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

BRINDLEX_TEST_SUPPORT_REALTIME_PROBE_HOOKS()

namespace brindlex::midi_station {
namespace {

// Messages shorter than 3 bytes get a zero third byte, so a stray data2 cannot slip into the
// input.
BlockMidiEvent message(uint8_t status, uint8_t data1, uint8_t data2 = 0, int32_t length = 3, int32_t offset = 0) {
  return BlockMidiEvent{offset, length, {status, data1, length == 3 ? data2 : uint8_t{0}}, 0};
}

// A comparable copy of an output event. Numbers print in hexadecimal, the offset included, so
// offset 10 shows as a.
struct Sent {
  int32_t offset;
  int32_t length;
  uint8_t status, data1, data2;
  friend bool operator==(const Sent&, const Sent&) = default;
  friend std::ostream& operator<<(std::ostream& out, const Sent& sent) {
    return out << std::hex << "{@" << sent.offset << " " << int(sent.status) << " " << int(sent.data1) << " " << int(sent.data2) << "}";
  }
};

class FilterTest : public ::testing::Test {
 protected:
  std::vector<Sent> run(const std::vector<BlockMidiEvent>& input, bool muted) {
    const BlockMidiEvent* events = input.data();
    // process takes the pointer by reference and may point it at other storage, so the output must
    // be read through events and not through input.
    const uint32_t count = filter->process(events, static_cast<uint32_t>(input.size()), muted);
    std::vector<Sent> sent;
    for (uint32_t index = 0; index < count; ++index) {
      const BlockMidiEvent& event = events[index];
      sent.push_back({event.offset, event.length, event.data[0], event.data[1], event.length == 3 ? event.data[2] : uint8_t{0}});
    }
    return sent;
  }
  std::unique_ptr<LiveMidiFilter> filter = std::make_unique<LiveMidiFilter>();
};

TEST_F(FilterTest, PassesTheInputThroughUnchangedWhileNothingIsMuted) {
  const std::vector<BlockMidiEvent> input{message(0x90, 60, 100, 3, 5), message(0xf8, 0, 0, 1, 7)};
  const BlockMidiEvent* events = input.data();
  EXPECT_EQ(filter->process(events, 2, false), 2u);
  // An unchanged pointer shows that the events were passed on in place, without a copy.
  EXPECT_EQ(events, input.data());
  EXPECT_EQ(filter->live_state().channels[0].notes[60].held, 1);
}

TEST_F(FilterTest, MutingReleasesAHeldNoteAndSwallowsItsLaterNoteOff) {
  (void)run({message(0x91, 60, 100)}, false);
  // Note 62 arrives in the block that mutes, so it is withheld but still tracked as held; only the
  // release of 60 goes out, at offset 0.
  EXPECT_EQ(run({message(0x91, 62, 90, 3, 10)}, true), (std::vector<Sent>{{0, 3, 0x81, 60, 0}}));
  // The release was already sent when muting began, so the player's own note-off updates the live
  // state and sends nothing.
  EXPECT_EQ(run({message(0x81, 60, 0, 3, 3)}, true), std::vector<Sent>{});
  EXPECT_EQ(filter->live_state().channels[1].notes[60].held, 0);
  EXPECT_EQ(filter->live_state().channels[1].notes[62].held, 1);
}

TEST_F(FilterTest, SustainIsLiftedOnMuteAndPressedAgainOnUnmute) {
  (void)run({message(0xb0, 64, 127)}, false);
  // Only the receiver's pedal is lifted. The live state keeps 127, which is what unmuting sends
  // back.
  EXPECT_EQ(run({}, true), (std::vector<Sent>{{0, 3, 0xb0, 64, 0}}));
  // The input of the unmuting block follows the chase.
  EXPECT_EQ(run({message(0x90, 50, 70, 3, 4)}, false), (std::vector<Sent>{{0, 3, 0xb0, 64, 127}, {4, 3, 0x90, 50, 70}}));
  EXPECT_FALSE(filter->chase_pending());
}

TEST_F(FilterTest, MutingResetsBendPressureAndPedalsOnlyWhereTheyWereSet) {
  (void)run({message(0xe2, 0, 100), message(0xd2, 50, 0, 2), message(0xb2, 66, 127), message(0xb2, 69, 127), message(0xb2, 7, 50)},
            false);
  // Volume, controller 7, is left alone, and pedal 64 is absent because it was never pressed. Bend
  // returns to its centre, low byte 0 and high byte 64. The chase has its own order: pedals, bend,
  // then pressure, though the bend came in first.
  EXPECT_EQ(run({}, true), (std::vector<Sent>{{0, 3, 0xb2, 66, 0}, {0, 3, 0xb2, 69, 0}, {0, 3, 0xe2, 0, 64}, {0, 2, 0xd2, 0, 0}}));
}

TEST_F(FilterTest, UnmuteResendsBendMovedDuringTheTakeoverButNothingNeverSeen) {
  (void)run({}, true);
  (void)run({message(0xe0, 0x05, 0x50)}, true);
  // The bend was withheld while muted, so the receiver first hears of it here.
  EXPECT_EQ(run({}, false), (std::vector<Sent>{{0, 3, 0xe0, 0x05, 0x50}}));
  (void)run({}, true);
  // Channel 5 never saw a bend: unmuting sends only what channel 0 needs.
  EXPECT_EQ(run({}, false), (std::vector<Sent>{{0, 3, 0xe0, 0x05, 0x50}}));
}

TEST_F(FilterTest, ResetAllControllersOnTheLiveInputIsReplayedOnUnmute) {
  (void)run({message(0xb0, 64, 127), message(0xe0, 0, 0)}, false);
  // The releases follow from what was sent on earlier, pedal 127 and bend 0. The reset itself is
  // withheld and changes only the live state.
  EXPECT_EQ(run({message(0xb0, 121, 0)}, true), (std::vector<Sent>{{0, 3, 0xb0, 64, 0}, {0, 3, 0xe0, 0, 64}}));
  // The synth was muted with pedal 0 and bend centre already; only 66 and 69 are new to it.
  EXPECT_EQ(run({}, false), (std::vector<Sent>{{0, 3, 0xb0, 66, 0}, {0, 3, 0xb0, 69, 0}}));
}

TEST_F(FilterTest, TwoNoteOnsAndOneNoteOffLeaveOneNoteToResend) {
  (void)run({}, true);
  (void)run({message(0x90, 64, 80), message(0x90, 64, 81), message(0x80, 64, 0)}, true);
  // Held notes are counted: two note-ons less one note-off leave one, resent with the latest
  // velocity, 81.
  EXPECT_EQ(run({}, false), (std::vector<Sent>{{0, 3, 0x90, 64, 81}}));
}

// A block has room for 256 events, chase and input together. With 300 notes to send and 6 input
// events, 250 chase events go first and 50 are left for the next block; with no input the split is
// 256 and 44.
TEST_F(FilterTest, AChaseThatDoesNotFitCarriesOnInTheNextBlock) {
  struct Case {
    bool muted_chase;
    uint32_t input_in_chase_block;
    size_t first_block;
  };
  for (const Case& row : {Case{true, 0, 256}, Case{false, 0, 256}, Case{false, 6, 250}}) {
    SCOPED_TRACE(row.muted_chase);
    filter = std::make_unique<LiveMidiFilter>();
    // 300 held notes over three channels.
    std::vector<BlockMidiEvent> notes;
    // Indexes 0 to 299 become keys 0 to 99 on each of three channels, so no note repeats.
    for (int index = 0; index < 300; ++index) notes.push_back(message(static_cast<uint8_t>(0x90 + index / 100), static_cast<uint8_t>(index % 100), 90));
    if (row.muted_chase) {
      for (size_t start = 0; start < notes.size(); start += 100) (void)run({notes.begin() + long(start), notes.begin() + long(start + 100)}, false);
    } else {
      (void)run({}, true);
      for (size_t start = 0; start < notes.size(); start += 100) (void)run({notes.begin() + long(start), notes.begin() + long(start + 100)}, true);
    }
    // The input is a controller on another channel, so it adds no note to the chase.
    std::vector<BlockMidiEvent> input(row.input_in_chase_block, message(0xb5, 1, 1, 3, 9));
    const std::vector<Sent> first = run(input, row.muted_chase);
    ASSERT_EQ(first.size(), row.first_block + (row.muted_chase ? 0 : row.input_in_chase_block));
    EXPECT_TRUE(filter->chase_pending());
    const uint8_t expected = row.muted_chase ? 0x80 : 0x90;
    for (size_t index = 0; index < row.first_block; ++index) EXPECT_EQ(first[index].status & 0xf0, expected);
    const std::vector<Sent> second = run({}, row.muted_chase);
    EXPECT_EQ(second.size(), 300 - row.first_block);
    EXPECT_FALSE(filter->chase_pending());
    // The chase goes by channel and then key, so it ends with key 99 on the third channel: 0x82
    // with velocity 0 when muting, 0x92 with 90 when unmuting.
    EXPECT_EQ(second.back(), (Sent{0, 3, static_cast<uint8_t>(expected + 2), 99, uint8_t(row.muted_chase ? 0 : 90)}));
  }
}

TEST_F(FilterTest, AllocatesNothingWhileChasingOrFiltering) {
  std::vector<BlockMidiEvent> notes;
  for (int index = 0; index < 200; ++index) notes.push_back(message(static_cast<uint8_t>(0x90 + index / 100), static_cast<uint8_t>(index % 100), 90));
  const BlockMidiEvent* events = notes.data();
  // Created after the vector is filled, to keep the test's own allocations out of the counts.
  test_support::RealtimeProbe probe;
  (void)filter->process(events, 200, false);
  // process may have moved the pointer, so it is set back to the test's notes before the next
  // call.
  events = notes.data();
  (void)filter->process(events, 200, true);
  events = notes.data();
  (void)filter->process(events, 0, false);
  (void)filter->process(events, 0, false);
  EXPECT_EQ(probe.counts(), test_support::RealtimeProbeCounts{});
}

TEST_F(FilterTest, ClearingForgetsBothStatesAndTheMute) {
  (void)run({message(0x90, 60, 100)}, false);
  (void)run({}, true);
  // At this point note 60 is held in the live state but released in the forwarded one, and the
  // filter is muted, so all three have something to forget.
  filter->clear();
  EXPECT_EQ(filter->live_state(), MidiStateTracker{});
  EXPECT_EQ(filter->forwarded_state(), MidiStateTracker{});
  // Not muted after clearing: a plain pass-through with no chase.
  EXPECT_EQ(run({message(0x90, 61, 1, 3, 2)}, false), (std::vector<Sent>{{2, 3, 0x90, 61, 1}}));
}

}  // namespace
}  // namespace brindlex::midi_station
