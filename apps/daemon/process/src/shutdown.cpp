/*
 * Carries a shutdown from its first reason to the end of cleanup. The signal handler and the stdin
 * monitor send into a shared ShutdownChannel, where the first reason stands and a receiver blocks
 * for it. The watchdog bounds the cleanup: it waits on a ShutdownCompletion and exits the process
 * unless complete() is called within the budget. The threads share ownership of the channel or
 * completion they use, so it outlives the function that started them.
 */
#include "brindlex/daemon/process/shutdown.hpp"

#include <array>
#include <cstring>
#include <thread>

#include "brindlex/platform/process.hpp"
#include "brindlex/platform/thread_name.hpp"

namespace brindlex::daemon {
namespace {

// The operating system's own words for why a thread did not start.
std::string os_text(const base::SystemError& error) { return std::strerror(error.code); }

}  // namespace

std::string_view shutdown_reason_text(ShutdownReason reason) {
  switch (reason) {
    case ShutdownReason::diagnostic_after_ready:
      return "diagnostic_after_ready";
    case ShutdownReason::os_signal:
      return "os_signal";
    case ShutdownReason::stdin_eof:
      return "stdin_eof";
    case ShutdownReason::listener_failed:
      return "listener_failed";
  }
  return "os_signal";
}

void ShutdownChannel::send(ShutdownReason reason) {
  {
    std::lock_guard lock(guard_);
    // The first reason wins: after os_signal, a later stdin_eof is dropped.
    if (slot_) {
      return;
    }
    slot_ = reason;
  }
  // Notified after the lock is released, so a woken receiver need not wait for it. The slot is not
  // emptied, so every waiter can return.
  arrived_.notify_all();
}

ShutdownReason ShutdownChannel::receive() {
  std::unique_lock lock(guard_);
  // The predicate covers a reason sent before this call as well as spurious wake-ups.
  arrived_.wait(lock, [this] { return slot_.has_value(); });
  return *slot_;
}

std::optional<ShutdownReason> ShutdownChannel::try_receive() {
  std::lock_guard lock(guard_);
  return slot_;
}

base::Result<platform::TerminationSignalWaiter, DaemonFailure> install_daemon_termination_handler(
    std::shared_ptr<ShutdownChannel> channel) {
  auto waiter = platform::TerminationSignalWaiter::start(
      "brindlex-signals", [channel](platform::TerminationSignal) { channel->send(ShutdownReason::os_signal); });
  if (!waiter) {
    return std::unexpected(
        DaemonFailure{"could not install Ctrl+C/termination handler: " + waiter.error().text(), kExitRuntimeFailure});
  }
  return std::move(*waiter);
}

base::Result<void, DaemonFailure> start_stdin_shutdown_monitor(std::shared_ptr<ShutdownChannel> channel) {
  auto thread = platform::start_named_thread("brindlex-stdin-shutdown", [channel] {
    std::array<char, 256> buffer{};
    for (;;) {
      const auto count = platform::read_standard_input(buffer);
      // What is read is discarded. A failed read counts as end of input, which also keeps the loop
      // from spinning on an error.
      if (!count || *count == 0) {
        channel->send(ShutdownReason::stdin_eof);
        return;
      }
    }
  });
  if (!thread) {
    return std::unexpected(
        DaemonFailure{"could not start stdin shutdown monitor: " + os_text(thread.error()), kExitRuntimeFailure});
  }
  // Detached because the read may block for as long as stdin stays open, and joining would wait
  // for it.
  thread->detach();
  return {};
}

std::string shutdown_budget_message(std::chrono::milliseconds budget) {
  return "Brindlex daemon exceeded its " + std::to_string(budget.count()) +
         " ms shutdown budget; forcing process exit. The OS will release the listener and singleton lock.\n";
}

ShutdownCompletion::ShutdownCompletion() {
  if (auto made = platform::WakeEvent::make()) wake_.emplace(std::move(*made));
}

void ShutdownCompletion::complete() noexcept {
  // Stored before the signal, so that a waiter woken by it finds the flag set.
  completed_.store(true);
  if (wake_) wake_->signal();
}

bool ShutdownCompletion::wait(std::chrono::milliseconds budget) const noexcept {
  (void)platform::wait_for_wake(wake_, budget);
  // The flag decides, not how the wait ended: a completion that lands just as the budget runs out
  // still counts.
  return completed();
}

std::shared_ptr<ShutdownCompletion> start_shutdown_watchdog(const Logger& logger, std::chrono::milliseconds budget) {
  auto completed = std::make_shared<ShutdownCompletion>();
  auto thread = platform::start_named_thread("brindlex-shutdown-watchdog", [completed, budget] {
    if (!completed->wait(budget)) {
      platform::write_standard_error(shutdown_budget_message(budget));
      platform::exit_immediately(kExitRuntimeFailure);
    }
  });
  if (!thread) {
    logger.warn(kDaemonTarget, "graceful cleanup will continue without a watchdog",
                {{"event", "shutdown_watchdog_unavailable"}, {"error", os_text(thread.error())}});
    // Returned without a watchdog too, so the caller can call complete() either way.
    return completed;
  }
  thread->detach();
  return completed;
}

}  // namespace brindlex::daemon
