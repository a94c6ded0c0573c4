// A test plugin against the real brindlex-daemon: chunked registration and its one reply, the
// duplicate instance, refusals over the wire, malformed frames, and reconnecting within the grace.

#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "brindlex/plugin_bridge/registration.hpp"
#include "brindlex/protocol/parameter_messages.hpp"
#include "brindlex/protocol/resume.hpp"
#include "brindlex/protocol/session.hpp"
#include "brindlex/protocol/state.hpp"
#include "brindlex/test_support/child_process.hpp"
#include "brindlex/test_support/ports.hpp"
#include "brindlex/test_support/spawned_program.hpp"
#include "brindlex/test_support/temporary_folder.hpp"
#include "live_topology_client.hpp"

namespace brindlex::e2e {
namespace {

using Json = nlohmann::json;
using protocol::MessageType;
using namespace std::chrono_literals;

protocol::Identity numbered(std::string_view group, std::uint8_t number) {
  return protocol::protocol_parse_identity(std::string(group) + "000000-0000-4000-8000-0000000000" +
                                           std::string(1, "0123456789abcdef"[number >> 4]) +
                                           std::string(1, "0123456789abcdef"[number & 15]))
      .value();
}
protocol::Identity instance(std::uint8_t number) { return numbered("73", number); }

// What a snapshot says of the daemon's state, whoever's session it was sent in.
std::pair<std::uint64_t, std::vector<protocol::SnapshotParameter>> state_of(const protocol::StateSnapshot& snapshot) {
  return {snapshot.state_revision(), snapshot.parameters()};
}

// Sends a message the daemon must refuse and reads the answer: a protocol.error for that message,
// with the connection left open to read it.
::testing::AssertionResult refused_with_protocol_error(TestLiveTopologyClient& client, MessageType type,
                                                       std::vector<std::uint8_t> payload) {
  const auto sent = client.send(type, std::move(payload));
  if (!sent) return ::testing::AssertionFailure() << "not sent";
  const auto answer = client.next_frame();
  if (!answer) return ::testing::AssertionFailure() << "no answer";
  if (answer->message_type != MessageType::ProtocolError) {
    return ::testing::AssertionFailure() << "answered with message type " << static_cast<int>(answer->message_type);
  }
  if (!(answer->origin == sent->origin)) return ::testing::AssertionFailure() << "the answer's origin is another message's";
  return ::testing::AssertionSuccess();
}

class LiveTopologyPlugin : public ::testing::Test {
 protected:
  void SetUp() override {
    daemon_ = std::make_unique<test_support::RunningProgram>(
        BRINDLEX_DAEMON_PROGRAM, std::vector<std::string>{"--runtime-dir", (home_.path() / "run").string()},
        std::map<std::string, std::string>{{"HOME", home_.path().string()},
                                           {"BRINDLEX_DAEMON_PORT", std::to_string(port_)}});
    ASSERT_TRUE(daemon_->wait_for_stdout("\"daemon_ready\"", 10s)) << daemon_->stderr_text();
  }

  // A browser with its own source; `subscribed`: it names the live-topology subprotocol, so that the
  // daemon sends it topology changes instead of closing it.
  std::unique_ptr<TestLiveTopologyClient> browser(std::uint8_t number, bool subscribed = true) {
    net::ConnectOptions options;
    if (subscribed) options.subprotocols = {"brindlex.live-topology.v1"};
    return std::make_unique<TestLiveTopologyClient>(port_, options, numbered("74", number));
  }

  plugin_bridge::PluginBridgeRegistration registration(const TestLiveTopologyClient& plugin, std::uint8_t number) {
    return plugin_bridge::build_plugin_bridge_registration(plugin.session_id(), instance(number), "Instance", 0.5)
        .value();
  }

