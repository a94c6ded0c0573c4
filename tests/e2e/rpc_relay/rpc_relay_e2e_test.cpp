// The preset and audition relay in the running brindlex-daemon, with the npm "ws" package playing
// providers and browsers.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "brindlex/test_support/child_process.hpp"
#include "brindlex/test_support/ports.hpp"
#include "brindlex/test_support/temporary_folder.hpp"

namespace {

using namespace std::chrono_literals;
using brindlex::test_support::RunningProgram;

class RelayWithWsPeers : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string(BRINDLEX_NODE_EXECUTABLE).empty()) GTEST_SKIP() << "no Node.js";
    server_ = std::make_unique<RunningProgram>(
        BRINDLEX_DAEMON_PROGRAM,
        std::vector<std::string>{"--runtime-dir", (home_.path() / "run").string(), "--shutdown-on-stdin-eof"},
        std::map<std::string, std::string>{{"HOME", home_.path().string()},
                                           {"BRINDLEX_DAEMON_PORT", std::to_string(port_)}});
    ASSERT_TRUE(server_->wait_for_stdout("\"daemon_ready\"", 10000ms)) << server_->stderr_text();
    url_ = "ws://127.0.0.1:" + std::to_string(port_);
  }

  std::unique_ptr<RunningProgram> peers(const std::string& scenario) {
    return std::make_unique<RunningProgram>(
        BRINDLEX_NODE_EXECUTABLE, std::vector<std::string>{BRINDLEX_RPC_PEERS, url_, scenario},
        std::map<std::string, std::string>{{"NODE_PATH", BRINDLEX_NODE_MODULES}});
  }

  void expect_scenario_passes(const std::string& scenario) {
    auto node = peers(scenario);
    const auto status = node->wait_for_exit(30000ms);
    EXPECT_EQ(status, 0) << node->stdout_text() << node->stderr_text();
    EXPECT_NE(node->stdout_text().find("OK " + scenario), std::string::npos) << node->stdout_text();
  }

  brindlex::test_support::TemporaryFolder home_{"brindlex-relay-e2e"};
  std::uint16_t port_ = brindlex::test_support::free_loopback_port();
  std::unique_ptr<RunningProgram> server_;
  std::string url_;
};

TEST_F(RelayWithWsPeers, PresetServiceAnsweredNoProviderBusyProviderGoneAndTooBig) {
  expect_scenario_passes("preset");
  // The transport logs the session's end with the relay's text.
  EXPECT_TRUE(server_->wait_for_stdout("preset service accepts bounded JSON metadata only", 2000ms))
      << server_->stdout_text();
}

TEST_F(RelayWithWsPeers, ADeadlinePassedIsNotConfirmedAndDropsTheSilentProvider) {
  expect_scenario_passes("deadline");
  EXPECT_TRUE(server_->wait_for_stdout("preset service timed out", 2000ms)) << server_->stdout_text();
}

TEST_F(RelayWithWsPeers, AuditionServiceNormalisesPatternsBothWays) { expect_scenario_passes("audition"); }

TEST_F(RelayWithWsPeers, StressSixteenProvidersSixtyFourBrowsersHoldTheInvariants) { expect_scenario_passes("stress"); }

TEST_F(RelayWithWsPeers, ShutdownAnswersThePendingRequestAndClosesWithGoingAway) {
  auto node = peers("shutdown");
  ASSERT_TRUE(node->wait_for_stdout("WAITING", 10000ms)) << node->stdout_text() << node->stderr_text();
  server_->close_stdin();
  EXPECT_EQ(node->wait_for_exit(10000ms), 0) << node->stdout_text() << node->stderr_text();
  EXPECT_EQ(server_->wait_for_exit(10000ms), 0);
  const std::string log = server_->stdout_text();
  // Both sessions ended normally at shutdown, not with a time-out.
  std::size_t clean = 0;
  for (std::size_t at = 0; (at = log.find("preset_service_closed", at)) != std::string::npos; ++at) ++clean;
  EXPECT_EQ(clean, 2u) << log;
  EXPECT_EQ(log.find("preset service timed out"), std::string::npos) << log;
}

}  // namespace
