#include "brindlex/daemon/shutdown.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "test_support.hpp"

namespace brindlex::daemon {
namespace {

using testing::run_in_child;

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
  const auto outcome = run_in_child([complete_in_time] {
    auto logger = Logger::make("info", std::make_shared<NullSink>());
    const auto completed = start_shutdown_watchdog(*logger, std::chrono::milliseconds(50));
    if (complete_in_time) {
      completed->store(true);
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      return 0;
    }
    std::this_thread::sleep_for(std::chrono::seconds(10));
    return 0;
  });
  return {outcome.status, outcome.standard_error};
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
