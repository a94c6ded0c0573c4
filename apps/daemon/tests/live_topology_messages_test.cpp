// The application messages of live-topology connections against the real authority worker: the
// first-message rules, a plugin's chunked registration and its one reply, the duplicate instance,
// the refusals that keep a connection open, and a command's road from a client to a plugin.

#include "brindlex/daemon/live_topology/live_topology_messages.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "authority_fixture.hpp"
#include "brindlex/plugin_bridge/chunking.hpp"
#include "brindlex/plugin_bridge/registration.hpp"
#include "brindlex/protocol/parameter_messages.hpp"
#include "brindlex/protocol/protocol_error.hpp"
#include "brindlex/protocol/resume.hpp"
#include "brindlex/test_support/eventually.hpp"
#include "test_support.hpp"

namespace brindlex::daemon {
namespace {

using protocol::MessageType;
using namespace std::chrono_literals;

// Plugins speak as the plugin bridge's source.
protocol::Identity plugin_source() { return plugin_bridge::plugin_bridge_source_id().value(); }

struct RecordingPeer final : LiveTopologyPeer {
  base::Result<void, std::string> send_binary(std::span<const std::uint8_t> message) override {
    if (fail_sends) return std::unexpected(std::string("peer is gone"));
    sent.emplace_back(message.begin(), message.end());
    return {};
  }
  void close(CloseDiagnostic diagnostic) override { closes.push_back(diagnostic); }
  std::vector<std::vector<std::uint8_t>> sent;
  std::vector<CloseDiagnostic> closes;
  bool fail_sends = false;
};

struct Authority {
  AuthorityHandle handle = start_authority_worker(testing::id(0x7e), std::make_shared<DeliveryCounters>(), {}).value();
  AuthorityClient client = handle.client();
  ~Authority() { (void)authority_stop(handle); }
};

// One negotiated connection and the peer at its other end.
struct Connection {
  // `daemon_resume`: the daemon's own resume with its recovery frames; else a bare attach and activation.
  Connection(Authority& authority, const Logger& logger, std::uint64_t connection_id, const protocol::Identity& source_id,
             bool daemon_resume = false)
      : identity{"127.0.0.1:50000", connection_id, "run"},
        source(source_id),
        messages(
            LiveTopologyMessageContext{.session = session,
                                       .accepted = {source, negotiated()},
                                       .authority = authority.client,
                                       .identity = identity,
                                       .logger = logger,
                                       .clock = clock},
            peer, daemon_resume ? LiveTopologyMessages::ClientResume{} : [this, &authority](const protocol::MessageEnvelope& resume) -> base::Result<ClientLink, ConnectionOutcome> {
              auto request = protocol::protocol_decode_state_resume(resume.payload).value();
              auto attached = authority_attach_client(authority.client, identity.connection_id, session.session_id(),
                                                      source, 8192, request, 2s, subscribed);
              if (!attached) return std::unexpected(ConnectionOutcome::abrupt(attached.error().text()));
              baseline = attached->second.baseline.state_snapshot;
              if (auto activated = authority_activate_client_baseline(attached->first, 2s); !activated) {
                return std::unexpected(ConnectionOutcome::abrupt(activated.error().text()));
              }
              return std::move(attached->first);
            }) {}

  protocol::NegotiatedTransport negotiated() {
    const auto limits = protocol::check_transport_limits(8192, 8192).value();
    auto offer = protocol::transport_offer_new({{1, 5}}, {protocol::WireCodec::Protobuf}, {protocol::Compression::None},
                                               limits)
                     .value();
    return protocol::negotiate_transport(session.local_offer(), offer).value();
  }

