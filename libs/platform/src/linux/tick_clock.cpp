#include "brindlex/platform/tick_clock.hpp"

#include <time.h>

#include <fstream>
#include <string>

#if defined(__x86_64__)
#include <x86intrin.h>
#endif

namespace brindlex::platform {
namespace {

std::uint64_t monotonic_nanoseconds() noexcept {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::uint64_t>(now.tv_sec) * 1000000000U + static_cast<std::uint64_t>(now.tv_nsec);
}

#if defined(__x86_64__)
// The time-stamp counter counts at one rate on every core, through sleep states, only when the
// kernel says so; otherwise the monotonic clock serves.
bool counter_is_constant() {
  std::ifstream cpuinfo("/proc/cpuinfo");
  std::string line;
  while (std::getline(cpuinfo, line)) {
    if (line.rfind("flags", 0) == 0) {
      return line.find(" constant_tsc") != std::string::npos && line.find(" nonstop_tsc") != std::string::npos;
    }
  }
  return false;
}
#endif

}  // namespace

bool ticks_count_processor_cycles() noexcept {
#if defined(__x86_64__)
  // A property of the machine, read on the first call (TickRate::measure and TickReader make it,
  // off the audio thread).
  static const bool constant = counter_is_constant();
  return constant;
#else
  return false;
#endif
}

std::uint64_t tick_now() noexcept {
#if defined(__x86_64__)
  if (ticks_count_processor_cycles()) return __rdtsc();
#endif
  return monotonic_nanoseconds();
}

TickRate TickRate::measure(std::chrono::microseconds window) {
  // The first reading learns which counter serves, which takes longer than the window.
  (void)tick_now();
  const auto started = std::chrono::steady_clock::now();
  const std::uint64_t first = tick_now();
  auto now = started;
  while (now - started < window) now = std::chrono::steady_clock::now();
  const std::uint64_t last = tick_now();
  const double elapsed = std::chrono::duration<double, std::nano>(now - started).count();
  return TickRate(elapsed > 0.0 && last > first ? static_cast<double>(last - first) / elapsed : 1.0);
}

}  // namespace brindlex::platform
