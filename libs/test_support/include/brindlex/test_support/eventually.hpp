#pragma once
// Waits for a condition that another thread or process brings about. The limit is a net for what
// never happens, never a pause a test relies on; keep it generous, since a loaded machine is slow
// and a tight limit is where load-sensitive failures come from. A test of timed behaviour
// advances a base::ManualClock instead.

#include <chrono>

#include "brindlex/base/monotonic_clock.hpp"

namespace brindlex::test_support {

inline constexpr std::chrono::milliseconds kEventuallyLimit{20000};

// True once `done` answers true; false when the limit passed first. `done` is looked at once more
// at the limit and never again after it answered true, so it may take what it finds. Between
// looks the thread waits `step`: microseconds where the other side answers within them, none
// where each look waits by itself (a read with a time-out).
template <class Condition>
[[nodiscard]] bool eventually(Condition&& done, std::chrono::milliseconds limit = kEventuallyLimit,
                              std::chrono::microseconds step = std::chrono::milliseconds(1)) {
  const auto clock = base::steady_clock();
  const base::MonotonicInstant deadline = clock->now() + limit;
  for (;;) {
    if (done()) return true;
    if (clock->now() >= deadline) return false;
    clock->sleep_for(step);
  }
}

}  // namespace brindlex::test_support
