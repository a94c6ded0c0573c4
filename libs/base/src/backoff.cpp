#include "brindlex/base/backoff.hpp"

#include <algorithm>

namespace brindlex::base {

std::chrono::milliseconds Backoff::next_delay() noexcept {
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
  return delay_;
}

}  // namespace brindlex::base
