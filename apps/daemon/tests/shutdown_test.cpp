#include "brindlex/daemon/shutdown.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

namespace brindlex::daemon {
namespace {

class NullSink final : public LineSink {
 public:
  void write_line(std::string_view) override {}
};

TEST(ShutdownChannel, KeepsTheFirstReasonAndNeverBlocksSenders) {
  ShutdownChannel channel;
  EXPECT_EQ(channel.try_receive(), std::nullopt);
  channel.send(ShutdownReason::stdin_eof);
  channel.send(ShutdownReason::os_signal);  // dropped: the slot is taken
  EXPECT_EQ(channel.receive(), ShutdownReason::stdin_eof);
  EXPECT_EQ(channel.receive(), ShutdownReason::stdin_eof);

  ShutdownChannel later;
  std::thread sender([&later] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    later.send(ShutdownReason::os_signal);
  });
  EXPECT_EQ(later.receive(), ShutdownReason::os_signal);
  sender.join();
  EXPECT_EQ(shutdown_reason_text(ShutdownReason::diagnostic_after_ready), "diagnostic_after_ready");
}

// Runs the watchdog in a child process that never completes its stop (or does, in time) and
// returns the child's exit status and what it wrote to standard error.
std::pair<int, std::string> run_watchdog_child(bool complete_in_time) {
  int error_pipe[2];
  EXPECT_EQ(pipe(error_pipe), 0);
  const pid_t child = fork();
  if (child == 0) {
    dup2(error_pipe[1], STDERR_FILENO);
    close(error_pipe[0]);
    auto logger = Logger::make("info", std::make_shared<NullSink>());
    const auto completed = start_shutdown_watchdog(*logger, std::chrono::milliseconds(50));
    if (complete_in_time) {
      completed->store(true);
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      _exit(0);
    }
    std::this_thread::sleep_for(std::chrono::seconds(10));
    _exit(0);
  }
  close(error_pipe[1]);
  std::string output;
  char buffer[512];
  ssize_t count = 0;
  while ((count = read(error_pipe[0], buffer, sizeof buffer)) > 0) {
    output.append(buffer, static_cast<std::size_t>(count));
  }
  close(error_pipe[0]);
  int status = 0;
  waitpid(child, &status, 0);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

TEST(ShutdownWatchdog, ForcesExit13WhenTheStopOverrunsItsBudget) {
  const auto [status, output] = run_watchdog_child(false);
  EXPECT_EQ(status, 13);
  EXPECT_EQ(output,
            "Brindlex daemon exceeded its 50 ms shutdown budget; forcing process exit. The OS will release the "
            "listener and singleton lock.\n");
}

TEST(ShutdownWatchdog, StandsDownWhenTheStopCompletes) {
  const auto [status, output] = run_watchdog_child(true);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(output, "");
}

}  // namespace
}  // namespace brindlex::daemon
