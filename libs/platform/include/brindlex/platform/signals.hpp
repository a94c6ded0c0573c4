#pragma once
// Signals: a broken pipe never kills one of our processes, and the termination requests of a
// terminal or a supervisor (Ctrl+C, termination, hang-up) reach a callback on a thread of our own
// instead of interrupting whatever thread happens to run.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "brindlex/base/error.hpp"

namespace brindlex::platform {

// Writing to a closed pipe or socket then fails with an error instead of ending the process.
// Every program of ours calls this first.
base::Result<void, base::SystemError> ignore_broken_pipe_signal();

// For code in a process that is not ours to set up (a plugin in a host): blocks the broken-pipe
// signal in the calling thread only, so that its writes to a closed pipe fail with an error. The
// signal stays pending on that thread, never delivered while it stays blocked there.
base::Result<void, base::SystemError> block_broken_pipe_signal_in_thread();

// Blocks the termination signals (Ctrl+C, termination, hang-up) in the calling thread only: a thread
// started before a TerminationSignalWaiter calls this first, so that those signals never reach it
// and take their default action there, and the waiter gets them instead.
base::Result<void, base::SystemError> block_termination_signals_in_thread();

enum class TerminationSignal : std::uint8_t {
  interrupt,  // Ctrl+C
  terminate,  // a polite request to stop
  hang_up,    // the terminal went away
};

// Waits for termination signals on a named thread and calls `on_signal` there, once per signal.
// start() blocks these signals in the calling thread, and so in every thread started from it
// afterwards: call it before starting other threads, or a signal may reach a thread that still
// takes the default action. Destroying the waiter stops its thread; the signals stay blocked.
class TerminationSignalWaiter {
 public:
  using Callback = std::function<void(TerminationSignal)>;

  static base::Result<TerminationSignalWaiter, base::SystemError> start(std::string thread_name, Callback on_signal);

  TerminationSignalWaiter(TerminationSignalWaiter&&) noexcept = default;
  TerminationSignalWaiter& operator=(TerminationSignalWaiter&&) noexcept;
  TerminationSignalWaiter(const TerminationSignalWaiter&) = delete;
  TerminationSignalWaiter& operator=(const TerminationSignalWaiter&) = delete;
  ~TerminationSignalWaiter();

  // Lets the thread run until the process ends; the callback is then never released.
  void detach();

 private:
  struct State;
  TerminationSignalWaiter(std::shared_ptr<State> state, std::jthread thread);
  void stop();

  std::shared_ptr<State> state_;
  std::jthread thread_;
};

}  // namespace brindlex::platform
