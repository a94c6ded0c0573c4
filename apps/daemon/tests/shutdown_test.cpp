/*
 * Checks how a stop of the daemon is asked for and how it is enforced. The channel is tried inside
 * the test process, with a second thread as the late sender. The watchdog and the stdin monitor
 * run in a child process instead, because an overrun ends the whole process and the limit on
 * thread stacks would hit later tests too. What the child's lambda returns becomes its exit
 * status, and the parent judges that status together with the captured output.
 */
#include "brindlex/daemon/process/shutdown.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <system_error>
#include <thread>

#include "brindlex/platform/process.hpp"
#include "brindlex/test_support/resource_limits.hpp"

#include "test_support.hpp"

namespace brindlex::daemon {
namespace {

using testing::run_in_child;

// Drops the logger's lines, so that logging adds nothing to the output the parent compares.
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
  // Receiving does not empty the slot: a second call returns the same reason at once instead of
  // waiting for another send.
  EXPECT_EQ(channel.receive(), ShutdownReason::stdin_eof);

  ShutdownChannel later;
  std::thread sender([&later] {
    // The 20 ms delay makes it likely that receive() is already waiting on an empty slot when the
    // reason arrives.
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
      completed->complete();
      // 200 ms is four times the budget, so a watchdog that ignored complete() would still have
      // time to end the child with 13.
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      return 0;
    }
    // Far longer than the 50 ms budget. If no watchdog fires, the child returns 0 and the test
    // fails instead of hanging.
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

TEST(ShutdownTriggers, ThreadsThatCannotStartAreReportedInTheSystemsWords) {
  const auto outcome = run_in_child([] {
    auto logger = Logger::make("info", standard_output_sink());
    // Done after the logger is made and before either thread is asked for. Status 1 means the
    // setup failed, 2 that the monitor started after all.
    if (!logger || !test_support::leave_no_room_for_thread_stacks()) {
      return 1;
    }
    (void)start_shutdown_watchdog(*logger, std::chrono::milliseconds(50));
    const auto monitor = start_stdin_shutdown_monitor(std::make_shared<ShutdownChannel>());
    if (monitor) {
      return 2;
    }
    platform::write_standard_error(monitor.error().line());
    return 0;
  });
  ASSERT_EQ(outcome.status, 0) << outcome.standard_error;
  EXPECT_EQ(outcome.standard_error,
            "Brindlex daemon failed (exit 13): could not start stdin shutdown monitor: Resource temporarily "
            "unavailable\n");
  // parse() throws on trailing text, so this also proves that standard output holds a single log
  // line. The ordered type keeps the fields in written order for the dump below.
  const auto warning = nlohmann::ordered_json::parse(outcome.standard_output);
  EXPECT_EQ(warning["level"], "WARN");
  EXPECT_EQ(warning["target"], "brindlex_daemon");
  // No correlation_id: this warning alone does not carry one.
  EXPECT_EQ(warning["fields"].dump(),
            R"({"message":"graceful cleanup will continue without a watchdog",)"
            R"("event":"shutdown_watchdog_unavailable","error":"Resource temporarily unavailable"})");
}

}  // namespace
}  // namespace brindlex::daemon
