#pragma once
// A cheap monotonic clock for timing short sections on the audio thread, where reading the system's
// clock twice per block is a visible share of a short block. Ticks are counted by the processor
// where it has a constant-rate counter, else they are the monotonic clock's nanoseconds; a
// TickBudget converts a duration into ticks once, so the hot path only compares integers.

#include <chrono>
#include <cstdint>

namespace brindlex::platform {

// The current tick. // real-time
std::uint64_t tick_now() noexcept;

// True when ticks are the processor's own counter rather than the monotonic clock. The first call
// looks the machine up, so make it off the audio thread.
[[nodiscard]] bool ticks_count_processor_cycles() noexcept;

// The same ticks as tick_now, with the choice of counter made once when the reader is made (off the
// audio thread): a read is then the counter's own instruction, inline, which matters where a short
// block reads it twice.
class TickReader {
 public:
  TickReader() noexcept : processor_counter_(ticks_count_processor_cycles()) {}
  [[nodiscard]] std::uint64_t now() const noexcept {  // real-time
#if defined(__x86_64__)
    if (processor_counter_) {
      return __builtin_ia32_rdtsc();
    }
#endif
    return tick_now();
  }

 private:
  bool processor_counter_;
};

class TickRate {
 public:
  // Measures the tick rate against the steady clock; takes about `window` of busy time on the
  // calling thread (not the audio thread).
  static TickRate measure(std::chrono::microseconds window = std::chrono::microseconds(200));
  // Ticks in `nanoseconds`, rounded down. // real-time
  [[nodiscard]] std::uint64_t ticks_in(double nanoseconds) const noexcept {
    return static_cast<std::uint64_t>(nanoseconds * ticks_per_nanosecond_);
  }
  [[nodiscard]] double ticks_per_nanosecond() const noexcept { return ticks_per_nanosecond_; }

 private:
  explicit TickRate(double ticks_per_nanosecond) : ticks_per_nanosecond_(ticks_per_nanosecond) {}
  double ticks_per_nanosecond_;
};

}  // namespace brindlex::platform
