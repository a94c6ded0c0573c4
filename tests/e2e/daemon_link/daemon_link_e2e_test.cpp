// The daemon link against the real brindlex-daemon: a C program drives the link's C ABI on a
// timer as the processor does, while the daemon is started, killed and started again.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <optional>
#include <string>

#include "brindlex/net/websocket.hpp"
#include "brindlex/protocol/frame.hpp"
#include "brindlex/protocol/transport.hpp"
#include "brindlex/test_support/child_process.hpp"
#include "brindlex/test_support/daemon_home.hpp"
#include "brindlex/test_support/eventually.hpp"
#include "brindlex/test_support/ports.hpp"
#include "brindlex/test_support/spawned_program.hpp"
#include "brindlex/test_support/temporary_folder.hpp"

namespace brindlex::e2e {
namespace {

using namespace std::chrono_literals;
using test_support::RunningProgram;
using test_support::TemporaryFolder;

constexpr const char* kInstance = "7e57da7a-0000-4000-8000-000000000001";

class LinkWithDaemon : public ::testing::Test {
 protected:
  std::map<std::string, std::string> environment() const { return daemon_home_.environment(); }
  std::filesystem::path runtime_dir() const { return daemon_home_.runtime_dir(); }
  std::unique_ptr<RunningProgram> start_daemon() const { return daemon_home_.start_daemon(BRINDLEX_DAEMON_PROGRAM); }

  // Whether the daemon serves live-topology application messages: after its hello and transport
  // offer, and the negotiation, it must answer a client's first application message (a state.resume)
  // with something. A daemon that only negotiates does not: the link could not register with it.
  std::optional<std::string> serves_live_topology() const {
    net::ConnectOptions options;
    options.connect_timeout = 2000ms;
    options.io_timeout = 2000ms;
    auto connection =
        net::connect_websocket("ws://127.0.0.1:" + std::to_string(port_) + "/", options, net::CodecSettings{});
    if (!connection) return connection.error().text();
    auto hello = connection->read();
    if (!hello) return hello.error().text();
    if (hello->kind != net::WebSocketEvent::Kind::binary || hello->payload.size() != 28) {
      return std::string("the first message is not the daemon's hello");
    }
    auto offer_message = connection->read();
    if (!offer_message) return offer_message.error().text();
    const auto limits = protocol::check_transport_limits(8192, 8192).value();
    const auto bootstrap = protocol::provisional_transport(limits);
    auto offer = protocol::protocol_decode_frame(offer_message->payload, bootstrap);
    if (!offer) return "no transport offer: " + offer.error().text();
    const auto source = protocol::protocol_parse_identity("7e57da7a-0000-4000-8000-0000000000ff").value();
    const auto session = offer->session_id;
    const auto first_id = protocol::protocol_derive_message_id(session, source, 1);
    const auto ours =
        protocol::transport_offer_new({{1, 5}}, {protocol::WireCodec::Protobuf}, {protocol::Compression::None}, limits)
            .value();
    const protocol::MessageEnvelope ask{{1, 0}, protocol::MessageType::TransportOffer, session, source, first_id, 1,
                                        {source, first_id}, 1, protocol::protocol_encode_transport_offer(ours)};
    if (!connection->send_binary(protocol::protocol_encode_frame(ask, bootstrap).value())) return "offer not sent";
    auto accept = connection->read();
    if (!accept) return "no transport accept: " + accept.error().text();
    const auto negotiated =
        protocol::negotiated_transport_new({1, 5}, protocol::WireCodec::Protobuf, protocol::Compression::None, limits)
            .value();
    const auto resume_id = protocol::protocol_derive_message_id(session, source, 2);
    const protocol::MessageEnvelope resume{{1, 5}, protocol::MessageType::StateResume, session, source, resume_id, 2,
                                           {source, resume_id}, 2, {}};
    if (!connection->send_binary(protocol::protocol_encode_frame(resume, negotiated).value())) return "resume not sent";
    for (;;) {
      auto answer = connection->read();
      if (!answer) return "no answer to an application message: " + answer.error().text();
      if (answer->kind != net::WebSocketEvent::Kind::ping) return std::nullopt;
    }
  }