  std::vector<Json> stop_daemon() {
    daemon_->send_signal(SIGINT);
    EXPECT_EQ(daemon_->wait_for_exit(10s), 0) << daemon_->stderr_text();
    std::vector<Json> lines;
    std::istringstream output(daemon_->stdout_text());
    for (std::string line; std::getline(output, line);) lines.push_back(Json::parse(line)["fields"]);
    return lines;
  }
  static std::vector<Json> events(const std::vector<Json>& lines, std::string_view event) {
    std::vector<Json> found;
    for (const auto& line : lines) {
      if (line.value("event", "") == event) found.push_back(line);
    }
    return found;
  }
  // The details of the connections that ended with a structured close.
  static std::vector<std::string> close_details(const std::vector<Json>& lines) {
    std::vector<std::string> details;
    for (const auto& line : lines) {
      if (line.contains("websocket_close_code") && line.contains("detail")) details.push_back(line["detail"]);
    }
    return details;
  }

  // What a browser peer printed, one line per step (see browser_peer.mjs), and how it ended.
  struct BrowserExchange {
    std::map<std::string, std::string> steps;  // the last line of each kind
    std::vector<std::string> sources;
    std::vector<std::string> acknowledgements;
    std::vector<std::string> deltas;
    std::string failure;
    int status = -1;
  };
  static BrowserExchange run_browser(const std::vector<std::string>& command,
                                     std::chrono::milliseconds limit = 20000ms) {
    BrowserExchange exchange;
    test_support::SpawnedProgram browser(command);
    if (!browser.started()) return exchange;
    while (auto line = browser.read_line(limit)) {
      const auto space = line->find(' ');
      const auto key = line->substr(0, space);
      const auto rest = space == std::string::npos ? std::string() : line->substr(space + 1);
      if (key == "SOURCE") exchange.sources.push_back(rest);
      if (key == "ACK") exchange.acknowledgements.push_back(rest);
      if (key == "DELTA") exchange.deltas.push_back(rest);
      if (key == "FAILED") exchange.failure = rest;
      exchange.steps[key] = rest;
    }
    exchange.status = browser.wait(10000ms);
    return exchange;
  }
  static void expect_resumed_with_the_fake_synth(const BrowserExchange& exchange) {
    auto steps = exchange.steps;
    EXPECT_EQ(steps["HELLO"], "28");
    EXPECT_EQ(steps["ACCEPT"], "1.5");
    EXPECT_EQ(steps["PLAN"], "STATE_RESUME_MODE_SNAPSHOT STATE_RESUME_REASON_FRESH");
    ASSERT_EQ(exchange.sources.size(), 1U);
    EXPECT_EQ(exchange.sources[0].rfind("51000000-0000-4000-8000-000000000001 ", 0), 0U) << exchange.sources[0];
    ASSERT_TRUE(steps.contains("SNAPSHOT"));
    EXPECT_NE(steps["SNAPSHOT"].rfind("0 ", 0), 0U) << "the fake synth's parameters are in the snapshot";
    // Setup chunks, manifest chunks, capabilities, the plan, then the snapshot.
    EXPECT_EQ(steps["TYPES"].rfind("4,", 0), 0U) << steps["TYPES"];
    EXPECT_NE(steps["TYPES"].find(",100,"), std::string::npos) << steps["TYPES"];
    EXPECT_NE(steps["TYPES"].find(",120,113,110"), std::string::npos) << steps["TYPES"];
  }
  static void expect_moved_to_a_quarter(const BrowserExchange& exchange) {
    // The fake synth takes the command at once: forwarded, then applied, then the change for everyone.
    ASSERT_EQ(exchange.acknowledgements.size(), 2U);
    EXPECT_EQ(exchange.acknowledgements[0].rfind("ACKNOWLEDGEMENT_STATUS_FORWARDED ", 0), 0U)
        << exchange.acknowledgements[0];
    EXPECT_EQ(exchange.acknowledgements[1], "ACKNOWLEDGEMENT_STATUS_APPLIED 0.25");
    ASSERT_EQ(exchange.deltas.size(), 1U);
    EXPECT_EQ(exchange.deltas[0], "0.25");
  }

