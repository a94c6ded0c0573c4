#pragma once
// A manual clock that moves on by a fixed step at every look, for code whose pacing should see
// time pass between any two reads (as if each read took that long) without a test stepping it.

#include <chrono>

#include "brindlex/base/monotonic_clock.hpp"

namespace brindlex::test_support {

class SteppingClock final : public base::ManualClock {
 public:
  explicit SteppingClock(std::chrono::nanoseconds step) : step_(step) {}
  [[nodiscard]] base::MonotonicInstant now() const override {
    advance(step_);
    return base::ManualClock::now();
  }

 private:
  std::chrono::nanoseconds step_;
};

}  // namespace brindlex::test_support
