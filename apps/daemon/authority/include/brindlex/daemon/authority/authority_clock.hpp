#pragma once
// The authority runtime reads the one monotonic clock (base::MonotonicClock) for its deadlines,
// pacing and retries; tests give it a manual clock so that timers are checked in exact milliseconds.

#include <chrono>

#include "brindlex/base/monotonic_clock.hpp"

namespace brindlex::daemon {

// How long a forwarded command waits for its plugin's echo before it settles as unavailable and
// its parameter takes commands again (a plugin that drops an echo must not keep it busy for good).
inline constexpr std::chrono::milliseconds kDefaultCommandEchoTimeout{5000};

}  // namespace brindlex::daemon