  test_support::TemporaryFolder home_{"brindlex-live-topology-e2e"};
  std::uint16_t port_ = test_support::free_loopback_port();
  std::unique_ptr<test_support::RunningProgram> daemon_;
};

TEST_F(LiveTopologyPlugin, AChunkedRegistrationIsAnsweredOnceAndADuplicateIsClosedWith4003) {
  TestLiveTopologyClient plugin(port_);
  ASSERT_TRUE(plugin.ok()) << plugin.failure();
  const auto expected = registration(plugin, 1);
  const auto first = plugin.send_registration(expected);
  ASSERT_TRUE(first.has_value());
  const auto reply = plugin.next_frame();
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->message_type, MessageType::SessionSetup);
  EXPECT_EQ(reply->origin, (protocol::MessageOrigin{first->source_id, first->message_id}));
  EXPECT_EQ(protocol::protocol_decode_session_setup(reply->payload).value(), expected.session());
  EXPECT_FALSE(plugin.next_frame(300ms).has_value());  // exactly one reply

  // A refused message keeps the connection; the daemon answers with a protocol.error.
  ASSERT_TRUE(refused_with_protocol_error(plugin, MessageType::ParameterCommand, {}));

  TestLiveTopologyClient second(port_);
  ASSERT_TRUE(second.ok()) << second.failure();
  ASSERT_TRUE(second.send_registration(registration(second, 1)).has_value());
  EXPECT_EQ(second.close_code(), 4003);

