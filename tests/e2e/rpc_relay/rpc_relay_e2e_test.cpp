// The preset and audition relay in the running brindlex-daemon, with the npm "ws" package playing
// providers and browsers.

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "brindlex/base/hex.hpp"
#include "brindlex/plugin_bridge/chunking.hpp"
#include "brindlex/plugin_bridge/registration.hpp"
#include "brindlex/test_support/child_process.hpp"
#include "brindlex/test_support/ports.hpp"
#include "brindlex/test_support/temporary_folder.hpp"

namespace {

using namespace std::chrono_literals;
using brindlex::test_support::RunningProgram;

// The instances rpc_peers.mjs provides for, by number: 1 and 2 in the scenarios, 0x100 onwards in the
// stress run.
brindlex::protocol::Identity instance_numbered(std::uint32_t number) {
  char text[40];
  std::snprintf(text, sizeof text, "73000000-0000-4000-8000-0000%08x", number);
  return brindlex::protocol::protocol_parse_identity(text).value();
}

// For each instance, the chunks of the plugin registration a provider's process makes first, built
// for a stand-in session whose id the peer replaces with the one the daemon gives it.
void write_registrations(const std::filesystem::path& file) {
  const auto stand_in = brindlex::protocol::protocol_parse_identity("5e000000-0000-4000-8000-000000000000").value();
  nlohmann::json instances = nlohmann::json::object();
  std::vector<std::uint32_t> numbers = {1, 2};
  for (std::uint32_t index = 0; index < 16; ++index) numbers.push_back(0x100 + index);
  for (const std::uint32_t number : numbers) {
    const auto instance = instance_numbered(number);
    const auto registration =
        brindlex::plugin_bridge::build_plugin_bridge_registration(stand_in, instance, "Instance", 0.5).value();
    const auto chunked = brindlex::plugin_bridge::chunk_plugin_registration(registration, 2048).value();
    nlohmann::json chunks = nlohmann::json::array();
    for (const auto& chunk : chunked) {
      chunks.push_back({{"type", static_cast<int>(chunk.message_type)}, {"payload", brindlex::base::hex_encode(chunk.payload)}});
    }
    instances[brindlex::base::hex_encode(instance.bytes())] = std::move(chunks);
  }
  std::ofstream(file) << nlohmann::json{{"source_id", brindlex::plugin_bridge::plugin_bridge_source_id().value().text()},
                                        {"instances", instances}}
                             .dump();
}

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
    write_registrations(registrations_);
  }

  std::unique_ptr<RunningProgram> peers(const std::string& scenario) {
    return std::make_unique<RunningProgram>(
        BRINDLEX_NODE_EXECUTABLE, std::vector<std::string>{BRINDLEX_RPC_PEERS, url_, scenario, registrations_.string()},
        std::map<std::string, std::string>{{"NODE_PATH", BRINDLEX_NODE_MODULES}});
  }

  void expect_scenario_passes(const std::string& scenario, std::chrono::milliseconds limit = 30000ms) {
    auto node = peers(scenario);
    const auto status = node->wait_for_exit(limit);
    EXPECT_EQ(status, 0) << node->stdout_text() << node->stderr_text();
    EXPECT_NE(node->stdout_text().find("OK " + scenario), std::string::npos) << node->stdout_text();
  }

  brindlex::test_support::TemporaryFolder home_{"brindlex-relay-e2e"};
  std::uint16_t port_ = brindlex::test_support::free_loopback_port();
  std::unique_ptr<RunningProgram> server_;
  std::string url_;
  std::filesystem::path registrations_ = home_.path() / "registrations.json";
};

TEST_F(RelayWithWsPeers, PresetServiceAnsweredNoProviderBusyProviderGoneAndTooBig) {
  expect_scenario_passes("preset");
  // The transport logs the session's end with the relay's text.
  EXPECT_TRUE(server_->wait_for_stdout("preset service accepts bounded JSON metadata only", 10s))
      << server_->stdout_text();
}

TEST_F(RelayWithWsPeers, ADeadlinePassedIsNotConfirmedAndDropsTheSilentProvider) {
  expect_scenario_passes("deadline");
  EXPECT_TRUE(server_->wait_for_stdout("preset service timed out", 10s)) << server_->stdout_text();
}

TEST_F(RelayWithWsPeers, AProviderIsTakenOnlyFromTheProcessThatRegisteredItsInstanceAndOnlyWhileItLasts) {
  expect_scenario_passes("binding");
  EXPECT_TRUE(server_->wait_for_stdout("provider is not registered for its instance", 10s)) << server_->stdout_text();
  EXPECT_TRUE(server_->wait_for_stdout("provider's instance registration ended", 10s)) << server_->stdout_text();
}

TEST_F(RelayWithWsPeers, AuditionServiceNormalisesPatternsBothWays) { expect_scenario_passes("audition"); }

TEST_F(RelayWithWsPeers, StressSixteenProvidersSixtyFourBrowsersHoldTheInvariants) {
  // The run lasts until it has seen enough traffic, which under a sanitizer on a busy machine is long.
  expect_scenario_passes("stress", 80000ms);
}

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
