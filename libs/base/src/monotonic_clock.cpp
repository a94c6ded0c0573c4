#include "brindlex/base/monotonic_clock.hpp"

#include <thread>

namespace brindlex::base {

void SteadyClock::sleep_for(std::chrono::nanoseconds duration) const { std::this_thread::sleep_for(duration); }

std::shared_ptr<const MonotonicClock> steady_clock() {
  static const auto shared = std::make_shared<const SteadyClock>();
  return shared;
}

}  // namespace brindlex::base