  protocol::MessageEnvelope envelope(MessageType type, std::vector<std::uint8_t> payload, bool causal_root = true) {
    ++sequence;
    const auto message = protocol::protocol_derive_message_id(session.session_id(), source, sequence);
    const auto origin = causal_root ? message : protocol::protocol_derive_message_id(session.session_id(), source, 0);
    return {{1, 5}, type, session.session_id(), source, message, sequence, {source, origin}, 1, std::move(payload)};
  }
  BinaryVerdict send(MessageType type, std::vector<std::uint8_t> payload) {
    last_sent = envelope(type, std::move(payload));
    return messages.handle(*last_sent);
  }
  // Registers the plugin's own contract for `instance`; the verdict of the last chunk.
  BinaryVerdict register_plugin(const protocol::Identity& instance) {
    plugin = plugin_bridge::build_plugin_bridge_registration(session.session_id(), instance, "Instance", 0.5).value();
    BinaryVerdict last;
    auto chunks = plugin_bridge::chunk_plugin_registration(*plugin, 2048).value();
    for (auto& chunk : chunks) {
      auto next = envelope(chunk.message_type, std::move(chunk.payload));
      if (!first_setup) first_setup = protocol::MessageOrigin{next.source_id, next.message_id};
      last = messages.handle(next);
      if (last.end) break;
    }
    return last;
  }
  protocol::MessageEnvelope received(std::size_t index) {
    return protocol::protocol_decode_frame(peer.sent.at(index), messages_transport()).value();
  }
  protocol::NegotiatedTransport messages_transport() { return negotiated(); }

  std::shared_ptr<base::ManualClock> clock = std::make_shared<base::ManualClock>();
  LiveTopologySession session = LiveTopologySession::make(8192, clock).value();
  ConnectionIdentity identity;
  protocol::Identity source;
  RecordingPeer peer;
  std::optional<protocol::StateSnapshot> baseline;
  std::optional<plugin_bridge::PluginBridgeRegistration> plugin;
  std::optional<protocol::MessageOrigin> first_setup;
  std::optional<protocol::MessageEnvelope> last_sent;
  std::uint64_t sequence = 0;
  bool subscribed = true;  // named the live-topology subprotocol: takes topology deliveries
  LiveTopologyMessages messages;
};

class LiveTopologyMessagesTest : public ::testing::Test {
 protected:
  std::shared_ptr<testing::CapturingSink> sink = std::make_shared<testing::CapturingSink>();
  Logger logger = Logger::make("info", sink).value();
  Authority authority;

