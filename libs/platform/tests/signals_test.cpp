#include "brindlex/platform/signals.hpp"

#include "brindlex/platform/child_process.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <future>
#include <thread>
#include <vector>

namespace brindlex::platform {
namespace {

TEST(BrokenPipe, WritingToAClosedPipeFailsInsteadOfKillingTheProcess) {
  ASSERT_TRUE(ignore_broken_pipe_signal().has_value());
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  close(ends[0]);
  errno = 0;
  EXPECT_EQ(write(ends[1], "x", 1), -1);
  EXPECT_EQ(errno, EPIPE);
  close(ends[1]);
}

// In a child of its own, whose signals start at their defaults: a thread that blocked the signal
// gets EPIPE, and the process lives on.
TEST(BrokenPipe, BlockedInOneThreadItsWritesFailAndTheProcessLives) {
  auto child = ChildProcess::start_function({}, [] {
    int outcome = 1;
    std::thread writer([&] {
      if (!block_broken_pipe_signal_in_thread()) return;
      int ends[2];
      if (pipe(ends) != 0) return;
      close(ends[0]);
      errno = 0;
      if (write(ends[1], "x", 1) == -1 && errno == EPIPE) outcome = 0;
      close(ends[1]);
    });
    writer.join();
    return outcome;
  });
  ASSERT_TRUE(child);
  auto status = child->wait(std::chrono::seconds(30));
  ASSERT_TRUE(status && *status);
  EXPECT_EQ(**status, (ExitStatus{ExitStatus::Kind::exited, 0}));
}

TEST(TerminationSignalWaiter, DeliversEachSignalToTheCallbackOnItsThread) {
  std::mutex guard;
  std::vector<TerminationSignal> received;
  std::promise<void> third;
  auto waiter = TerminationSignalWaiter::start("signal-waiter", [&](TerminationSignal signal) {
    std::lock_guard lock(guard);
    received.push_back(signal);
    if (received.size() == 3) {
      third.set_value();
    }
  });
  ASSERT_TRUE(waiter.has_value()) << waiter.error().text();

  // Sent to the process, as a terminal or a supervisor would; one at a time so none merges.
  auto delivered = [&](std::size_t count) {
    for (int spin = 0; spin < 2000; ++spin) {
      {
        std::lock_guard lock(guard);
        if (received.size() >= count) {
          return true;
        }
      }
      usleep(1000);
    }
    return false;
  };
  kill(getpid(), SIGINT);
  ASSERT_TRUE(delivered(1));
  kill(getpid(), SIGTERM);
  ASSERT_TRUE(delivered(2));
  kill(getpid(), SIGHUP);
  third.get_future().wait();

  std::lock_guard lock(guard);
  EXPECT_EQ(received, (std::vector{TerminationSignal::interrupt, TerminationSignal::terminate,
                                   TerminationSignal::hang_up}));
}

}  // namespace
}  // namespace brindlex::platform
