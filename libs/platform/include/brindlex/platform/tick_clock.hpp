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
