#pragma once
// The MIDI station engine as the block path calls it: the engine lives on the heap (it holds the
// whole capture list) and is made once, with the processor.

#include "brindlex/midi_station/midi_station_engine.hpp"
#include "brindlex/processor/block_transport.hpp"

#include <cstdint>
#include <memory>

namespace brindlex::processor {

class MidiStationEngine {
 public:
  MidiStationEngine() : engine_(std::make_unique<midi_station::MidiStationEngine>()) {}

  // real-time: a non-negative count of output events replaces the block's MIDI; negative keeps it.
  int processBlock(const BlockMidiEvent* live, int count, int blockLength, double sampleRate, double tempo, BlockMidiEvent* output,
                   bool transportRunning, uint32_t rangeAnswer) noexcept {
    if (count < 0) return -1;
    return engine_->processBlock(live, static_cast<uint32_t>(count), blockLength, sampleRate, tempo, output, transportRunning,
                                 rangeAnswer);
  }
  bool replayRunning() const noexcept { return engine_->replay_running(); }
  // real-time: the live and capture trackers see an event the engine did not get.
  void observeUnqueued(const uint8_t* data, int length, bool blockMidiGoesOn) noexcept {
    engine_->observe_unqueued(data, length, blockMidiGoesOn);
  }
  // real-time: the output meter is not built yet; nothing is measured.
  void measureOutput(const float* const*, int, int) noexcept {}

  midi_station::MidiStationEngine& engine() noexcept { return *engine_; }

 private:
  std::unique_ptr<midi_station::MidiStationEngine> engine_;
};

}  // namespace brindlex::processor
