#pragma once
// One MIDI message of a block as the audio thread passes it around: fixed size, no heap.

#include <cstdint>

namespace brindlex::midi_station {

struct BlockMidiEvent {
  int32_t offset;  // sample offset within the block
  int32_t length;  // 1 to 3
  uint8_t data[3];
  uint8_t zero;
};
static_assert(sizeof(BlockMidiEvent) == 12);

// The most events one block carries in or out.
inline constexpr int kBlockMidiEventCapacity = 256;

}  // namespace brindlex::midi_station
