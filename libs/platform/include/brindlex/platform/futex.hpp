#pragma once
// Waiting on, and waking, a 32-bit word that two processes share (in a shared mapping): the
// cheapest hand-over between a process and its child. Waking never blocks.

#include <cstdint>

#include "brindlex/base/error.hpp"
#include "brindlex/platform/poll.hpp"

namespace brindlex::platform {

enum class FutexOutcome : std::uint8_t { woken, changed, timed_out };

// Waits while `word` holds `expected`, at most `timeout`: woken (or a spurious return), changed
// (it did not hold `expected` to begin with) or timed_out.
base::Result<FutexOutcome, base::SystemError> futex_wait(const std::uint32_t& word, std::uint32_t expected,
                                                         Timeout timeout);
// Wakes up to `waiters` waiters of `word`; the number woken. // real-time
std::uint32_t futex_wake(const std::uint32_t& word, std::uint32_t waiters = 1) noexcept;

}  // namespace brindlex::platform
