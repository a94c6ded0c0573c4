#pragma once
// The MIDI station engine as the block path calls it. This build has no station behaviour yet:
// it never replaces the block's MIDI and observes nothing.

#include "brindlex/processor/block_transport.hpp"

#include <cstdint>

namespace brindlex::processor {

class MidiStationEngine {
 public:
  // real-time: a non-negative count of output events replaces the block's MIDI; negative keeps it.
  int processBlock(const BlockMidiEvent*, int, int, double, double, BlockMidiEvent*, bool, uint32_t) noexcept {
    return -1;
  }
  bool replayRunning() const noexcept { return false; }
  // real-time: the live and capture trackers see an event the engine did not get.
  void observeUnqueued(const uint8_t*, int, bool) noexcept {}
  // real-time
  void measureOutput(const float* const*, int, int) noexcept {}
};

}  // namespace brindlex::processor