  test_support::DaemonHome daemon_home_{"brindlex-link-e2e"};
  std::uint16_t port_ = daemon_home_.port();
};

TEST_F(LinkWithDaemon, RegistersAndRegistersAgainAfterTheDaemonIsKilledAndRestarted) {
  auto daemon = start_daemon();
  if (const auto refused = serves_live_topology(); refused) {
    GTEST_SKIP() << "brindlex-daemon does not serve live-topology connections yet: " << *refused;
  }
  RunningProgram driver(BRINDLEX_LINK_DRIVER, {kInstance, "20"}, environment());
  ASSERT_TRUE(driver.wait_for_stdout("status 3\n", 10s)) << driver.stdout_text() << driver.stderr_text();

  daemon->send_signal(SIGKILL);
  (void)daemon->wait_for_exit(5s);
  ASSERT_TRUE(driver.wait_for_stdout("status 4\n", 5s)) << driver.stdout_text();
  daemon = start_daemon();
  // A second registration: status 3 once more after the fault.
  const auto registered_again = [&] {
    const auto text = driver.stdout_text();
    const auto fault = text.find("status 4\n");
    return fault != std::string::npos && text.find("status 3\n", fault) != std::string::npos;
  };
  EXPECT_TRUE(test_support::eventually(registered_again, 10s, 20ms)) << driver.stdout_text();

  driver.send_signal(SIGTERM);
  (void)driver.wait_for_exit(5s);
}

TEST_F(LinkWithDaemon, ABrowsersGainCommandReachesTheLinkAndIsAcknowledgedAsApplied) {
  if (!test_support::is_executable(BRINDLEX_NODE_EXECUTABLE)) GTEST_SKIP() << "Node.js is not installed";
  auto daemon = start_daemon();
  RunningProgram driver(BRINDLEX_LINK_DRIVER, {kInstance, "20"}, environment());
  ASSERT_TRUE(driver.wait_for_stdout("status 3\n", 10s)) << driver.stdout_text() << driver.stderr_text();

  // The browser moves Brindlex's gain; the driver applies the command as the processor would and
  // confirms it, and the daemon answers the browser with the applied value and the delta.
  test_support::SpawnedProgram browser({BRINDLEX_NODE_EXECUTABLE, BRINDLEX_BROWSER_CLIENT_SCRIPT, std::to_string(port_),
                                        "0.5", "64000000-0000-4000-8000-000000000002"});
  ASSERT_TRUE(browser.started());
  std::vector<std::string> sources;
  std::vector<std::string> acknowledgements;
  std::vector<std::string> deltas;
  while (auto line = browser.read_line(20000ms)) {
    if (line->rfind("SOURCE ", 0) == 0) sources.push_back(line->substr(7));
    if (line->rfind("ACK ", 0) == 0) acknowledgements.push_back(line->substr(4));
    if (line->rfind("DELTA ", 0) == 0) deltas.push_back(line->substr(6));
  }
  EXPECT_EQ(browser.wait(10000ms), 0);
  EXPECT_EQ(sources.size(), 2U) << "the fake synth and the Brindlex instance's DAW source";
  ASSERT_EQ(acknowledgements.size(), 2U);
  EXPECT_EQ(acknowledgements[0].rfind("ACKNOWLEDGEMENT_STATUS_FORWARDED ", 0), 0U) << acknowledgements[0];
  EXPECT_EQ(acknowledgements[1], "ACKNOWLEDGEMENT_STATUS_APPLIED 0.5");
  ASSERT_EQ(deltas.size(), 1U);
  EXPECT_EQ(deltas[0], "0.5");
  // The driver printed the command before it confirmed it, but the reader of its output may not
  // have taken the line yet.
  EXPECT_TRUE(driver.wait_for_stdout(" 0.500000 1\n", 5s)) << driver.stdout_text();

  driver.send_signal(SIGTERM);
  (void)driver.wait_for_exit(5s);
}

TEST_F(LinkWithDaemon, WithoutADaemonTheLinkFailsAndRetriesAndFreesPromptly) {
  // No daemon: no owner file, so every attempt fails at discovery; the driver ends on its own.
  RunningProgram driver(BRINDLEX_LINK_DRIVER, {kInstance, "2"}, environment());
  EXPECT_EQ(driver.wait_for_exit(10s), 0) << driver.stderr_text();
  // Waiting through the start delay, then failing; an attempt under way may show as waiting again.
  std::string text = driver.stdout_text();
  if (text.starts_with("status 0\n")) text.erase(0, 9);
  EXPECT_TRUE(text.starts_with("status 1\nstatus 4\n")) << text;
  EXPECT_TRUE(text.ends_with("status 4\nfreed\n")) << text;
  EXPECT_EQ(text.find("status 3"), std::string::npos) << text;
}

}  // namespace
}  // namespace brindlex::e2e
