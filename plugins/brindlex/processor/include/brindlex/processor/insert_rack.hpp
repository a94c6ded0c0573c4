#pragma once
// The rack of up to eight stereo inserts after the nested plugin, as the processor calls it. This
// build holds no inserts yet: the rack is always empty and adds no latency.

#include <juce_audio_processors/juce_audio_processors.h>

#include <cstdint>

namespace brindlex::processor {

class InsertRack {
 public:
  static constexpr uint32_t kIdentityOrder = 0x76543210;
  static constexpr int kDryDelayLimit = 262144;

  int insertCount() const noexcept { return 0; }
  uint32_t order() const noexcept { return order_; }
  // Samples by which the dry copy must be delayed to line up with the inserts' output.
  int dryDelaySamples() const noexcept { return 0; }
  int latencySum() const noexcept { return 0; }
  // real-time
  void delayDry(juce::AudioBuffer<float>&, juce::AudioBuffer<float>&, int, int) noexcept {}
  // real-time
  bool processInserts(juce::AudioBuffer<float>&, juce::AudioPlayHead*) noexcept { return true; }
  // real-time
  void resetActive() noexcept {}
  // real-time
  bool flushActive() noexcept { return true; }

 private:
  uint32_t order_ = kIdentityOrder;
};

}  // namespace brindlex::processor
