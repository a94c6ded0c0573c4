/*
 * Runs the real hosted connector inside a bridge runtime against a scripted daemon, and checks
 * what crosses the connection in both directions. The usual path is to announce the daemon in a
 * private runtime directory, start the bridge, take the daemon's session and wait until the
 * registration is current. Commands then travel from the session to the audio side, and
 * confirmations, plugin changes and display texts travel back. Faults and ended attempts are read
 * from a diagnostics object that the fixture shares with the connector. The later tests end
 * sessions in different ways and check that the connector tries again.
 */
#include "brindlex/plugin_core/hosted_connector.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "../../../../libs/plugin_host/hosted_bridge/tests/registration_fixture.hpp"
#include "brindlex/plugin_bridge/daemon_owner.hpp"
#include "brindlex/test_support/eventually.hpp"
#include "brindlex/test_support/temporary_folder.hpp"
#include "fake_daemon.hpp"

namespace brindlex::plugin_core {
namespace {

using namespace testing;
namespace hosted = plugin_host::hosted_bridge;
using hosted::testing::kTopology;
using hosted::testing::manifest_of;
using hosted::testing::test_identity;
using Clock = std::chrono::steady_clock;

// Only the retry pause is shortened; the other timings keep the connector's own values.
HostedConnectorTimings fast_timings() {
  HostedConnectorTimings timings;
  timings.retry = 50ms;
  return timings;
}

// Ids run from 1 to count, so 8 gives 1 to 8 and id 9 is the first one unknown to such a
// registration. A count of 0 gives an empty list.
std::vector<std::uint32_t> native_ids(std::uint32_t count) {
  std::vector<std::uint32_t> ids;
  for (std::uint32_t id = 1; id <= count; ++id) ids.push_back(id);
  return ids;
}

// A private runtime directory whose owner file names a scripted daemon, and a bridge runtime whose
// connector is the real one.
class HostedConnectorTest : public ::testing::Test {
 protected:
  // Writing the owner file is a step of its own, so a test can start the bridge first and let the
  // daemon appear later.
  void announce(const FakeDaemon& daemon) { daemon.announce_in(runtime.path()); }
  // The wait bounds how long the start holds out for a first registration. When it runs out the
  // bridge still starts, with registration() empty, and the connector goes on trying; tests that
  // expect no registration therefore pass a short wait.
  hosted::HostedBridgeRuntime start(std::uint32_t parameters, std::chrono::milliseconds wait = 2000ms,
                                    HostedConnectorTimings timings = fast_timings()) {
    return hosted::HostedBridgeRuntime::start(runtime.path(), manifest_of(native_ids(parameters)), wait,
                                              hosted_connector_body(timings, diagnostics))
        .value();
  }
  // A test's local bridge is destroyed before the fixture's members, so the folder outlasts the
  // bridge that uses it.
  test_support::TemporaryFolder runtime{"brindlex-hosted-connector"};
  // Shared with the connector body, which reports into it while the test reads.
  std::shared_ptr<HostedConnectorDiagnostics> diagnostics = std::make_shared<HostedConnectorDiagnostics>();
};

// With 400 parameters none of the three parts of a registration fits one payload of 2048 bytes, so
// the splitting is exercised for setup, manifest and snapshot alike.
TEST_F(HostedConnectorTest, RegistersALargePluginInBoundedPayloadsAndReportsOnce) {
  FakeDaemon daemon;
  announce(daemon);
  auto runtime_bridge = start(400);
  ASSERT_TRUE(runtime_bridge.registration().has_value());
  const auto& report = *runtime_bridge.registration();
  EXPECT_EQ(report.identity, kTopology);
  EXPECT_EQ(report.parameter_count, 400U);
  auto session = daemon.next_session();
  ASSERT_NE(session, nullptr);
  // Index 0 counts setup messages, 1 manifest messages and 2 whatever else the registration holds,
  // which the checks below take to be snapshots.
  std::uint64_t counts[3] = {0, 0, 0};
  for (const auto& message : session->registration()) {
    EXPECT_LE(message.payload.size(), 2048U);
    EXPECT_EQ(message.source_id, kTopology.source_id);
    ++counts[message.message_type == MessageType::SessionSetup ? 0 : message.message_type == MessageType::ParameterManifest ? 1 : 2];
  }
  // More than one message of a kind shows that the part was really split; a smaller plugin could
  // meet the size limit without it.
  EXPECT_GT(counts[0], 1U);
  EXPECT_GT(counts[1], 1U);
  EXPECT_GT(counts[2], 1U);
  // The report's own counts must equal what the daemon received, so a part sent twice or left out
  // would show here.
  EXPECT_EQ(report.setup_messages, counts[0]);
  EXPECT_EQ(report.manifest_messages, counts[1]);
  EXPECT_EQ(report.snapshot_messages, counts[2]);
  // Polled, since the registration may become current a little after its report is available.
  EXPECT_TRUE(test_support::eventually([&] { return runtime_bridge.registration_current(); }));
}

TEST_F(HostedConnectorTest, CommandsReachTheSlotsAndConfirmationsAndChangesComeBack) {
  FakeDaemon daemon;
  announce(daemon);
  auto runtime_bridge = start(8);
  auto session = daemon.next_session();
  ASSERT_NE(session, nullptr);
  ASSERT_TRUE(test_support::eventually([&] { return runtime_bridge.registration_current(); }));
  // The audio side is taken out of the bridge for the test to play the plugin, and handed back by
  // return_audio at the end.
  auto audio = runtime_bridge.take_audio().value();
  // The second number matches the native id: this identity comes out of the slots as native_id 3.
  const auto parameter = test_identity(4, 3);

  // Daemon → slots: the command comes out on the plugin side with its native value.
  const auto origin = session->send_command(kTopology.instance_id, parameter, GesturePhase::update, 0.25);
  std::optional<hosted::HostedParameterCommand> command;
  // The predicate keeps what it pops, so the command is taken from the queue by the same call that
  // ends the wait. A failure prints the connector's last fault, which tells a dropped session from
  // a slow one.
  ASSERT_TRUE(test_support::eventually([&] { return (command = audio.pop_command()).has_value(); }))
      << diagnostics->reading().last_fault.value_or("no fault");
  EXPECT_EQ(command->native_id, 3U);
  EXPECT_EQ(command->normalized_value, 0.25);
  // These three calls are the plugin's half of a confirmation: the command is accepted, the result
  // flushed towards the connector, and the pending state cleared for the next round.
  audio.accept_command(*command);
  audio.flush_commands();
  audio.clear_pending();
  // Slots → daemon: the confirmation as an echo with the command's origin.
  const auto echo = session->read(1000ms);
  ASSERT_TRUE(echo.has_value());
  EXPECT_EQ(echo->origin, origin);
  // Whole payloads are compared, so instance, parameter, value and cause must all be right.
  EXPECT_EQ(echo->payload, protocol::protocol_encode_parameter_observation(
                               {kTopology.instance_id, parameter, 0.25, protocol::ObservationCause::command_echo}));
  // The counter is polled because the echo can reach the daemon before the slots have counted it.
  EXPECT_TRUE(test_support::eventually([&] { return runtime_bridge.slots().counters().commands_confirmed == 1; }));

  // A value the plugin reports itself goes out as a plugin_editor observation of its own.
  ASSERT_TRUE(audio.set_native(5, 1.5));
  const auto change = session->read(1000ms);
  ASSERT_TRUE(change.has_value());
  const auto observed = protocol::protocol_decode_parameter_observation(change->payload).value();
  EXPECT_EQ(observed, (protocol::ParameterObservation{kTopology.instance_id, test_identity(4, 5), 0.75,
                                                      protocol::ObservationCause::plugin_editor}));
  // A change without a command behind it names itself as its origin: its own source and its own
  // message id. The echo above carried the command's origin instead.
  EXPECT_EQ(change->origin, (protocol::MessageOrigin{kTopology.source_id, change->message_id}));
  // The audio side has to go back to the bridge it came from, and the bridge must accept it.
  ASSERT_TRUE(runtime_bridge.return_audio(std::move(audio)).has_value());
}

// Both kinds of outgoing traffic have to wake a connector that is blocked in its read. With a tick
// of 3000 ms and some 20 ms of it gone, an unwoken read would last about 2980 ms, past the 2500 ms
// the daemon side waits, so a lost wake fails the test.
TEST_F(HostedConnectorTest, ConfirmationsAndPluginChangesEndTheReadWait) {
  FakeDaemon daemon;
  announce(daemon);
  HostedConnectorTimings timings = fast_timings();
  timings.tick = 3000ms;  // a pass that waited out its read would take this long
  auto runtime_bridge = start(8, 2000ms, timings);
  auto session = daemon.next_session();
  ASSERT_NE(session, nullptr);
  ASSERT_TRUE(test_support::eventually([&] { return runtime_bridge.registration_current(); }));
  auto audio = runtime_bridge.take_audio().value();
  const auto parameter = test_identity(4, 3);
  for (int round = 0; round < 3; ++round) {
    (void)session->send_command(kTopology.instance_id, parameter, GesturePhase::update, 0.25);
    std::optional<hosted::HostedParameterCommand> command;
    ASSERT_TRUE(test_support::eventually([&] { return (command = audio.pop_command()).has_value(); })) << round;
    audio.accept_command(*command);
    std::this_thread::sleep_for(20ms);  // the connector is back in its read
    // Timing starts just before the flush, so the wait for the command and the pause are not
    // counted.
    const auto confirmed = Clock::now();
    audio.flush_commands();
    audio.clear_pending();
    const auto echo = session->read(2500ms);
    ASSERT_TRUE(echo.has_value()) << round;
    EXPECT_EQ(protocol::protocol_decode_parameter_observation(echo->payload).value().cause,
              protocol::ObservationCause::command_echo);
    // Half the tick is left as slack for a slow machine while still ruling out a read that ran its
    // full time.
    EXPECT_LT(Clock::now() - confirmed, 1500ms) << round;

    // The connector gets time to return to its read, so the change has to wake it again and cannot
    // ride along with the echo.
    std::this_thread::sleep_for(20ms);
    const auto changed = Clock::now();
    ASSERT_TRUE(audio.set_native(5, round % 2 == 0 ? 1.5 : 0.5));  // a new value each round (from 1.0)
    const auto change = session->read(2500ms);
    ASSERT_TRUE(change.has_value()) << round;
    EXPECT_EQ(protocol::protocol_decode_parameter_observation(change->payload).value().cause,
              protocol::ObservationCause::plugin_editor);
    EXPECT_LT(Clock::now() - changed, 1500ms) << round;
  }
  ASSERT_TRUE(runtime_bridge.return_audio(std::move(audio)).has_value());
}

// The daemon asks for a text: the owner is asked on its own thread, and its answer goes back under
// the request's origin. A value the plugin formats none for, and a parameter the registration does
// not have, get no answer (the daemon's wait runs out); none of it ends the session.
TEST_F(HostedConnectorTest, TextRequestsReachTheOwnerAndItsAnswersGoBackUnderTheirOrigin) {
  // Eight parameters are registered, so identity 9 below is just outside the registration.
  FakeDaemon daemon;
  announce(daemon);
  auto runtime_bridge = start(8);
  auto session = daemon.next_session();
  ASSERT_NE(session, nullptr);
  ASSERT_TRUE(test_support::eventually([&] { return runtime_bridge.registration_current(); }));
  auto& texts = runtime_bridge.text_requests();
  const auto ask = [&](const Identity& parameter, double value) {
    return session->send(MessageType::ParameterDisplayTextRequest,
                         protocol::protocol_encode_display_text_request({kTopology.instance_id, parameter, value}));
  };
  // Plays the owner's side: it polls for the next request and hands it over, or gives an empty
  // optional after the wait, which the callers assert on.
  const auto taken = [&] {
    std::optional<hosted::HostedTextRequest> request;
    EXPECT_TRUE(test_support::eventually([&] { return (request = texts.next_request()).has_value(); }));
    return request;
  };

  (void)ask(test_identity(4, 9), 0.5);  // not this registration's
  (void)ask(test_identity(4, 2), 0.5);
  const auto unformatted = taken();
  ASSERT_TRUE(unformatted.has_value());
  // The request for parameter 9 was sent first, so getting parameter 2 here shows that the unknown
  // one was dropped before it reached the owner.
  EXPECT_EQ(unformatted->native_id, 2U);
  // An empty answer settles the token without a text going to the daemon.
  texts.answer(unformatted->token, std::nullopt);
  (void)ask(test_identity(4, 3), 0.25);
  const auto padded = taken();
  ASSERT_TRUE(padded.has_value());
  texts.answer(padded->token, std::string(" 7 ms"));  // the display rules refuse it

  const auto origin = ask(test_identity(4, 3), 0.75);
  const auto request = taken();
  ASSERT_TRUE(request.has_value());
  EXPECT_EQ(request->native_id, 3U);
  EXPECT_EQ(request->normalized_value, 0.75);
  texts.answer(request->token, std::string("12.5 ms"));
  // The first message the daemon reads is the third answer. Had either of the two earlier requests
  // been answered, its response would have come first.
  const auto answer = session->read(1000ms);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->message_type, MessageType::ParameterDisplayTextResponse);
  EXPECT_EQ(answer->origin, origin);
  EXPECT_EQ(answer->payload, protocol::protocol_encode_display_text_response(
                                 {kTopology.instance_id, test_identity(4, 3), 0.75, "12.5 ms"}));
  EXPECT_FALSE(session->read(100ms).has_value());
  // The count covers attempts that have ended, so it stays 0 as long as the first session lives.
  EXPECT_EQ(diagnostics->reading().attempts, 0U);
}

TEST_F(HostedConnectorTest, IgnoresOtherMessagesAndEndsAtThe65thPendingCommand) {
  FakeDaemon daemon;
  announce(daemon);
  auto runtime_bridge = start(2);
  auto session = daemon.next_session();
  ASSERT_NE(session, nullptr);
  ASSERT_TRUE(test_support::eventually([&] { return runtime_bridge.registration_current(); }));
  (void)session->send(MessageType::ParameterUpdate, {});
  (void)session->send(MessageType::ParameterAcknowledgement, {});
  // Neither message gets a reply, and the attempt count below shows that neither ended the
  // session.
  EXPECT_FALSE(session->read(100ms).has_value());
  EXPECT_EQ(diagnostics->reading().attempts, 0U);
  // Nothing takes commands from the audio side here, so they pile up: 64 stay pending and the 65th
  // ends the session.
  for (int index = 0; index < 65; ++index) {
    (void)session->send_command(kTopology.instance_id, test_identity(4, 1), GesturePhase::update, 0.5);
  }
  // At least 1, because with a retry pause of 50 ms further attempts may have ended by the time
  // the test looks.
  ASSERT_TRUE(test_support::eventually([&] { return diagnostics->reading().attempts >= 1; }));
  EXPECT_EQ(diagnostics->reading().last_fault, "hosted parameter pending-command bound was reached");
}

TEST_F(HostedConnectorTest, ARetiredEpochEndsTheSessionWithinARoundAndTheNextRegisters) {
  FakeDaemon daemon;
  announce(daemon);
  auto runtime_bridge = start(4);
  auto first = daemon.next_session();
  ASSERT_NE(first, nullptr);
  ASSERT_TRUE(test_support::eventually([&] { return runtime_bridge.registration_current(); }));
  // Taken before the call, so the limit below covers the whole way from retiring the epoch to the
  // closed connection.
  const auto retired_at = Clock::now();
  (void)runtime_bridge.retire_connection_epoch();
  EXPECT_TRUE(first->wait_closed(1000ms));
  EXPECT_LT(Clock::now() - retired_at, 500ms);
  // The daemon is unchanged and still announced, so the connector comes back by itself with a
  // second session.
  auto second = daemon.next_session();
  ASSERT_NE(second, nullptr);
  EXPECT_TRUE(test_support::eventually([&] { return runtime_bridge.registration_current(); }));
  // The fault of the ended session can still be read after the next one has registered.
  EXPECT_EQ(diagnostics->reading().last_fault, "hosted state replaced; beginning a fresh parameter connection epoch");
}

TEST_F(HostedConnectorTest, ADaemonCloseIsAnsweredCleanlyAndRetried) {
  FakeDaemon daemon;
  announce(daemon);
  auto runtime_bridge = start(2);
  auto first = daemon.next_session();
  ASSERT_NE(first, nullptr);
  ASSERT_TRUE(test_support::eventually([&] { return runtime_bridge.registration_current(); }));
  (void)first->connection().close(net::CloseFrame{1000, "restart"});
  auto second = daemon.next_session();
  ASSERT_NE(second, nullptr);
  // One reading serves both checks, so they speak of the same moment.
  const auto reading = diagnostics->reading();
  EXPECT_FALSE(reading.last_fault.has_value());  // the close was a clean end
  // A clean end leaves no fault but still counts as an ended attempt.
  EXPECT_GE(reading.attempts, 1U);
}

// A refusal that repeats is asked again after the same pause each time, the connector's own
// 250 ms: a dozen refusals come within a few seconds (a pause that grew would take minutes).
TEST_F(HostedConnectorTest, ARefusedIdentityIsRetriedAfterTheSamePauseAndKeptForDiagnostics) {
  Script script;
  script.acknowledgement = Acknowledgement::two_plugins;
  FakeDaemon daemon(script);
  announce(daemon);
  // The default timings are used on purpose, since the connector's own pause is under test. The
  // wait is short because a registration that is refused does not arrive.
  auto runtime_bridge = start(2, 100ms, HostedConnectorTimings{});
  EXPECT_FALSE(runtime_bridge.registration().has_value());
  // Twelve refusals have eleven pauses between them, about 2.75 s at 250 ms each and well inside
  // the 20 s. Doubling from 250 ms would add up to about 512 s.
  ASSERT_TRUE(test_support::eventually([&] { return diagnostics->reading().attempts >= 12; }, 20s));
  const auto reading = diagnostics->reading();
  EXPECT_EQ(reading.last_fault, "daemon acknowledged a different hosted plugin identity");
  // The repeat count includes the first occurrence: twelve equal refusals give 12, not 11.
  EXPECT_GE(reading.repeats, 12U);
  EXPECT_FALSE(runtime_bridge.registration_current());
}

TEST_F(HostedConnectorTest, WithoutADaemonItKeepsTryingAndRegistersOnceOneAppears) {
  // Started before anything is announced, so the first attempts find no owner file.
  auto runtime_bridge = start(2, 100ms);
  EXPECT_FALSE(runtime_bridge.registration().has_value());
  ASSERT_TRUE(test_support::eventually([&] { return diagnostics->reading().attempts >= 3; }));
  // The fault must begin with the file's full path: the name is expected right after the directory
  // and one separator. A directory of 20 characters puts it at position 21. Without a fault the
  // search finds nothing and the check fails.
  EXPECT_EQ(diagnostics->reading().last_fault.value_or("").find("brindlex-daemon-owner.json: "), runtime.path().string().size() + 1);
  FakeDaemon daemon;
  announce(daemon);
  // No back-off for a daemon that is not there: the next attempt follows within the fixed pause.
  auto session = daemon.next_session(1000ms);
  ASSERT_NE(session, nullptr);
  EXPECT_TRUE(test_support::eventually([&] { return runtime_bridge.registration_current(); }));
}

}  // namespace
}  // namespace brindlex::plugin_core