  plugin.close();
  const auto lines = stop_daemon();
  const auto registered = events(lines, "plugin_source_handshake_complete");
  ASSERT_EQ(registered.size(), 1U);
  EXPECT_EQ(registered[0]["instance_id"], instance(1).text());
  const auto details = close_details(lines);
  EXPECT_NE(std::ranges::find(details, "plugin instance " + instance(1).text() + " is already owned by a live connector"),
            details.end());
}

TEST_F(LiveTopologyPlugin, OrderingRefusalsAndMalformedFramesCloseWith4002AndTheirText) {
  struct Case {
    const char* name;
    std::function<void(TestLiveTopologyClient&)> act;
    std::string detail;
  };
  const std::vector<Case> cases = {
      {"a command first", [](TestLiveTopologyClient& c) { (void)c.send(MessageType::ParameterCommand, {}); },
       "initial application message must be state.resume or plugin session.setup"},
      {"a snapshot right after the setup",
       [this](TestLiveTopologyClient& c) {
         const auto r = registration(c, 2);
         (void)c.send(MessageType::SessionSetup, protocol::protocol_encode_session_setup(r.session()));
         (void)c.send(MessageType::StateSnapshot, protocol::protocol_encode_state_snapshot(r.snapshot()));
       },
       "plugin registration requires session.setup chunks followed by parameter.manifest"},
      {"a chunk from another source",
       [this](TestLiveTopologyClient& c) {
         const auto r = registration(c, 3);
         (void)c.send(MessageType::SessionSetup, protocol::protocol_encode_session_setup(r.session()));
         (void)c.send(MessageType::ParameterManifest, protocol::protocol_encode_parameter_manifest(r.manifest()),
                      {1, 5}, protocol::MessageOrigin{c.source_id(), c.source_id()});
       },
       "plugin registration identity is not bound to the accepted connection"},
      {"wrong magic",
       [](TestLiveTopologyClient& c) {
         std::vector<std::uint8_t> frame = {'X', 'R', 'L', 'X', 1, 1, 0, 0, 0, 0, 0, 0};
         (void)c.send_raw(frame);
       },
       "binary frame magic is invalid"},
      {"a truncated frame", [](TestLiveTopologyClient& c) { (void)c.send_raw(std::vector<std::uint8_t>{'B', 'R', 'L'}); },
       "frame is 3 bytes; minimum is 12"},
      {"an oversize declared length",
       [](TestLiveTopologyClient& c) {
         (void)c.send_raw(std::vector<std::uint8_t>{'B', 'R', 'L', 'X', 1, 1, 0, 0, 0xff, 0xff, 0xff, 0xff});
       },
       "frame declares 4294967295 body bytes but contains 0"},
      {"an unknown message type", [](TestLiveTopologyClient& c) { (void)c.send(static_cast<MessageType>(999), {}); },
       "unknown message type tag 999"},
      {"a state.resume that does not decode", [](TestLiveTopologyClient& c) { (void)c.send(MessageType::StateResume, {0xff}); },
       protocol::protocol_decode_state_resume(std::vector<std::uint8_t>{0xff}).error().text()},
  };
  // A registered plugin and a browser that watch it all from their own connections.
  TestLiveTopologyClient plugin(port_);
  ASSERT_TRUE(plugin.ok()) << plugin.failure();
  const auto registered = registration(plugin, 7);
  ASSERT_TRUE(plugin.send_registration(registered).has_value());
  ASSERT_TRUE(plugin.next_frame().has_value());
  const auto watcher = browser(1);
  ASSERT_TRUE(watcher->ok()) << watcher->failure();
  const auto before = watcher->resume_fresh();
  ASSERT_TRUE(before.has_value());

  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    TestLiveTopologyClient client(port_);
    ASSERT_TRUE(client.ok()) << client.failure();
    test.act(client);
    EXPECT_EQ(client.close_code(), 4002);
  }
  // A browser's own malformed messages are refused one by one and leave it connected: a command that
  // does not decode, and commands and a display-text request for handles nobody has.
  const auto refused = browser(2);
  ASSERT_TRUE(refused->ok()) << refused->failure();
  ASSERT_TRUE(refused->resume_fresh().has_value());
  const protocol::ParameterCommand unknown{instance(99), numbered("75", 1), numbered("76", 1),
                                           GesturePhase::end, 0.5, 0};
  const std::vector<std::pair<MessageType, std::vector<std::uint8_t>>> refusals = {
      {MessageType::ParameterCommand, {0xff, 0xff}},
      {MessageType::ParameterCommand, protocol::protocol_encode_parameter_command(unknown)},
      {MessageType::ParameterCommand,
       protocol::protocol_encode_parameter_command({registered.snapshot().parameters().back().instance_id,
                                                    numbered("75", 2), numbered("76", 2), GesturePhase::end,
                                                    0.5, 0})},
      {MessageType::ParameterDisplayTextRequest, {0xff}},
      {MessageType::StateSnapshot, {}},
  };
  for (const auto& [type, payload] : refusals) {
    ASSERT_TRUE(refused_with_protocol_error(*refused, type, payload)) << static_cast<int>(type);
  }

  // Nothing of it reached the daemon's state, and the watcher is still served.
  const auto fresh = browser(3);
  ASSERT_TRUE(fresh->ok()) << fresh->failure();
  const auto after = fresh->resume_fresh();
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(state_of(*after), state_of(*before));
  const auto gain = registered.snapshot().parameters().back();
  ASSERT_TRUE(plugin.send(MessageType::ParameterObservation,
                          protocol::protocol_encode_parameter_observation(
                              {gain.instance_id, gain.parameter_id, 0.3, protocol::ObservationCause::plugin_editor}))
                  .has_value());
  std::optional<protocol::MessageEnvelope> delta;
  while ((delta = watcher->next_frame()) && delta->message_type != MessageType::StateDelta) {
  }
  ASSERT_TRUE(delta.has_value()) << "the watcher hears the plugin's change";
  const auto details = close_details(stop_daemon());
  for (const auto& test : cases) {
    EXPECT_NE(std::ranges::find(details, test.detail), details.end()) << test.name;
  }
}

