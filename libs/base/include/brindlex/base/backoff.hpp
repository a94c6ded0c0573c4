#pragma once
// The one retry policy. A retrying client states its numbers as a `BackoffPolicy` (the first
// delay, the factor each further failure in a row multiplies it by, and the ceiling) and asks a
// `Backoff` for the delay before its next attempt. A fixed pause is the policy with factor 1.

#include <chrono>
#include <cstdint>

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
  explicit constexpr Backoff(BackoffPolicy policy) noexcept : policy_(policy) {}

  // Counts one more failure in a row and answers the pause before the next attempt: the first
  // delay after the first failure, then each time `factor` times the last, at most the ceiling.
  [[nodiscard]] std::chrono::milliseconds next_delay() noexcept;
  // The pause next_delay would answer, without counting a failure; zero before the first failure.
  [[nodiscard]] std::chrono::milliseconds current_delay() const noexcept { return delay_; }
  // A success: the next failure waits the first delay again.
  void reset() noexcept {
    failures_ = 0;
    delay_ = std::chrono::milliseconds(0);
  }
  [[nodiscard]] std::uint64_t failures() const noexcept { return failures_; }
  [[nodiscard]] const BackoffPolicy& policy() const noexcept { return policy_; }

 private:
  BackoffPolicy policy_;
  std::uint64_t failures_ = 0;
  std::chrono::milliseconds delay_{0};
};

}  // namespace brindlex::base
