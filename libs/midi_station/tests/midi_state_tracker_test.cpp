/*
 * Feeds short MIDI sequences to a tracker that starts empty and checks the state left on its
 * channels. `after` applies the events in order and returns the tracker by value, so a test sees
 * only the final state. The low four bits of a status byte pick the channel, counted from 0.
 */
#include "brindlex/midi_station/midi_state_tracker.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace brindlex::midi_station {
namespace {

BlockMidiEvent message(uint8_t status, uint8_t data1, uint8_t data2 = 0, int32_t length = 3) {
  return BlockMidiEvent{0, length, {status, data1, data2}, 0};
}

MidiStateTracker after(const std::vector<BlockMidiEvent>& events) {
  MidiStateTracker tracker;
  for (const BlockMidiEvent& event : events) tracker.apply(event);
  return tracker;
}

// Two strikes and one release leave 2 - 1 = 1 held, and the release leaves the velocity at 90,
// that of the later strike.
TEST(MidiStateTracker, CountsNotesAndKeepsTheLastVelocity) {
  const MidiStateTracker tracker = after({message(0x91, 60, 100), message(0x91, 60, 90), message(0x81, 60, 0)});
  EXPECT_EQ(tracker.channels[1].notes[60], (TrackedNote{1, 90}));
  // A note-on of velocity 0 is a note-off; a note-off for a note not held stays at 0.
  const MidiStateTracker released = after({message(0x90, 61, 80), message(0x90, 61, 0), message(0x80, 61, 0)});
  EXPECT_EQ(released.channels[0].notes[61].held, 0);
}

// The count must stick at its top value: 65540 strikes in a wrapping 16-bit count would leave 4.
TEST(MidiStateTracker, HeldCountStopsAt65535) {
  MidiStateTracker tracker;
  for (int index = 0; index < 65540; ++index) tracker.apply(message(0x90, 1, 1));
  EXPECT_EQ(tracker.channels[0].notes[1].held, 65535);
}

// The added one lets 0 mean that no value has arrived. Pitch bend joins two 7-bit halves: 127 +
// 127 * 128 = 16383, stored as 16384. The byte 0xff loses its top bit, gives 127 and is stored as
// 128.
TEST(MidiStateTracker, StoresValuePlusOneAndMasksDataBytes) {
  const MidiStateTracker tracker = after({message(0xb2, 64, 127), message(0xe2, 0x7f, 0x7f), message(0xd2, 0, 0, 2),
                                          message(0xb2, 7, 0xff)});
  const TrackedChannel& channel = tracker.channels[2];
  EXPECT_EQ(channel.controllers[64], 128);
  EXPECT_EQ(channel.pitch_bend, 16384);
  EXPECT_EQ(channel.pressure, 1);
  EXPECT_EQ(channel.controllers[7], 128);
}

TEST(MidiStateTracker, IgnoresShortEventsAndMessagesItDoesNotTrack) {
  const MidiStateTracker tracker = after({message(0x90, 60, 0, 2), message(0xb0, 64, 0, 2), message(0xa0, 60, 10),
                                          message(0xc0, 5, 0, 2), message(0xb0, 122, 10), message(0xf8, 0, 0, 1)});
  EXPECT_EQ(tracker, MidiStateTracker{});
}

TEST(MidiStateTracker, AllNotesOffAndResetControllers) {
  struct Case {
    uint8_t controller;
    bool clears_notes;
  };
  for (const Case& row : {Case{120, true}, Case{123, true}, Case{121, false}}) {
    SCOPED_TRACE(static_cast<int>(row.controller));
    MidiStateTracker tracker = after({message(0x93, 60, 100), message(0xb3, 7, 90), message(0xb3, 64, 127),
                                      message(0xe3, 0, 10), message(0xd3, 40, 0, 2), message(0xb3, row.controller, 0)});
    const TrackedChannel& channel = tracker.channels[3];
    EXPECT_EQ(channel.notes[60].held, row.clears_notes ? 0 : 1);
    if (row.controller == 121) {
      EXPECT_EQ(channel.controllers[7], 0);
      // A pedal reset to 0 is stored as 1, even 66 and 69, which were not sent here, while
      // controller 7 goes back to the unset 0.
      EXPECT_EQ(channel.controllers[64], 1);
      EXPECT_EQ(channel.controllers[66], 1);
      EXPECT_EQ(channel.controllers[69], 1);
      EXPECT_EQ(channel.pitch_bend, kPitchBendCentre + 1);
      EXPECT_EQ(channel.pressure, 0);
    } else {
      EXPECT_EQ(channel.controllers[7], 91);
      EXPECT_EQ(channel.pressure, 41);
    }
    EXPECT_EQ(tracker.channels[4], TrackedChannel{});
  }
}

}  // namespace
}  // namespace brindlex::midi_station