TEST_F(LiveTopologyPlugin, TenThousandRefusedFramesInARowLeaveTheConnectionAndTheDaemonServing) {
  TestLiveTopologyClient plugin(port_);
  ASSERT_TRUE(plugin.ok()) << plugin.failure();
  ASSERT_TRUE(plugin.send_registration(registration(plugin, 5)).has_value());
  ASSERT_TRUE(plugin.next_frame().has_value());
  const auto watcher = browser(1);
  ASSERT_TRUE(watcher->ok()) << watcher->failure();
  const auto before = watcher->resume_fresh();
  ASSERT_TRUE(before.has_value());
  constexpr int kRefused = 10000;
  int answered = 0;
  for (int index = 0; index < kRefused; ++index) {
    // Undecodable observations and commands, alternately.
    const auto type = index % 2 == 0 ? MessageType::ParameterObservation : MessageType::ParameterCommand;
    ASSERT_TRUE(refused_with_protocol_error(plugin, type, {0xff, 0xff})) << index;
    ++answered;
  }
  EXPECT_EQ(answered, kRefused);
  // Another plugin registers meanwhile; the refused one is still registered and owns its instance.
  TestLiveTopologyClient other(port_);
  ASSERT_TRUE(other.ok()) << other.failure();
  ASSERT_TRUE(other.send_registration(registration(other, 6)).has_value());
  EXPECT_EQ(other.next_frame()->message_type, MessageType::SessionSetup);
  TestLiveTopologyClient duplicate(port_);
  ASSERT_TRUE(duplicate.ok()) << duplicate.failure();
  ASSERT_TRUE(duplicate.send_registration(registration(duplicate, 5)).has_value());
  EXPECT_EQ(duplicate.close_code(), 4003);
  // The other plugin's registration is the one change a later browser sees.
  const auto fresh = browser(2);
  ASSERT_TRUE(fresh->ok()) << fresh->failure();
  const auto after = fresh->resume_fresh();
  ASSERT_TRUE(after.has_value());
  const auto added = registration(other, 6).snapshot().parameters();
  auto expected = before->parameters();
  for (const auto& parameter : after->parameters()) {
    if (parameter.instance_id == instance(6)) expected.push_back(parameter);
  }
  EXPECT_EQ(after->parameters().size(), before->parameters().size() + added.size());
  EXPECT_EQ(after->parameters(), expected);
  const auto lines = stop_daemon();
  EXPECT_EQ(events(lines, "plugin_observation_rejected").size(), static_cast<std::size_t>(kRefused / 2));
}

