/*
 * Lets processes sleep on a shared 32-bit word and wake each other. futex_wait sleeps only if the
 * word still holds the expected value, which closes the gap between the caller's check and its
 * sleep.
 */
#include "brindlex/platform/futex.hpp"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

namespace brindlex::platform {

// Shared (not FUTEX_PRIVATE_FLAG) waits and wakes: the word lives in memory another process maps.
base::Result<FutexOutcome, base::SystemError> futex_wait(const std::uint32_t& word, std::uint32_t expected,
                                                         Timeout timeout) {
  timespec limit{};
  if (timeout) {
    limit.tv_sec = static_cast<time_t>(timeout->count() / 1000);
    // The count is in milliseconds: 1500 gives 1 second and 500,000,000 nanoseconds.
    limit.tv_nsec = static_cast<long>((timeout->count() % 1000) * 1'000'000);
  }
  const long result = ::syscall(SYS_futex, &word, FUTEX_WAIT, expected, timeout ? &limit : nullptr, nullptr, 0);
  if (result == 0) return FutexOutcome::woken;
  if (errno == EAGAIN) return FutexOutcome::changed;
  // A signal counts as a wake, so callers must check the word again after each return.
  if (errno == EINTR) return FutexOutcome::woken;
  if (errno == ETIMEDOUT) return FutexOutcome::timed_out;
  return std::unexpected(base::SystemError{"futex wait", errno});
}

std::uint32_t futex_wake(const std::uint32_t& word, std::uint32_t waiters) noexcept {
  // The kernel takes the count as a signed int, so larger values are capped.
  const long woken = ::syscall(SYS_futex, &word, FUTEX_WAKE, waiters > INT_MAX ? INT_MAX : waiters, nullptr, nullptr, 0);
  return woken > 0 ? static_cast<std::uint32_t>(woken) : 0;
}

}  // namespace brindlex::platform
