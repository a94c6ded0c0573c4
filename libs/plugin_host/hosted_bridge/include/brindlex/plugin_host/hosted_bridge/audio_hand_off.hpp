#pragma once
// The plugin side of a bridge restarted while its plugin processes, on its way to the audio thread,
// and the stale side it replaces on its way back: neither thread waits for the other, and the audio
// thread neither allocates nor frees.

#include <atomic>
#include <memory>

#include "brindlex/plugin_host/hosted_bridge/parameter_slots.hpp"

namespace brindlex::plugin_host::hosted_bridge {

class HostedAudioHandOff {
 public:
  using Side = std::unique_ptr<HostedParameterAudioBridge>;

  HostedAudioHandOff() = default;
  HostedAudioHandOff(const HostedAudioHandOff&) = delete;
  HostedAudioHandOff& operator=(const HostedAudioHandOff&) = delete;
  ~HostedAudioHandOff() {
    delete fresh_.exchange(nullptr);
    delete retired_.exchange(nullptr);
  }

  // Main thread: offers `fresh`, in place of an offer the audio thread has not taken yet.
  void offer(Side fresh) { delete fresh_.exchange(fresh.release(), std::memory_order_acq_rel); }

  // Audio thread: `current` becomes the offered side, once the last stale one was collected; true
  // when it did. // real-time
  bool adopt(Side& current) noexcept {
    if (retired_.load(std::memory_order_acquire) != nullptr) return false;
    HostedParameterAudioBridge* fresh = fresh_.exchange(nullptr, std::memory_order_acq_rel);
    if (fresh == nullptr) return false;
    retired_.store(current.release(), std::memory_order_release);
    current.reset(fresh);
    return true;
  }

  // Main thread: frees the stale side the audio thread gave back.
  void collect() { delete retired_.exchange(nullptr, std::memory_order_acq_rel); }

  // Main thread, once the audio thread has let go: the side that is current (an offer not taken
  // replaces `current`); nothing is left in the hand-off.
  Side settle(Side current) {
    collect();
    if (Side fresh{fresh_.exchange(nullptr, std::memory_order_acq_rel)}) return fresh;
    return current;
  }

 private:
  std::atomic<HostedParameterAudioBridge*> fresh_{nullptr};
  std::atomic<HostedParameterAudioBridge*> retired_{nullptr};
};

}  // namespace brindlex::plugin_host::hosted_bridge