TEST_F(LiveTopologyPlugin, ABrowsersCommandReachesTheTestPluginWhoseEchoComesBackAsTheAcknowledgementAndTheDelta) {
  TestLiveTopologyClient plugin(port_);
  ASSERT_TRUE(plugin.ok()) << plugin.failure();
  const auto registered = registration(plugin, 9);
  ASSERT_TRUE(plugin.send_registration(registered).has_value());
  ASSERT_TRUE(plugin.next_frame().has_value());
  const auto watcher = browser(1);
  const auto commander = browser(2);
  for (const auto* client : {watcher.get(), commander.get()}) ASSERT_TRUE(client->ok()) << client->failure();
  ASSERT_TRUE(watcher->resume_fresh().has_value());
  const auto snapshot = commander->resume_fresh();
  ASSERT_TRUE(snapshot.has_value());
  const auto gain = registered.snapshot().parameters().back();
  const auto current = std::ranges::find_if(snapshot->parameters(), [&](const auto& entry) {
    return entry.address() == gain.address();
  });
  ASSERT_NE(current, snapshot->parameters().end());

  const protocol::ParameterCommand command{gain.instance_id, gain.parameter_id, numbered("76", 1),
                                           GesturePhase::end, 0.75, current->parameter_revision};
  const auto sent = commander->send(MessageType::ParameterCommand, protocol::protocol_encode_parameter_command(command));
  ASSERT_TRUE(sent.has_value());
  // The plugin gets the command with the browser's origin and applies it.
  const auto forwarded = plugin.next_frame();
  ASSERT_TRUE(forwarded.has_value());
  ASSERT_EQ(forwarded->message_type, MessageType::ParameterCommand);
  EXPECT_EQ(forwarded->origin, sent->origin);
  EXPECT_EQ(protocol::protocol_decode_parameter_command(forwarded->payload).value(), command);
  ASSERT_TRUE(plugin.send(MessageType::ParameterObservation,
                          protocol::protocol_encode_parameter_observation(
                              {gain.instance_id, gain.parameter_id, 0.75, protocol::ObservationCause::command_echo}),
                          {1, 5}, forwarded->origin)
                  .has_value());

  // The browser hears forwarded, then applied at the plugin's value, then the change; the other
  // browser only the change.
  std::vector<std::uint32_t> statuses;
  std::optional<ReadAcknowledgement> applied;
  bool changed = false;
  while (!changed) {
    const auto frame = commander->next_frame();
    ASSERT_TRUE(frame.has_value());
    if (frame->message_type == MessageType::ParameterAcknowledgement) {
      EXPECT_EQ(frame->origin, sent->origin);
      const auto acknowledgement = read_acknowledgement(frame->payload);
      ASSERT_TRUE(acknowledgement.has_value());
      statuses.push_back(acknowledgement->status);
      applied = acknowledgement;
    }
    changed = frame->message_type == MessageType::StateDelta;
  }
  EXPECT_EQ(statuses, (std::vector<std::uint32_t>{static_cast<std::uint32_t>(protocol::AcknowledgementStatus::forwarded),
                                                  static_cast<std::uint32_t>(protocol::AcknowledgementStatus::applied)}));
  ASSERT_TRUE(applied.has_value());
  EXPECT_EQ(applied->authoritative_value, 0.75);
  EXPECT_EQ(applied->parameter_revision, current->parameter_revision + 1);
  std::optional<protocol::MessageEnvelope> delta;
  while ((delta = watcher->next_frame()) && delta->message_type != MessageType::StateDelta) {
    EXPECT_NE(delta->message_type, MessageType::ParameterAcknowledgement) << "an acknowledgement for another browser";
  }
  EXPECT_TRUE(delta.has_value());
  (void)stop_daemon();
}

TEST_F(LiveTopologyPlugin, ANewSourceClosesABrowserWithoutTopologyDeliveriesAndUpdatesTheOthers) {
  const auto plain = browser(1, false);
  const auto subscribed = browser(2);
  for (const auto* client : {plain.get(), subscribed.get()}) ASSERT_TRUE(client->ok()) << client->failure();
  ASSERT_TRUE(plain->resume_fresh().has_value());
  ASSERT_TRUE(subscribed->resume_fresh().has_value());
  TestLiveTopologyClient plugin(port_);
  ASSERT_TRUE(plugin.ok()) << plugin.failure();
  ASSERT_TRUE(plugin.send_registration(registration(plugin, 8)).has_value());
  ASSERT_TRUE(plugin.next_frame().has_value());

  EXPECT_EQ(plain->close_code(), 1012);
  const auto setup = subscribed->next_frame();
  ASSERT_TRUE(setup.has_value());
  ASSERT_EQ(setup->message_type, MessageType::SessionSetup);
  const auto instances = protocol::protocol_decode_session_setup(setup->payload).value().instance_manifest();
  EXPECT_TRUE(std::ranges::any_of(instances, [](const auto& entry) { return entry.instance_id() == instance(8); }));
  const auto details = close_details(stop_daemon());
  EXPECT_NE(std::ranges::find(details, "source topology changed; reconnect for a fresh baseline"), details.end());
}

