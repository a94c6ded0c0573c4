#include "brindlex/base/backoff.hpp"

#include <algorithm>

namespace brindlex::base {

MonotonicInstant Backoff::fail() noexcept {
  const std::chrono::milliseconds ceiling = std::max(policy_.ceiling, policy_.first_delay);
  if (failures_ == 0) {
    delay_ = policy_.first_delay;
  } else if (policy_.factor > 1 && delay_ < ceiling) {
    // Multiplying only below the ceiling keeps a long run of failures from overflowing.
    const auto headroom = ceiling.count() / policy_.factor;
    delay_ = delay_.count() > headroom ? ceiling : std::min(ceiling, delay_ * policy_.factor);
  }
  delay_ = std::min(delay_, ceiling);
  ++failures_;
  const MonotonicInstant now = clock_->now();
  // An instant past the clock's range is as good as never: the latest it can hold.
  due_ = delay_ >= std::chrono::duration_cast<std::chrono::milliseconds>(MonotonicInstant::max() - now)
             ? MonotonicInstant::max()
             : now + delay_;
  return due_;
}

}  // namespace brindlex::base