  std::vector<nlohmann::json> events(std::string_view name) {
    std::vector<nlohmann::json> found;
    for (const auto& line : sink->lines()) {
      auto fields = nlohmann::json::parse(line)["fields"];
      if (fields.value("event", "") == name) found.push_back(std::move(fields));
    }
    return found;
  }
  // The sent frame `index` is the protocol.error refusing `refused` with `text`.
  static void expect_refusal(Connection& connection, std::size_t index, const protocol::MessageEnvelope& refused,
                             std::string_view text) {
    const auto frame = connection.received(index);
    EXPECT_EQ(frame.message_type, MessageType::ProtocolError);
    EXPECT_EQ(frame.origin, refused.origin);
    const auto error = protocol::protocol_error_new(protocol::ProtocolErrorCode::message_refused, std::string(text),
                                                    refused.message_id, false, {})
                           .value();
    EXPECT_EQ(frame.payload, protocol::protocol_encode_protocol_error(error)) << text;
  }
};

TEST_F(LiveTopologyMessagesTest, TheFirstMessageMustBeBoundAndAResumeOrASetup) {
  struct Case {
    const char* name;
    MessageType type;
    bool causal_root;
    std::string detail;
  };
  const std::vector<Case> cases = {
      {"a command first", MessageType::ParameterCommand, true,
       "initial application message must be state.resume or plugin session.setup"},
      {"an observation first", MessageType::ParameterObservation, true,
       "initial application message must be state.resume or plugin session.setup"},
      {"an origin naming another message", MessageType::StateResume, false,
       "initial application message identity is not bound to the accepted connection"},
  };
  std::uint64_t connection_id = 1;
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    Connection connection(authority, logger, connection_id++, testing::id(0x20));
    const auto verdict = connection.messages.handle(connection.envelope(test.type, {}, test.causal_root));
    ASSERT_TRUE(verdict.end.has_value());
    EXPECT_EQ(verdict.end->kind, ConnectionOutcome::Kind::closed_with_diagnostic);
    EXPECT_EQ(verdict.end->diagnostic, CloseDiagnostic::application_protocol_error);
    EXPECT_EQ(verdict.end->detail, test.detail);
    EXPECT_EQ(connection.peer.closes, std::vector{CloseDiagnostic::application_protocol_error});
    EXPECT_TRUE(connection.peer.sent.empty());
  }
  // Another source in the envelope than the one the transport offer named.
  Connection connection(authority, logger, connection_id, testing::id(0x20));
  auto envelope = connection.envelope(MessageType::StateResume, {});
  envelope.source_id = envelope.origin.source_id = testing::id(0x21);
  EXPECT_EQ(connection.messages.handle(envelope).end->detail,
            "initial application message identity is not bound to the accepted connection");
}

TEST_F(LiveTopologyMessagesTest, ARegisteredPluginHearsOneSetupForItsFirstAndMayOnlyObserve) {
  Connection plugin(authority, logger, 1, plugin_source());
  const auto verdict = plugin.register_plugin(testing::instance(1));
  ASSERT_FALSE(verdict.end.has_value()) << verdict.end->detail;
  EXPECT_TRUE(verdict.activity);
  ASSERT_NE(plugin.messages.plugin(), nullptr);
  EXPECT_FALSE(plugin.messages.registering());

  ASSERT_EQ(plugin.peer.sent.size(), 1U);  // exactly one reply
  const auto reply = plugin.received(0);
  EXPECT_EQ(reply.message_type, MessageType::SessionSetup);
  EXPECT_EQ(reply.origin, *plugin.first_setup);
  EXPECT_EQ(protocol::protocol_decode_session_setup(reply.payload).value(), plugin.plugin->session());
  const auto done = events("plugin_source_handshake_complete");
  ASSERT_EQ(done.size(), 1U);
  EXPECT_EQ(done[0]["source_id"], plugin.source.text());
  EXPECT_EQ(done[0]["instance_id"], testing::instance(1).text());

  // Refusals that keep the connection: a command, and an observation that does not decode.
  const auto command = plugin.envelope(MessageType::ParameterCommand, {});
  const auto refused = plugin.messages.handle(command);
  EXPECT_FALSE(refused.end.has_value());
  EXPECT_FALSE(refused.activity);
  expect_refusal(plugin, 1, command, LiveTopologyMessages::kPluginOnlyObservations);

  const auto broken = plugin.send(MessageType::ParameterObservation, {0xff});
  EXPECT_FALSE(broken.end.has_value());
  expect_refusal(plugin, 2, *plugin.last_sent, "parameter.observation payload is invalid");
  const auto rejected = events("plugin_observation_rejected");
  ASSERT_EQ(rejected.size(), 1U);
  EXPECT_EQ(rejected[0]["detail"],
            protocol::protocol_decode_parameter_observation(std::vector<std::uint8_t>{0xff}).error().text());

  // Its answer to a display-text request the daemon passed on is taken; one whose text breaks the
  // display rules is refused, and the connection stays.
  const auto answered = plugin.send(MessageType::ParameterDisplayTextResponse,
                                    protocol::protocol_encode_display_text_response(
                                        {testing::instance(1), testing::parameter(1), 0.5, "-6.0 dB"}));
  EXPECT_FALSE(answered.end.has_value());
  EXPECT_TRUE(answered.activity);
  const auto padded = plugin.send(MessageType::ParameterDisplayTextResponse,
                                  protocol::protocol_encode_display_text_response(
                                      {testing::instance(1), testing::parameter(1), 0.5, "-6.0 dB "}));
  EXPECT_FALSE(padded.end.has_value());
  expect_refusal(plugin, 3, *plugin.last_sent, "parameter.display_text.response payload is invalid");
  EXPECT_TRUE(plugin.peer.closes.empty());
}

TEST_F(LiveTopologyMessagesTest, ASecondLiveConnectionForAnInstanceIsClosedWith4003) {
  Connection first(authority, logger, 1, plugin_source());
  ASSERT_FALSE(first.register_plugin(testing::instance(2)).end.has_value());
  Connection second(authority, logger, 2, plugin_source());
  const auto verdict = second.register_plugin(testing::instance(2));
  ASSERT_TRUE(verdict.end.has_value());
  EXPECT_EQ(verdict.end->diagnostic, CloseDiagnostic::duplicate_plugin_instance);
  EXPECT_EQ(verdict.end->detail,
            "plugin instance " + testing::instance(2).text() + " is already owned by a live connector");
  EXPECT_EQ(second.peer.closes, std::vector{CloseDiagnostic::duplicate_plugin_instance});
  EXPECT_TRUE(second.peer.sent.empty());  // no reply
  EXPECT_EQ(second.messages.plugin(), nullptr);
}

TEST_F(LiveTopologyMessagesTest, AReplyThatCannotBeSentEndsAbruptlyAndFreesTheInstance) {
  {
    Connection plugin(authority, logger, 1, plugin_source());
    plugin.peer.fail_sends = true;
    const auto verdict = plugin.register_plugin(testing::instance(3));
    ASSERT_TRUE(verdict.end.has_value());
    EXPECT_EQ(verdict.end->kind, ConnectionOutcome::Kind::abrupt_disconnect);
    EXPECT_TRUE(plugin.peer.closes.empty());
  }
  // The released connector unregistered the connection: the instance may register again.
  BinaryVerdict verdict;
  for (int attempt = 0; attempt < 100; ++attempt) {
    Connection retry(authority, logger, 10 + static_cast<std::uint64_t>(attempt), plugin_source());
    verdict = retry.register_plugin(testing::instance(3));
    if (!verdict.end) break;
    std::this_thread::sleep_for(10ms);  // the authority sees the dropped link within a turn
  }
  EXPECT_FALSE(verdict.end.has_value()) << verdict.end->detail;
}

TEST_F(LiveTopologyMessagesTest, ARegistrationPastItsTimeLimitIsClosedEvenWhenSilent) {
  Connection plugin(authority, logger, 1, plugin_source());
  plugin.plugin = plugin_bridge::build_plugin_bridge_registration(plugin.session.session_id(), testing::instance(4),
                                                                  "Instance", 0.5)
                      .value();
  const auto start = plugin.clock->now();
  ASSERT_TRUE(plugin.messages
                  .handle(plugin.envelope(MessageType::SessionSetup,
                                          protocol::protocol_encode_session_setup(plugin.plugin->session())))
                  .activity);
  EXPECT_TRUE(plugin.messages.registering());
  // The session loop waits for the moment the check first closes.
  EXPECT_EQ(plugin.messages.registration_deadline(), start + 60s + 1ms);
  plugin.clock->advance(60s);
  EXPECT_FALSE(plugin.messages.check_registration_deadline().has_value());
  plugin.clock->advance(1ms);
  const auto ended = plugin.messages.check_registration_deadline();
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(ended->detail, "plugin registration exceeded its time limit");
  EXPECT_EQ(plugin.peer.closes, std::vector{CloseDiagnostic::application_protocol_error});
  EXPECT_FALSE(plugin.messages.registering());
}

TEST_F(LiveTopologyMessagesTest, AClientsCommandReachesThePluginAndItsRefusalsKeepItConnected) {
  Connection plugin(authority, logger, 1, plugin_source());
  ASSERT_FALSE(plugin.register_plugin(testing::instance(5)).end.has_value());
  Connection client(authority, logger, 2, testing::id(0x40));
  // A fresh resume: field 1, the version 1.5, and nothing else.
  const auto resumed = client.send(MessageType::StateResume, {0x0a, 0x04, 0x08, 0x01, 0x10, 0x05});
  ASSERT_FALSE(resumed.end.has_value()) << resumed.end->detail;
  ASSERT_NE(client.messages.client(), nullptr);

  // Refused: an undecodable command (logged), a display-text request that does not decode, a setup.
  EXPECT_FALSE(client.send(MessageType::ParameterCommand, {0xff}).end.has_value());
  expect_refusal(client, 0, *client.last_sent, "parameter.command payload is invalid");
  EXPECT_EQ(events("parameter_command_rejected").size(), 1U);
  EXPECT_FALSE(client.send(MessageType::ParameterDisplayTextRequest, {0xff}).end.has_value());
  expect_refusal(client, 1, *client.last_sent, "parameter.display_text.request payload is invalid");
  EXPECT_EQ(events("parameter_display_text_rejected").size(), 1U);
  EXPECT_FALSE(client.send(MessageType::SessionSetup, {}).end.has_value());
  expect_refusal(client, 2, *client.last_sent, LiveTopologyMessages::kClientOnlyCommands);
  EXPECT_TRUE(client.peer.closes.empty());
  ASSERT_FALSE(plugin.messages.plugin()->poll_command().value().has_value());  // nothing reached the plugin

  // The gain parameter at the revision the client's baseline shows.
  const auto gain = plugin.plugin->snapshot().parameters().back();
  std::uint64_t revision = 0;
  for (const auto& entry : client.baseline->parameters()) {
    if (entry.address() == gain.address()) revision = entry.parameter_revision;
  }
  const protocol::ParameterCommand command{gain.instance_id, gain.parameter_id, testing::id(0x50),
                                           GesturePhase::begin, 0.75, revision};
  const auto sent = client.envelope(MessageType::ParameterCommand, protocol::protocol_encode_parameter_command(command));
  ASSERT_TRUE(client.messages.handle(sent).activity);
  std::optional<QueuedPluginCommand> forwarded;
  (void)test_support::eventually(
      [&] {
        forwarded = plugin.messages.plugin()->poll_command().value();
        return forwarded.has_value();
      },
      test_support::kEventuallyLimit, 5ms);
  ASSERT_TRUE(forwarded.has_value());
  EXPECT_EQ(forwarded->origin.message_id, sent.message_id);
  EXPECT_EQ(forwarded->origin.source_id, client.source);
}

TEST_F(LiveTopologyMessagesTest, TheDaemonsResumeSendsTheRecoveryFramesInOrderAndActivatesTheClient) {
  Connection client(authority, logger, 1, testing::id(0x40), true);
  const auto resumed = client.send(MessageType::StateResume, {0x0a, 0x04, 0x08, 0x01, 0x10, 0x05});
  ASSERT_FALSE(resumed.end.has_value()) << resumed.end->detail;
  EXPECT_TRUE(resumed.activity);
  ASSERT_NE(client.messages.client(), nullptr);
  std::vector<MessageType> types;
  for (std::size_t index = 0; index < client.peer.sent.size(); ++index) types.push_back(client.received(index).message_type);
  ASSERT_FALSE(types.empty());
  EXPECT_EQ(types.front(), MessageType::SessionSetup);
  EXPECT_EQ(types.back(), MessageType::StateSnapshot);  // a fresh client gets the snapshot last
  EXPECT_NE(std::ranges::find(types, MessageType::StateResumePlan), types.end());
  const auto done = events("application_handshake_complete");
  ASSERT_EQ(done.size(), 1U);
  EXPECT_EQ(done[0]["recovery_mode"], "snapshot");
  EXPECT_EQ(done[0]["recovery_reason"], "fresh");
  EXPECT_FALSE(done[0].contains("requested_revision"));

  // An undecodable state.resume closes with the decoder's text.
  Connection broken(authority, logger, 2, testing::id(0x41), true);
  const auto refused = broken.send(MessageType::StateResume, {0xff});
  ASSERT_TRUE(refused.end.has_value());
  EXPECT_EQ(refused.end->diagnostic, CloseDiagnostic::application_protocol_error);
  EXPECT_EQ(refused.end->detail, protocol::protocol_decode_state_resume(std::vector<std::uint8_t>{0xff}).error().text());
}

// What the authority raised on a role, checked once per turn; waits for the worker to raise it.
std::optional<ConnectionOutcome> flagged(Connection& connection) {
  std::optional<ConnectionOutcome> ended;
  (void)test_support::eventually(
      [&] {
        ended = connection.messages.check_role_flags();
        return ended.has_value();
      },
      test_support::kEventuallyLimit, 5ms);
  return ended;
}

TEST_F(LiveTopologyMessagesTest, WhatTheAuthorityRaisesOnARoleClosesTheConnectionWithItsOwnText) {
  const auto resume = std::vector<std::uint8_t>{0x0a, 0x04, 0x08, 0x01, 0x10, 0x05};
  Connection unsubscribed(authority, logger, 1, testing::id(0x40));
  unsubscribed.subscribed = false;
  ASSERT_FALSE(unsubscribed.send(MessageType::StateResume, resume).end.has_value());
  Connection subscribed(authority, logger, 2, testing::id(0x41));
  ASSERT_FALSE(subscribed.send(MessageType::StateResume, resume).end.has_value());
  Connection flooding(authority, logger, 3, testing::id(0x42));
  ASSERT_FALSE(flooding.send(MessageType::StateResume, resume).end.has_value());
  EXPECT_FALSE(unsubscribed.messages.check_role_flags().has_value());

  // A new source: the client without topology deliveries is told to reconnect; the other one is not.
  Connection plugin(authority, logger, 4, plugin_source());
  ASSERT_FALSE(plugin.register_plugin(testing::instance(6)).end.has_value());
  auto ended = flagged(unsubscribed);
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(ended->diagnostic, CloseDiagnostic::source_topology_changed);
  EXPECT_EQ(ended->detail, "source topology changed; reconnect for a fresh baseline");
  EXPECT_EQ(unsubscribed.peer.closes, std::vector{CloseDiagnostic::source_topology_changed});
  EXPECT_FALSE(subscribed.messages.check_role_flags().has_value());

  // A client that never takes its deliveries: refusals of commands for a parameter nobody has fill
  // its bounded queue.
  for (std::size_t index = 0; index <= kReliableDeliveryLimit; ++index) {
    const protocol::ParameterCommand command{testing::instance(9), testing::id(0x60), testing::id(0x61),
                                             GesturePhase::end, 0.5, 0};
    ASSERT_FALSE(flooding.send(MessageType::ParameterCommand, protocol::protocol_encode_parameter_command(command))
                     .end.has_value());
  }
  ended = flagged(flooding);
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(ended->diagnostic, CloseDiagnostic::application_protocol_error);
  EXPECT_EQ(ended->detail, "bounded authoritative delivery queue overflowed");

  // A plugin that observes an instance it does not own.
  const protocol::ParameterObservation foreign{testing::instance(7), plugin.plugin->snapshot().parameters().back().parameter_id,
                                               0.5, protocol::ObservationCause::host_other};
  ASSERT_FALSE(plugin.send(MessageType::ParameterObservation, protocol::protocol_encode_parameter_observation(foreign))
                   .end.has_value());
  ended = flagged(plugin);
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(ended->diagnostic, CloseDiagnostic::application_protocol_error);
  EXPECT_EQ(ended->detail, "plugin observation identity is not bound to the connection");
}

TEST_F(LiveTopologyMessagesTest, APluginThatNeverTakesItsCommandsIsClosedWhenTheirQueueOverflows) {
  Connection plugin(authority, logger, 1, plugin_source());
  ASSERT_FALSE(plugin.register_plugin(testing::instance(8)).end.has_value());
  const auto gain = plugin.plugin->snapshot().parameters().back();
  // A client may have one command pending per parameter: one more client than the queue holds.
  std::vector<std::unique_ptr<Connection>> clients;
  for (std::size_t index = 0; index <= kPluginCommandLimit; ++index) {
    auto& client = *clients.emplace_back(std::make_unique<Connection>(
        authority, logger, 10 + index, testing::id(static_cast<std::uint8_t>(0x40 + index))));
    ASSERT_FALSE(client.send(MessageType::StateResume, {0x0a, 0x04, 0x08, 0x01, 0x10, 0x05}).end.has_value());
    std::uint64_t revision = 0;
    for (const auto& entry : client.baseline->parameters()) {
      if (entry.address() == gain.address()) revision = entry.parameter_revision;
    }
    const protocol::ParameterCommand command{gain.instance_id, gain.parameter_id, testing::id(0x50),
                                             GesturePhase::end, 0.75, revision};
    ASSERT_FALSE(client.send(MessageType::ParameterCommand, protocol::protocol_encode_parameter_command(command))
                     .end.has_value());
  }
  const auto ended = flagged(plugin);
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(ended->detail, "bounded plugin command queue overflowed");
  EXPECT_EQ(plugin.peer.closes, std::vector{CloseDiagnostic::application_protocol_error});
}

}  // namespace
}  // namespace brindlex::daemon