TEST_F(LiveTopologyPlugin, APluginThatReconnectsWithinTheGraceRegistersItsInstanceAgain) {
  {
    TestLiveTopologyClient plugin(port_);
    ASSERT_TRUE(plugin.ok()) << plugin.failure();
    ASSERT_TRUE(plugin.send_registration(registration(plugin, 4)).has_value());
    ASSERT_TRUE(plugin.next_frame().has_value());
    plugin.close();
  }
  // The reconnect must come after the daemon saw the drop: until then the first connection still
  // owns the instance, and a duplicate is refused with 4003.
  ASSERT_TRUE(daemon_->wait_for_stdout("\"plugin_source_unregistered\"", 10s)) << daemon_->stderr_text();
  TestLiveTopologyClient again(port_);
  ASSERT_TRUE(again.ok()) << again.failure();
  ASSERT_TRUE(again.send_registration(registration(again, 4)).has_value());
  std::optional<protocol::MessageEnvelope> reply = again.next_frame();
  ASSERT_TRUE(reply.has_value()) << "close code " << again.close_code().value_or(0);
  EXPECT_EQ(reply->message_type, MessageType::SessionSetup);
  const auto lines = stop_daemon();
  EXPECT_EQ(events(lines, "plugin_source_handshake_complete").size(), 2U);
}

TEST_F(LiveTopologyPlugin, ANodeBrowserNegotiatesResumesAndReceivesTheFakeSynthsSnapshot) {
  if (!test_support::is_executable(BRINDLEX_NODE_EXECUTABLE)) GTEST_SKIP() << "Node.js is not installed";
  const auto exchange = run_browser({BRINDLEX_NODE_EXECUTABLE, BRINDLEX_BROWSER_CLIENT_SCRIPT, std::to_string(port_)});
  EXPECT_EQ(exchange.status, 0);
  expect_resumed_with_the_fake_synth(exchange);
  const auto lines = stop_daemon();
  const auto done = events(lines, "application_handshake_complete");
  ASSERT_EQ(done.size(), 1U);
  EXPECT_EQ(done[0]["recovery_mode"], "snapshot");
}

TEST_F(LiveTopologyPlugin, ANodeBrowserMovesTheFakeSynthAndReceivesTheAcknowledgementsAndTheDelta) {
  if (!test_support::is_executable(BRINDLEX_NODE_EXECUTABLE)) GTEST_SKIP() << "Node.js is not installed";
  const auto exchange =
      run_browser({BRINDLEX_NODE_EXECUTABLE, BRINDLEX_BROWSER_CLIENT_SCRIPT, std::to_string(port_), "0.25"});
  EXPECT_EQ(exchange.status, 0);
  expect_moved_to_a_quarter(exchange);
  (void)stop_daemon();
}

TEST_F(LiveTopologyPlugin, APageInHeadlessChromiumResumesMovesTheFakeSynthAndReceivesTheAcknowledgementsAndTheDelta) {
  if (!test_support::is_executable(BRINDLEX_NODE_EXECUTABLE)) GTEST_SKIP() << "Node.js is not installed";
  if (!test_support::is_executable(BRINDLEX_CHROMIUM_EXECUTABLE)) GTEST_SKIP() << "Chromium is not installed";
  const auto exchange = run_browser({BRINDLEX_NODE_EXECUTABLE, BRINDLEX_CHROMIUM_EXCHANGE_SCRIPT,
                                     BRINDLEX_CHROMIUM_EXECUTABLE, std::to_string(port_), "0.25"},
                                    60000ms);
  EXPECT_EQ(exchange.status, 0) << exchange.failure;
  EXPECT_TRUE(exchange.steps.contains("DONE")) << exchange.failure;
  expect_resumed_with_the_fake_synth(exchange);
  expect_moved_to_a_quarter(exchange);
  const auto lines = stop_daemon();
  EXPECT_EQ(events(lines, "application_handshake_complete").size(), 1U);
}

}  // namespace
}  // namespace brindlex::e2e
