/*
 * Turns termination signals into callbacks on an ordinary thread and keeps writes to closed
 * connections from ending the process. The waiter blocks SIGINT, SIGTERM and SIGHUP, then starts a
 * thread that collects them with sigwait, so the callback is free of the limits on signal
 * handlers. Callback and stop flag live in a State that the waiter shares with its thread. New
 * threads inherit the mask, but those started earlier keep their own and could still take such a
 * signal with its default action, so start belongs before them.
 */
#include "brindlex/platform/signals.hpp"

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <memory>

#include "brindlex/platform/thread_name.hpp"

namespace brindlex::platform {
namespace {

sigset_t termination_set() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

TerminationSignal from_number(int number) {
  switch (number) {
    case SIGINT:
      return TerminationSignal::interrupt;
    case SIGHUP:
      return TerminationSignal::hang_up;
    default:
      return TerminationSignal::terminate;
  }
}

}  // namespace

// This holds for the whole process: a write to a broken pipe then fails with EPIPE instead of
// raising the signal.
base::Result<void, base::SystemError> ignore_broken_pipe_signal() {
  struct sigaction action {};
  action.sa_handler = SIG_IGN;
  sigemptyset(&action.sa_mask);
  if (sigaction(SIGPIPE, &action, nullptr) != 0) {
    return std::unexpected(base::SystemError{"ignore SIGPIPE", errno});
  }
  return {};
}

// A write raises SIGPIPE in the writing thread, so blocking it there is enough. pthread_sigmask
// returns its error code and leaves errno alone.
base::Result<void, base::SystemError> block_broken_pipe_signal_in_thread() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  if (const int code = pthread_sigmask(SIG_BLOCK, &set, nullptr); code != 0) {
    return std::unexpected(base::SystemError{"block SIGPIPE", code});
  }
  return {};
}

base::Result<void, base::SystemError> block_termination_signals_in_thread() {
  const sigset_t set = termination_set();
  if (const int code = pthread_sigmask(SIG_BLOCK, &set, nullptr); code != 0) {
    return std::unexpected(base::SystemError{"block termination signals", code});
  }
  return {};
}

struct TerminationSignalWaiter::State {
  Callback on_signal;
  std::atomic<bool> stopping{false};
};

TerminationSignalWaiter::TerminationSignalWaiter(std::shared_ptr<State> state, std::jthread thread)
    : state_(std::move(state)), thread_(std::move(thread)) {}

base::Result<TerminationSignalWaiter, base::SystemError> TerminationSignalWaiter::start(std::string thread_name,
                                                                                      Callback on_signal) {
  // sigwait needs the signals blocked, and the new thread inherits this mask. The caller's mask
  // stays changed even if the thread cannot be started.
  if (auto blocked = block_termination_signals_in_thread(); !blocked) {
    return std::unexpected(blocked.error());
  }
  const sigset_t set = termination_set();
  auto state = std::make_shared<State>();
  state->on_signal = std::move(on_signal);
  // The lambda holds its own reference to the state, so a detached thread can outlive the waiter.
  auto thread = start_named_thread(std::move(thread_name), [state, set] {
    for (;;) {
      int number = 0;
      if (sigwait(&set, &number) != 0) {
        continue;
      }
      // Tested before the callback, so that the SIGTERM sent by stop() is not reported as a real
      // one.
      if (state->stopping.load()) {
        return;
      }
      state->on_signal(from_number(number));
    }
  });
  if (!thread) {
    return std::unexpected(thread.error());
  }
  return TerminationSignalWaiter(std::move(state), std::move(*thread));
}

TerminationSignalWaiter& TerminationSignalWaiter::operator=(TerminationSignalWaiter&& other) noexcept {
  if (this != &other) {
    stop();
    state_ = std::move(other.state_);
    thread_ = std::move(other.thread_);
  }
  return *this;
}

TerminationSignalWaiter::~TerminationSignalWaiter() { stop(); }

void TerminationSignalWaiter::detach() {
  if (thread_.joinable()) {
    thread_.detach();
  }
}

// Does nothing after a move or detach(). Otherwise it returns only when the thread has ended,
// including a callback still running.
void TerminationSignalWaiter::stop() {
  if (!state_ || !thread_.joinable()) {
    return;
  }
  // The flag must be set before the signal goes out: otherwise the thread could read false, report
  // the SIGTERM and wait again, and join would hang.
  state_->stopping.store(true);
  // The thread waits in sigwait: wake it with a signal aimed at it alone.
  pthread_kill(thread_.native_handle(), SIGTERM);
  thread_.join();
}

}  // namespace brindlex::platform
