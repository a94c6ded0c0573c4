#pragma once
// The one retry policy. A retrying client states its numbers as a `BackoffPolicy` (the first
// delay, the factor each further failure in a row multiplies it by, and the ceiling) and asks a
// `Backoff` when its next attempt is due, read on the clock it was given (a test's ManualClock
// steps it). A fixed pause is the policy with factor 1.

#include <chrono>
#include <cstdint>
#include <memory>

#include "brindlex/base/monotonic_clock.hpp"

namespace brindlex::base {

struct BackoffPolicy {
  std::chrono::milliseconds first_delay{0};
  std::uint32_t factor = 1;
  std::chrono::milliseconds ceiling{0};  // below first_delay: first_delay is the ceiling

  // The same pause after every failure.
  [[nodiscard]] static constexpr BackoffPolicy fixed(std::chrono::milliseconds delay) { return {delay, 1, delay}; }
  // Doubling from `first_delay` up to `ceiling`.
  [[nodiscard]] static constexpr BackoffPolicy doubling(std::chrono::milliseconds first_delay,
                                                        std::chrono::milliseconds ceiling) {
    return {first_delay, 2, ceiling};
  }
};

class Backoff {
 public:
  Backoff(BackoffPolicy policy, std::shared_ptr<const MonotonicClock> clock) noexcept
      : policy_(policy), clock_(std::move(clock)), due_(clock_->now()) {}

  // Counts one more failure in a row and answers when the next attempt is due: the clock's now
  // plus the first delay after the first failure, then each time `factor` times the last, at most
  // the ceiling.
  MonotonicInstant fail() noexcept;
  // When the next attempt is due: where the last failure put it; before any failure, at once.
  [[nodiscard]] MonotonicInstant due() const noexcept { return due_; }
  [[nodiscard]] bool is_due() const noexcept { return clock_->now() >= due_; }
  // The pause the last failure chose; zero before the first failure.
  [[nodiscard]] std::chrono::milliseconds current_delay() const noexcept { return delay_; }
  // A success: the next attempt is due at once, and the next failure waits the first delay again.
  void reset() noexcept {
    failures_ = 0;
    delay_ = std::chrono::milliseconds(0);
    due_ = clock_->now();
  }
  [[nodiscard]] std::uint64_t failures() const noexcept { return failures_; }
  [[nodiscard]] const BackoffPolicy& policy() const noexcept { return policy_; }
  [[nodiscard]] const MonotonicClock& clock() const noexcept { return *clock_; }

 private:
  BackoffPolicy policy_;
  std::shared_ptr<const MonotonicClock> clock_;
  std::uint64_t failures_ = 0;
  std::chrono::milliseconds delay_{0};
  MonotonicInstant due_;
};

}  // namespace brindlex::base
