#pragma once
// Lets the message thread take away what the audio thread uses without the audio thread locking:
// a signed in-flight counter whose sign bit retires the audio path.

#include <juce_core/juce_core.h>

#include <atomic>
#include <cstdint>
#include <limits>
#include <thread>

namespace brindlex::processor {

class ProcessGate {
 public:
  // real-time: false when retired; otherwise the caller must leave().
  bool tryEnter() noexcept {
    if (inFlight.fetch_add(1, std::memory_order_acq_rel) < 0) {
      inFlight.fetch_sub(1, std::memory_order_acq_rel);
      return false;
    }
    return true;
  }
  // real-time
  void leave() noexcept { inFlight.fetch_sub(1, std::memory_order_acq_rel); }

  // Message thread, with the processor's callback lock held. The first suspension retires the
  // path and waits for the callers inside to leave; nested ones only deepen.
  void suspend() noexcept {
    if (depth++ != 0) return;
    inFlight.fetch_or(kRetired, std::memory_order_acq_rel);
    while ((inFlight.load(std::memory_order_acquire) & ~kRetired) != 0) std::this_thread::yield();
  }
  void resume() noexcept {
    if (depth <= 0) return;
    if (--depth == 0) inFlight.fetch_and(~kRetired, std::memory_order_acq_rel);
  }
  bool isRetired() const noexcept { return inFlight.load(std::memory_order_acquire) < 0; }
  int64_t callersInside() const noexcept { return inFlight.load(std::memory_order_acquire) & ~kRetired; }

 private:
  static constexpr int64_t kRetired = std::numeric_limits<int64_t>::min();
  std::atomic<int64_t> inFlight{0};
  int32_t depth = 0;
};

// Audio-side entry for one scope.
class GateEntry {
 public:
  explicit GateEntry(ProcessGate& gate) noexcept : gate_(gate), entered_(gate.tryEnter()) {}
  ~GateEntry() {
    if (entered_) gate_.leave();
  }
  GateEntry(const GateEntry&) = delete;
  GateEntry& operator=(const GateEntry&) = delete;
  bool entered() const noexcept { return entered_; }

 private:
  ProcessGate& gate_;
  bool entered_;
};

// Message-thread scope that keeps the audio thread out: takes the callback lock and suspends the
// gate, and undoes both on every path out, so that a suspension can neither leak nor be resumed
// twice.
class AudioStopped {
 public:
  AudioStopped(const juce::CriticalSection& callbackLock, ProcessGate& gate) : lock_(callbackLock), gate_(gate) { gate_.suspend(); }
  ~AudioStopped() { gate_.resume(); }
  AudioStopped(const AudioStopped&) = delete;
  AudioStopped& operator=(const AudioStopped&) = delete;

 private:
  const juce::ScopedLock lock_;
  ProcessGate& gate_;
};

}  // namespace brindlex::processor
