#pragma once
// What stops the daemon: a termination signal, the end of the supervisor's standard input, or
// --shutdown-after-ready; the single-slot channel that carries the first reason to the main thread;
// and the watchdog that forces the process out when an orderly stop overruns its budget.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "brindlex/base/error.hpp"
#include "brindlex/daemon/logging/failure.hpp"
#include "brindlex/daemon/logging/logging.hpp"
#include "brindlex/platform/poll.hpp"
#include "brindlex/platform/signals.hpp"

namespace brindlex::daemon {

inline constexpr std::chrono::milliseconds kShutdownBudget{5000};

enum class ShutdownReason : std::uint8_t { diagnostic_after_ready, os_signal, stdin_eof, listener_failed };

// "diagnostic_after_ready", "os_signal", "stdin_eof" or "listener_failed".
std::string_view shutdown_reason_text(ShutdownReason reason);

// Room for one reason: the first one sent wins, later ones are dropped; senders never wait.
class ShutdownChannel {
 public:
  void send(ShutdownReason reason);
  // Waits for the reason without a time limit.
  ShutdownReason receive();
  // The waiting reason, if any, without waiting.
  std::optional<ShutdownReason> try_receive();

 private:
  std::mutex guard_;
  std::condition_variable arrived_;
  std::optional<ShutdownReason> slot_;
};

// Ctrl+C, termination and hang-up send os_signal. Call before any other thread of the daemon
// starts, so that every thread has these signals blocked.
base::Result<platform::TerminationSignalWaiter, DaemonFailure> install_daemon_termination_handler(
    std::shared_ptr<ShutdownChannel> channel);

// Starts the detached "brindlex-stdin-shutdown" thread, which reads and discards standard input
// and sends stdin_eof at its end or at a read error.
base::Result<void, DaemonFailure> start_stdin_shutdown_monitor(std::shared_ptr<ShutdownChannel> channel);

// What stands the shutdown watchdog down: completing ends its wait at once.
class ShutdownCompletion {
 public:
  ShutdownCompletion();
  void complete() noexcept;
  [[nodiscard]] bool completed() const noexcept { return completed_.load(); }
  // True once completed; else after `budget`, false.
  [[nodiscard]] bool wait(std::chrono::milliseconds budget) const noexcept;

 private:
  std::atomic<bool> completed_{false};
  std::optional<platform::WakeEvent> wake_;
};

// Starts the detached "brindlex-shutdown-watchdog" thread. Unless the returned completion is
// completed within `budget`, it writes the budget message to standard error and ends the process
// with status 13. A thread that cannot start is logged as shutdown_watchdog_unavailable; the
// completion is still returned.
std::shared_ptr<ShutdownCompletion> start_shutdown_watchdog(const Logger& logger,
                                                            std::chrono::milliseconds budget = kShutdownBudget);

// "Brindlex daemon exceeded its 5000 ms shutdown budget; forcing process exit. ..."
std::string shutdown_budget_message(std::chrono::milliseconds budget);

}  // namespace brindlex::daemon
