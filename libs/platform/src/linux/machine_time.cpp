/*
 * Reads a clock that setting the date does not move, in whole milliseconds.
 */
#include "brindlex/platform/machine_time.hpp"

#include <time.h>

namespace brindlex::platform {

std::int64_t machine_milliseconds() noexcept {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

}  // namespace brindlex::platform
