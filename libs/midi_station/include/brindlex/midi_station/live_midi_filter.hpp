#pragma once
// Stands between the live MIDI of a block and the synth while a composed pattern may take the synth
// over: muting sends the synth note-offs and pedal/bend resets, unmuting brings it back to what
// the player holds. A chase that does not fit in one block carries on in the next.

#include "brindlex/c_abi/block_records.h"
#include "brindlex/midi_station/midi_state_tracker.hpp"

#include <array>
#include <cstdint>

namespace brindlex::midi_station {

class LiveMidiFilter {
 public:
  // real-time: `events` names the input on entry and the resulting list on return (either the
  // unchanged input or this filter's output list); the result is that list's length.
  uint32_t process(const BlockMidiEvent*& events, uint32_t count, bool muted) noexcept;
  // real-time
  void clear() noexcept;

  [[nodiscard]] const MidiStateTracker& live_state() const noexcept { return live_; }
  [[nodiscard]] const MidiStateTracker& forwarded_state() const noexcept { return forwarded_; }
  [[nodiscard]] bool chase_pending() const noexcept { return chase_pending_ != 0; }
  // The live tracker, for blocks whose MIDI bypasses the filter.
  MidiStateTracker& live_state() noexcept { return live_; }

 private:
  // real-time: false when the output is full.
  bool emit(uint32_t& used, uint32_t capacity, uint8_t status, uint8_t data1, uint8_t data2, int32_t length) noexcept;
  // real-time: false when it ran out of room.
  bool chase(uint32_t& used, uint32_t capacity, bool muted) noexcept;

  MidiStateTracker live_;
  MidiStateTracker forwarded_;
  uint8_t muted_ = 0;
  uint8_t chase_pending_ = 0;
  std::array<BlockMidiEvent, kBlockMidiEventCapacity> output_{};
};

}  // namespace brindlex::midi_station
