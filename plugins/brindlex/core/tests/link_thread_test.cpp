/*
 * Drives the plugin's daemon link through its C functions against scripted daemons, and checks
 * each stage from refused arguments to the final free. A test creates a link with a discovery
 * function, activates it, and lets the link's own thread discover, open, register and then serve
 * the connection. Commands arrive by poll, and confirmations and local gain changes go back as
 * observations. Commands carry an epoch and a change count, which together tell whether they are
 * still current. Ended attempts are written to a log that the link's thread fills and the test
 * waits on, and the last test replaces the clock to check the pauses exactly.
 */
#include "brindlex/plugin_core/link_thread.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <mutex>
#include <optional>

#include "brindlex/plugin_bridge/registration.hpp"
#include "brindlex/plugin_core/daemon_connection.hpp"
#include "brindlex/plugin_core/daemon_link.h"
#include "brindlex/plugin_core/registration.hpp"
#include "fake_daemon.hpp"
#include "brindlex/test_support/eventually.hpp"
#include "brindlex/test_support/ports.hpp"

namespace brindlex::plugin_core {
namespace {

using namespace testing;
using protocol::ObservationCause;
using Clock = std::chrono::steady_clock;

constexpr const char* kInstanceText = "1a2b3c4d-5e6f-4a0b-8c0d-0e0f10111213";
// Parsed from the same text the link is created with, so the identity the daemon side expects
// cannot drift from the one the link uses.
const Identity kInstance = protocol::protocol_parse_identity(kInstanceText).value();
const Identity kGain = plugin_bridge::gain_parameter_id().value();
const Identity kConnection = plugin_bridge::connection_parameter_id().value();
const Identity kSource = plugin_bridge::plugin_bridge_source_id().value();

// Short pauses keep the tests quick: 20 ms before the first attempt and 40 ms between attempts.
// Tests of the real pauses pass LinkTimings{} instead.
LinkTimings fast_timings() {
  LinkTimings timings;
  timings.start_delay = 20ms;
  timings.retry = base::BackoffPolicy::fixed(40ms);
  return timings;
}

// A link of the C ABI, created against a scripted daemon (or a discovery of the test's own).
class Link {
 public:
  // The environment is handed over whole at the start, so discovery, timings, clock and log have
  // to be set before the link's thread can run.
  Link(std::function<base::Result<LinkTarget, std::string>()> discover, LinkTimings timings, float gain = 0.5f,
       std::shared_ptr<const base::MonotonicClock> clock = base::steady_clock()) {
    LinkEnvironment environment;
    environment.discover = std::move(discover);
    environment.timings = timings;
    environment.clock = std::move(clock);
    // Called for an ended attempt with its fault. It captures this, so the object must stay where
    // it is until the handle is freed.
    environment.attempt_ended = [this](std::string_view fault) { log.add(fault); };
    handle = daemon_link_start(kInstanceText, gain, std::move(environment));
  }
  // The target is copied into the closure, so discovery does not reach back into the daemon object
  // and gives the same address at each attempt.
  Link(const FakeDaemon& daemon, LinkTimings timings = fast_timings(), float gain = 0.5f)
      : Link([target = daemon.target()]() -> base::Result<LinkTarget, std::string> { return target; }, timings,
             gain) {}
  // A null handle is accepted, which lets a test free the link early and set the handle to null.
  ~Link() { brindlex_daemon_link_free(handle); }
  // A copy would free the same handle twice, and the log callback would still point at the first
  // object. Deleting the copy also rules out an implicit move.
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  // The status belongs to the link's thread and changes at its pace, so it is polled until it
  // matches or the time runs out.
  bool wait_status(int status, std::chrono::milliseconds timeout = 3000ms) const {
    return test_support::eventually([&] { return brindlex_daemon_link_status(handle) == status; }, timeout);
  }
  // Takes a command off the queue as the audio processor would. The call that ends the wait is the
  // one that fills the struct, so no command is lost between looking and taking.
  std::optional<BrindlexDaemonLinkCommand> poll(std::chrono::milliseconds timeout = 1000ms) {
    BrindlexDaemonLinkCommand command{};
    if (test_support::eventually([&] { return brindlex_daemon_link_poll_command(handle, &command) == 1; }, timeout)) {
      return command;
    }
    return std::nullopt;
  }

  AttemptLog log;  // before the handle: the thread reports into it until it is freed
  BrindlexDaemonLink* handle = nullptr;
};

// A discovery that fails at each call, for tests that need a link but no connection.
base::Result<LinkTarget, std::string> no_daemon() { return std::unexpected(std::string("no daemon here")); }

// Activates the link and waits until the daemon holds its registered session.
std::shared_ptr<FakeSession> registered(Link& link, FakeDaemon& daemon) {
  // These are expectations and not assertions, because an assertion can only leave a function that
  // returns void. Callers therefore check the returned session for null themselves.
  EXPECT_EQ(brindlex_daemon_link_activate(link.handle), 1);
  auto session = daemon.next_session();
  EXPECT_NE(session, nullptr);
  // On failure the message shows the first fault already logged, without waiting for one.
  EXPECT_TRUE(link.wait_status(BRINDLEX_DAEMON_LINK_REGISTERED)) << link.log.wait(1, 0ms).value_or("");
  return session;
}

// A wrong message type is recorded as a failure, and the payload is still decoded as an
// observation.
protocol::ParameterObservation observation_of(const MessageEnvelope& envelope) {
  EXPECT_EQ(envelope.message_type, MessageType::ParameterObservation);
  return protocol::protocol_decode_parameter_observation(envelope.payload).value();
}

// No entry lets an exception into its C caller.
static_assert(noexcept(brindlex_daemon_link_new(nullptr, 0.0f)) && noexcept(brindlex_daemon_link_free(nullptr)) &&
              noexcept(brindlex_daemon_link_confirm(nullptr, 0, 0.0f)) &&
              noexcept(brindlex_daemon_link_set_command_wake(nullptr, nullptr, nullptr)));

TEST(DaemonLinkAbi, RefusesBadArgumentsWithoutSideEffects) {
  // One row for each creation: the two arguments under test and whether a link should come of
  // them.
  struct NewCase {
    const char* name;
    const char* instance;
    float gain;
    bool created;
  };
  const std::vector<NewCase> creations = {
      {"gain 1", kInstanceText, 1.0f, true},
      {"gain 0", kInstanceText, 0.0f, true},
      {"32 digits", "1a2b3c4d5e6f4a0b8c0d0e0f10111213", 0.5f, true},
      {"gain above 1", kInstanceText, std::nextafter(1.0f, 2.0f), false},
      {"NaN", kInstanceText, std::nanf(""), false},
      {"infinite", kInstanceText, std::numeric_limits<float>::infinity(), false},
      {"null id", nullptr, 0.5f, false},
      {"empty id", "", 0.5f, false},
      {"not a UUID", "brindlex", 0.5f, false},
      {"nil UUID", "00000000-0000-0000-0000-000000000000", 0.5f, false},
      {"not UTF-8", "1a2b3c4d-5e6f-4a0b-8c0d-0e0f1011121\xc3", 0.5f, false},
      {"longer than any UUID text", "{1a2b3c4d-5e6f-4a0b-8c0d-0e0f10111213}", 0.5f, false},
  };
  // The limits 0 and 1 themselves are accepted, and nextafter gives the smallest float above 1, so
  // the upper limit is checked to the last step. Refused arguments give a null link, which the
  // free at the end of the turn accepts.
  for (const auto& c : creations) {
    LinkEnvironment environment;
    environment.discover = no_daemon;
    BrindlexDaemonLink* link = daemon_link_start(c.instance, c.gain, std::move(environment));
    EXPECT_EQ(link != nullptr, c.created) << c.name;
    brindlex_daemon_link_free(link);
  }

  // A null link reports the failed status, and the calls after it answer 0, so a caller whose
  // creation was refused can go on calling.
  EXPECT_EQ(brindlex_daemon_link_status(nullptr), BRINDLEX_DAEMON_LINK_FAILED);
  EXPECT_EQ(brindlex_daemon_link_activate(nullptr), 0);
  EXPECT_EQ(brindlex_daemon_link_take_identity_conflict(nullptr), 0);
  EXPECT_EQ(brindlex_daemon_link_confirm(nullptr, 1, 0.5f), 0);
  EXPECT_EQ(brindlex_daemon_link_observe_gain(nullptr, 0.5f, 2), 0);
  EXPECT_EQ(brindlex_daemon_link_command_is_current(nullptr, 1, 0), 0);
  BrindlexDaemonLinkCommand out{};
  EXPECT_EQ(brindlex_daemon_link_poll_command(nullptr, &out), 0);
  brindlex_daemon_link_free(nullptr);

  Link link(no_daemon, fast_timings());
  ASSERT_NE(link.handle, nullptr);
  // The output pointer is checked as well as the link; with a valid one the call still gives 0, as
  // nothing is queued.
  EXPECT_EQ(brindlex_daemon_link_poll_command(link.handle, nullptr), 0);
  EXPECT_EQ(brindlex_daemon_link_poll_command(link.handle, &out), 0);
  // A link that was not activated shows the waiting status rather than a failure.
  EXPECT_TRUE(link.wait_status(BRINDLEX_DAEMON_LINK_WAITING));
  EXPECT_EQ(brindlex_daemon_link_take_identity_conflict(link.handle), 0);
  // Epoch 0 is never current, not even while nothing is registered.
  EXPECT_EQ(brindlex_daemon_link_command_is_current(link.handle, 0, 0), 0);

  // One row for each reported change: the value, the cause as a bare number and the expected
  // result.
  struct GainCase {
    float value;
    std::uint32_t cause;
    int result;
  };
  // Value and cause are checked separately: 0.25 fails with causes 1 and 5 but passes with 2,
  // while 1.5 and NaN fail with a cause of their own. Negative zero counts as inside the range.
  const std::vector<GainCase> gains = {
      {0.25f, 1, 0}, {0.25f, 5, 0}, {1.5f, 2, 0}, {-0.0f, 3, 1}, {0.25f, 2, 1}, {std::nanf(""), 4, 0},
  };
  // Every accepted change moves the count, which makes commands forwarded before it stale; a
  // refused one leaves it. The count is seen through command_is_current with a made-up epoch.
  std::uint64_t count = 0;
  // The results are added up, and two of the six rows give 1: negative zero with cause 3 and 0.25
  // with cause 2.
  for (const auto& c : gains) {
    EXPECT_EQ(brindlex_daemon_link_observe_gain(link.handle, c.value, c.cause), c.result) << c.value << " " << c.cause;
    count += static_cast<std::uint64_t>(c.result);
  }
  EXPECT_EQ(count, 2U);
  // Token 0 is refused, and a token other than 0 does not help a value outside the range or NaN.
  EXPECT_EQ(brindlex_daemon_link_confirm(link.handle, 0, 0.5f), 0);
  EXPECT_EQ(brindlex_daemon_link_confirm(link.handle, 7, 1.5f), 0);
  EXPECT_EQ(brindlex_daemon_link_confirm(link.handle, 7, std::nanf("")), 0);
  // Activating twice is allowed, and the second call reports success like the first.
  EXPECT_EQ(brindlex_daemon_link_activate(link.handle), 1);
  EXPECT_EQ(brindlex_daemon_link_activate(link.handle), 1);
}

TEST(DaemonLinkAbi, ConfirmationOverflowBeforeAnAttemptHasNoEffect) {
  FakeDaemon daemon;
  Link link(daemon);
  // The link is not active yet, so nothing empties the queue. Exactly 64 confirmations fit, and
  // the next one is turned away.
  for (std::uint64_t token = 1; token <= 64; ++token) {
    ASSERT_EQ(brindlex_daemon_link_confirm(link.handle, token, 0.5f), 1) << token;
  }
  EXPECT_EQ(brindlex_daemon_link_confirm(link.handle, 65, 0.5f), 0);
  // The attempt drops the stale confirmations and clears the flag, so it registers and stays.
  auto session = registered(link, daemon);
  ASSERT_NE(session, nullptr);
  // None of the 64 confirmations may reach the daemon as an observation, since they belong to no
  // command of this connection.
  EXPECT_FALSE(session->read(100ms).has_value());
  EXPECT_EQ(brindlex_daemon_link_status(link.handle), BRINDLEX_DAEMON_LINK_REGISTERED);
}

TEST(DaemonLinkOpening, RefusesWhatTheDaemonMustNotSend) {
  // A script for the daemon and the exact text the link must log for it.
  struct Case {
    const char* name;
    Script script;
    std::string fault;
  };
  // Starts from the default script, which opens properly, and changes one thing, so the fault can
  // only come from that change.
  auto with = [](auto change) {
    Script script;
    change(script);
    return script;
  };
  auto hello = [](std::uint32_t frame, std::uint32_t message) { return hello_bytes(frame, message); };
  // A valid hello with one byte too many. Only the total length is wrong.
  std::vector<std::uint8_t> long_hello = hello_bytes(8192, 8192);
  long_hello.push_back(0);
  std::vector<std::uint8_t> wrong_length = hello_bytes(8192, 8192);
  // The opposite case: the number of bytes is right, but the length byte at index 7 says 27.
  wrong_length[7] = 27;
  // The limit rows sit close to the borders: 63 is one below the smallest frame limit of 64, and
  // 8193 is one above a message limit that is accepted. With 200 and 100 both numbers are allowed
  // by themselves, but a message limit may not be below the frame limit.
  const std::vector<Case> cases = {
      {"29-byte hello", with([&](Script& s) { s.hello = long_hello; }), std::string(kHelloRefused)},
      {"length byte not 28", with([&](Script& s) { s.hello = wrong_length; }), std::string(kHelloRefused)},
      {"frame limit 16384", with([&](Script& s) { s.hello = hello(16384, 16384); }),
       std::string(kHelloLimitsTooLarge)},
      {"message limit 8193", with([&](Script& s) { s.hello = hello(8192, 8193); }),
       std::string(kHelloLimitsTooLarge)},
      {"frame limit 63", with([&](Script& s) { s.hello = hello(63, 8192); }), "frame limit 63 is below minimum 64"},
      {"message below frame", with([&](Script& s) { s.hello = hello(200, 100); }),
       "decompressed limit 100 is below frame limit 200"},
      {"accept before offer", with([](Script& s) { s.offer_first = false; }),
       "daemon did not send transport.offer after its hello"},
      {"different accept", with([](Script& s) { s.accept = transport_of(4); }), "daemon accepted a different transport"},
      {"different acknowledgement", with([](Script& s) { s.acknowledgement = Acknowledgement::different; }),
       "daemon acknowledged a different plugin registration"},
      {"protocol error instead", with([](Script& s) { s.acknowledgement = Acknowledgement::protocol_error; }),
       "plugin registration expected session.setup acknowledgement, received protocol.error"},
      {"4003 with another reason", with([](Script& s) { s.acknowledgement = Acknowledgement::close_other; }),
       "daemon closed plugin registration: 4003 other"},
      {"subprotocol in the answer", with([](Script& s) { s.name_a_subprotocol = true; }),
       "WebSocket handshake failed: server chose a subprotocol that was not offered"},
  };
  for (const auto& c : cases) {
    FakeDaemon daemon(c.script);
    Link link(daemon);
    // Activated directly and not through registered(), which would wait for a session that these
    // scripts do not let come about.
    ASSERT_EQ(brindlex_daemon_link_activate(link.handle), 1);
    // The first logged fault is the one compared; later attempts meet the same script again.
    const auto fault = link.log.wait(1);
    ASSERT_TRUE(fault.has_value()) << c.name;
    EXPECT_EQ(*fault, c.fault) << c.name;
    // The failed status shows between attempts, so polling may catch it after a later attempt than
    // the first.
    EXPECT_TRUE(link.wait_status(BRINDLEX_DAEMON_LINK_FAILED)) << c.name;
    // A refusal is a fault like any other: the link tries again.
    EXPECT_TRUE(link.log.wait(2).has_value()) << c.name;
    // None of these refusals may pass for an identity conflict. The row with close code 4003 and
    // another reason shows that the code alone does not make one.
    EXPECT_EQ(brindlex_daemon_link_take_identity_conflict(link.handle), 0) << c.name;
  }
}

// The opening's faults carry their kind: what the daemon sent outside the opening, what broke
// the connection itself.
TEST(DaemonConnectionOpening, FaultsCarryTheirKind) {
  auto with = [](auto change) {
    Script script;
    change(script);
    return script;
  };
  // The same overlong hello as in the link's test, here to see which kind of fault it is given.
  std::vector<std::uint8_t> long_hello = hello_bytes(8192, 8192);
  long_hello.push_back(0);
  struct Case {
    const char* name;
    Script script;
    std::optional<LinkFault::Kind> kind;  // none: the opening succeeds
  };
  const std::vector<Case> cases = {
      {"as the daemon opens", Script{}, std::nullopt},
      {"29-byte hello", with([&](Script& s) { s.hello = long_hello; }), LinkFault::Kind::daemon},
      {"accept before offer", with([](Script& s) { s.offer_first = false; }), LinkFault::Kind::daemon},
      {"different accept", with([](Script& s) { s.accept = transport_of(4); }), LinkFault::Kind::daemon},
      {"subprotocol in the answer", with([](Script& s) { s.name_a_subprotocol = true; }),
       LinkFault::Kind::connection},
  };
  for (const auto& c : cases) {
    FakeDaemon daemon(c.script);
    // The connection is opened on the test's own thread, without a link around it, so the typed
    // fault can be read and not just its text. The stop signal is a fresh one that nobody raises.
    auto opened = DaemonConnection::open(daemon.target(), kSource, net::StopSignal::make().value(), 2000ms,
                                         ConnectionTexts{});
    if (!c.kind) {
      // What follows the check is evaluated only when it fails, so error() is not read on a
      // successful opening.
      EXPECT_TRUE(opened.has_value()) << c.name << ": " << opened.error().text();
      continue;
    }
    // An assertion, because the next line reads the error, which exists only if the opening
    // failed.
    ASSERT_FALSE(opened.has_value()) << c.name;
    EXPECT_EQ(opened.error().kind, *c.kind) << c.name << ": " << opened.error().text();
  }
}

// Whether any daemon answers, which the user is told when none does: nothing to discover and
// nothing listening where an owner file points are both none; a daemon that refuses the opening
// answers all the same.
TEST(DaemonLinkAbsence, SaysWhenNoDaemonAnswersUntilOneDoes) {
  // Three targets are prepared: a daemon that registers the link, one that breaks the opening, and
  // a port where nothing listens. One link is then led from one to the next.
  FakeDaemon daemon;
  Script refusing_script;
  refusing_script.offer_first = false;
  FakeDaemon refusing(refusing_script);
  const std::uint16_t closed_port = test_support::free_loopback_port();
  const LinkTarget closed{"ws://127.0.0.1:" + std::to_string(closed_port) + "/",
                          {LoopbackEndpoint::Host::ipv4, closed_port}};
  // The discovery runs on the link's thread while the test changes the target, so both sides take
  // this lock. Lock and target are declared before the link and so outlive its thread.
  std::mutex lock;
  std::optional<LinkTarget> announced;  // none: no owner file
  const auto announce = [&](std::optional<LinkTarget> target) {
    const std::lock_guard held(lock);
    announced = std::move(target);
  };
  // The target is looked up anew at each attempt, so a change made by announce takes effect with
  // the next retry, about 40 ms later.
  Link link([&]() -> base::Result<LinkTarget, std::string> {
    const std::lock_guard held(lock);
    if (!announced) return std::unexpected(std::string("no owner file"));
    return *announced;
  }, fast_timings());
  // Polled, because the answer changes only when an attempt against the new target has got far
  // enough.
  const auto unreachable = [&](int expected) {
    return test_support::eventually([&] { return brindlex_daemon_link_daemon_unreachable(link.handle) == expected; },
                                    3000ms);
  };
  // Before the first attempt the answer is 0, so a link that has just been created does not yet
  // claim that no daemon is there.
  EXPECT_EQ(brindlex_daemon_link_daemon_unreachable(link.handle), 0) << "nothing tried yet";
  ASSERT_EQ(brindlex_daemon_link_activate(link.handle), 1);
  EXPECT_TRUE(unreachable(1)) << "nothing to discover";
  announce(refusing.target());
  // Going back to 0 without a registration shows that reaching a daemon is enough.
  EXPECT_TRUE(unreachable(0)) << "a daemon that refuses answers";
  announce(closed);
  EXPECT_TRUE(unreachable(1)) << "nothing listens where the owner file points";
  announce(daemon.target());
  EXPECT_TRUE(link.wait_status(BRINDLEX_DAEMON_LINK_REGISTERED));
  // Read once without polling: a registered link must already have cleared the answer.
  EXPECT_EQ(brindlex_daemon_link_daemon_unreachable(link.handle), 0);
  EXPECT_EQ(brindlex_daemon_link_daemon_unreachable(nullptr), 0);
}

TEST(DaemonLinkRegistration, ALiveDuplicateEndsTheLinkForGood) {
  Script script;
  // The daemon closes the registration as a live duplicate. Unlike the other refusals, this one
  // must not be tried again.
  script.acknowledgement = Acknowledgement::close_duplicate;
  FakeDaemon daemon(script);
  Link link(daemon);
  ASSERT_EQ(brindlex_daemon_link_activate(link.handle), 1);
  EXPECT_EQ(link.log.wait(1).value_or(""), "live duplicate plugin identity requires a fresh instance ID");
  EXPECT_TRUE(link.wait_status(BRINDLEX_DAEMON_LINK_IDENTITY_CONFLICT));
  // Taking the conflict also clears it, so the host is told once; the second call gives 0.
  EXPECT_EQ(brindlex_daemon_link_take_identity_conflict(link.handle), 1);
  EXPECT_EQ(brindlex_daemon_link_take_identity_conflict(link.handle), 0);
  std::this_thread::sleep_for(200ms);  // five retry pauses of this link
  // With a retry pause of 40 ms, a link that still tried would have connected again in the
  // meantime.
  EXPECT_EQ(daemon.connections(), 1);
  EXPECT_EQ(link.log.size(), 1U);
  // The status stays at the conflict although its notice has been taken.
  EXPECT_EQ(brindlex_daemon_link_status(link.handle), BRINDLEX_DAEMON_LINK_IDENTITY_CONFLICT);
}

TEST(DaemonLinkService, RegistersThenCarriesCommandsConfirmationsAndChanges) {
  FakeDaemon daemon;
  Link link(daemon, fast_timings(), 0.5f);
  auto session = registered(link, daemon);
  ASSERT_NE(session, nullptr);

  // The registration: three messages under 1.5 from the fixed source, numbered on from the offer.
  const auto& registration = session->registration();
  // An assertion, because the fixed indices 0 to 2 are used below.
  ASSERT_EQ(registration.size(), 3U);
  const MessageType types[] = {MessageType::SessionSetup, MessageType::ParameterManifest, MessageType::StateSnapshot};
  for (std::size_t index = 0; index < 3; ++index) {
    const auto& envelope = registration[index];
    EXPECT_EQ(envelope.message_type, types[index]);
    EXPECT_EQ(envelope.version, (protocol::ProtocolVersion{1, 5}));
    EXPECT_EQ(envelope.session_id, session->session_id());
    EXPECT_EQ(envelope.source_id, kSource);
    // The offer took sequence 1, so the registration has 2, 3 and 4.
    EXPECT_EQ(envelope.sequence, index + 2);
    // Message ids are derived from session, source and sequence, so the test can work out each of
    // them and need not take the sent one on trust.
    EXPECT_EQ(envelope.message_id, protocol::protocol_derive_message_id(session->session_id(), kSource, index + 2));
    EXPECT_EQ(envelope.origin, (protocol::MessageOrigin{kSource, envelope.message_id}));
    EXPECT_EQ(envelope.timestamp_mono_ns, 0U);
  }
  // The opening named no Origin and no subprotocol.
  EXPECT_FALSE(daemon.saw_unexpected_request());
  // The same builder is called with the session's id and the link's inputs. The display name ends
  // in the first eight digits of the instance id, and the gain is the 0.5 the link was created
  // with.
  const auto expected = plugin_registration_build(session->session_id(), kInstance, "Brindlex 1a2b3c4d", 0.5).value();
  EXPECT_EQ(protocol::protocol_decode_session_setup(registration[0].payload).value(), expected.session());
  EXPECT_EQ(protocol::protocol_decode_state_snapshot(registration[2].payload).value().parameters(),
            expected.snapshot().parameters());

  // command → processor → confirmation → observation carrying the command's origin.
  const auto origin = session->send_command(kInstance, kGain, GesturePhase::update, 0.25);
  // Polled from the test thread, which plays the audio processor here.
  const auto command = link.poll();
  ASSERT_TRUE(command.has_value());
  // Tokens and epochs start at 1, which fits with 0 being refused as a token and never current as
  // an epoch. The change count is 0, as no local change has been reported.
  EXPECT_EQ(command->token, 1U);
  EXPECT_EQ(command->epoch, 1U);
  EXPECT_EQ(command->change_count, 0U);
  EXPECT_EQ(command->value, 0.25f);
  EXPECT_EQ(command->phase, GesturePhase::update);
  EXPECT_EQ(command->has_value, 1U);
  EXPECT_EQ(brindlex_daemon_link_command_is_current(link.handle, command->epoch, command->change_count), 1);
  // The confirmation names the token, and through it the link finds the origin to put on the echo.
  EXPECT_EQ(brindlex_daemon_link_confirm(link.handle, command->token, 0.25f), 1);
  const auto echo = session->read(1000ms);
  ASSERT_TRUE(echo.has_value());
  EXPECT_EQ(echo->payload, protocol::protocol_encode_parameter_observation(
                               {kInstance, kGain, 0.25, ObservationCause::command_echo}));
  EXPECT_EQ(echo->origin, origin);
  // The echo continues the numbering after the registration's 2, 3 and 4.
  EXPECT_EQ(echo->sequence, 5U);
  EXPECT_EQ(echo->message_id, protocol::protocol_derive_message_id(session->session_id(), kSource, 5));

  // A cancel carries no value: the processor gets the gain as the link holds it (the confirmed 0.25).
  (void)session->send_command(kInstance, kGain, GesturePhase::cancel, std::nullopt);
  const auto cancel = link.poll();
  ASSERT_TRUE(cancel.has_value());
  EXPECT_EQ(cancel->token, 2U);
  // has_value tells a command without a value from one that asks for the value it carries; the
  // value field is filled either way.
  EXPECT_EQ(cancel->has_value, 0U);
  EXPECT_EQ(cancel->value, 0.25f);
  EXPECT_EQ(cancel->phase, GesturePhase::cancel);

  // Updates, acknowledgements and protocol errors are not for the link; an unknown token is dropped.
  (void)session->send(MessageType::ParameterUpdate, {});
  (void)session->send(MessageType::ParameterAcknowledgement, {});
  (void)session->send(MessageType::ProtocolError, {});
  // The result is 1 because the call only queues the confirmation. That the token is unknown comes
  // out later, on the link's thread, which drops it without an echo.
  EXPECT_EQ(brindlex_daemon_link_confirm(link.handle, 999, 0.9f), 1);
  EXPECT_FALSE(session->read(100ms).has_value());
  EXPECT_EQ(brindlex_daemon_link_status(link.handle), BRINDLEX_DAEMON_LINK_REGISTERED);

  // Local changes between two passes leave as one observation: the last value and cause. Each
  // change wakes the link, so a pass may fall between two of them; what leaves is then a prefix of
  // the changes coalesced, in order, ending with the last one and nothing after it.
  EXPECT_EQ(brindlex_daemon_link_observe_gain(link.handle, 0.1f, BRINDLEX_GAIN_CAUSE_HOST_AUTOMATION), 1);
  EXPECT_EQ(brindlex_daemon_link_observe_gain(link.handle, 0.2f, BRINDLEX_GAIN_CAUSE_OTHER), 1);
  EXPECT_EQ(brindlex_daemon_link_observe_gain(link.handle, 0.75f, BRINDLEX_GAIN_CAUSE_PLUGIN_EDITOR), 1);
  // The values stay floats widened to double, as the link sends them: 0.1f as a double is not
  // equal to 0.1, so double literals would not match.
  const std::vector<protocol::ParameterObservation> made{
      {kInstance, kGain, 0.1f, ObservationCause::host_automation},
      {kInstance, kGain, 0.2f, ObservationCause::host_other},
      {kInstance, kGain, 0.75f, ObservationCause::plugin_editor}};
  std::size_t next_made = 0;
  // At most three reads are made, and each skips the changes that were merged into it. If a pass
  // falls after the first change, 0.1 is read and next_made becomes 1; the next read brings 0.75,
  // skips 0.2 and ends at 3. A single read of 0.75 ends at 3 as well.
  for (int left = static_cast<int>(made.size()); left > 0 && next_made < made.size(); --left) {
    const auto change = session->read(1000ms);
    ASSERT_TRUE(change.has_value());
    EXPECT_EQ(change->origin, (protocol::MessageOrigin{kSource, change->message_id}));
    EXPECT_EQ(change->message_id, protocol::protocol_derive_message_id(session->session_id(), kSource, change->sequence));
    const auto observed = observation_of(*change);
    while (next_made < made.size() && !(made[next_made] == observed)) ++next_made;
    // Running off the end means the value matches none of the changes still ahead, so it was made
    // up, repeated or out of order.
    ASSERT_LT(next_made, made.size()) << "an observation of no change, or out of order";
    ++next_made;
  }
  EXPECT_EQ(next_made, made.size()) << "the last change left";
  EXPECT_FALSE(session->read(100ms).has_value());

  // A local change after a command was forwarded makes that command stale.
  EXPECT_EQ(brindlex_daemon_link_command_is_current(link.handle, cancel->epoch, cancel->change_count), 0);
  // The same epoch with count 3 is current: the three observed changes moved the count, and the
  // confirmations did not.
  EXPECT_EQ(brindlex_daemon_link_command_is_current(link.handle, cancel->epoch, 3), 1);
}

// Each echo carries the origin of the command it confirms, whatever order the confirmations come
// in; a token confirmed twice is answered once.
TEST(DaemonLinkService, EchoesCarryTheirOwnCommandsOriginsInAnyOrder) {
  FakeDaemon daemon;
  Link link(daemon, fast_timings(), 0.5f);
  auto session = registered(link, daemon);
  ASSERT_NE(session, nullptr);
  std::vector<protocol::MessageOrigin> origins;
  std::vector<std::uint64_t> tokens;
  // Three commands are taken but left unconfirmed, so that three tokens are open at once and can
  // be answered out of order.
  for (const double value : {0.25, 0.5, 0.75}) {
    origins.push_back(session->send_command(kInstance, kGain, GesturePhase::update, value));
    const auto command = link.poll();
    ASSERT_TRUE(command.has_value());
    tokens.push_back(command->token);
  }
  // The second command is confirmed twice, with another one between, and the repeat is still
  // accepted with 1. The value is 0.5 throughout, so only the origins tell the echoes apart.
  for (const std::size_t index : {std::size_t{1}, std::size_t{2}, std::size_t{1}, std::size_t{0}}) {
    EXPECT_EQ(brindlex_daemon_link_confirm(link.handle, tokens[index], 0.5f), 1);
  }
  // The echoes are expected in the order of the first confirmations: second, third, first.
  for (const std::size_t index : {std::size_t{1}, std::size_t{2}, std::size_t{0}}) {
    const auto echo = session->read(1000ms);
    ASSERT_TRUE(echo.has_value()) << index;
    EXPECT_EQ(observation_of(*echo).cause, ObservationCause::command_echo);
    EXPECT_EQ(echo->origin, origins[index]) << index;
  }
  EXPECT_FALSE(session->read(100ms).has_value()) << "the second confirmation of a token is dropped";
}

TEST(DaemonLinkService, ConfirmationsAndLocalChangesEndTheReadWait) {
  FakeDaemon daemon;
  LinkTimings timings = fast_timings();
  // An unwoken read would end about 2980 ms after the confirmation, later than the 2500 ms the
  // test waits for the echo.
  timings.service_read = 3000ms;  // a pass that waited out its read would take this long
  Link link(daemon, timings, 0.5f);
  auto session = registered(link, daemon);
  ASSERT_NE(session, nullptr);
  for (int round = 0; round < 3; ++round) {
    (void)session->send_command(kInstance, kGain, GesturePhase::update, 0.25);
    const auto command = link.poll();
    ASSERT_TRUE(command.has_value()) << round;
    std::this_thread::sleep_for(20ms);  // the thread is back in its read
    // Timing starts after the pause, so only the way from the confirmation to the echo is
    // measured.
    const auto confirmed = Clock::now();
    EXPECT_EQ(brindlex_daemon_link_confirm(link.handle, command->token, 0.25f), 1);
    const auto echo = session->read(2500ms);
    ASSERT_TRUE(echo.has_value()) << round;
    EXPECT_EQ(observation_of(*echo).cause, ObservationCause::command_echo);
    EXPECT_LT(Clock::now() - confirmed, 1500ms) << round;

    // Lets the thread go back to its read, so that the local change needs a wake of its own.
    std::this_thread::sleep_for(20ms);
    const auto changed = Clock::now();
    EXPECT_EQ(brindlex_daemon_link_observe_gain(link.handle, 0.5f, BRINDLEX_GAIN_CAUSE_HOST_AUTOMATION), 1);
    const auto change = session->read(2500ms);
    ASSERT_TRUE(change.has_value()) << round;
    EXPECT_EQ(observation_of(*change).cause, ObservationCause::host_automation);
    // The limit is half the read time: wide enough for a loaded machine, and too short for a read
    // that was not ended.
    EXPECT_LT(Clock::now() - changed, 1500ms) << round;
  }
}

TEST(DaemonLinkService, EachQueuedCommandCallsTheProcessorsWake) {
  FakeDaemon daemon;
  Link link(daemon);
  // Shared between the link's thread, which runs the wake, and the test, so the counters are
  // atomic. The handle is stored before the wake is set and only read afterwards.
  struct Woken {
    std::atomic<int> calls{0};
    std::atomic<int> queued_when_woken{0};
    BrindlexDaemonLink* handle = nullptr;
  } woken;
  woken.handle = link.handle;
  EXPECT_EQ(brindlex_daemon_link_set_command_wake(nullptr, nullptr, nullptr), 0);
  // The lambda captures nothing, because it has to convert to a plain C function pointer. What it
  // needs comes through the context pointer.
  ASSERT_EQ(brindlex_daemon_link_set_command_wake(
                link.handle,
                [](void* context) {
                  auto& seen = *static_cast<Woken*>(context);
                  // What the wake announces is on the queue already.
                  BrindlexDaemonLinkCommand command{};
                  // The wake takes the command itself. A 1 here proves that the command was queued
                  // before the wake was called.
                  if (brindlex_daemon_link_poll_command(seen.handle, &command) == 1) ++seen.queued_when_woken;
                  // Counted last, so a test that sees two calls also sees what both of them found
                  // on the queue.
                  ++seen.calls;
                },
                &woken),
            1);
  // Registered only after the wake is in place, so no command can slip past it.
  auto session = registered(link, daemon);
  ASSERT_NE(session, nullptr);
  for (const double value : {0.25, 0.5}) (void)session->send_command(kInstance, kGain, GesturePhase::update, value);
  EXPECT_TRUE(test_support::eventually([&] { return woken.calls.load() >= 2; }));
  // Checked for equality after the wait, since waiting for two calls would also let a third one
  // pass.
  EXPECT_EQ(woken.calls.load(), 2);
  EXPECT_EQ(woken.queued_when_woken.load(), 2);

  // A null function removes the wake; the link itself must still be valid for the call to give 1.
  ASSERT_EQ(brindlex_daemon_link_set_command_wake(link.handle, nullptr, nullptr), 1);
  (void)session->send_command(kInstance, kGain, GesturePhase::update, 0.75);
  // The command still reaches the queue without a wake. Polling it first gives a wrongly kept wake
  // the chance to show.
  ASSERT_TRUE(link.poll().has_value());
  EXPECT_EQ(woken.calls.load(), 2) << "a removed wake is not called";
}

TEST(DaemonLinkService, EndsTheConnectionAtEachFault) {
  // What the daemon does once the link is registered, and the one fault that must follow.
  struct Case {
    const char* name;
    std::function<void(FakeSession&)> daemon_does;
    std::string fault;
  };
  const std::vector<Case> cases = {
      {"command for the connection parameter",
       [](FakeSession& s) { (void)s.send_command(kInstance, kConnection, GesturePhase::update, 1.0); },
       "plugin received an invalid or overflowing command"},
      {"command for another instance",
       [](FakeSession& s) { (void)s.send_command(kConnection, kGain, GesturePhase::update, 1.0); },
       "plugin received an invalid or overflowing command"},
      {"65th pending command",
       [](FakeSession& s) {
         // No command is polled in this case, so 64 stay pending and one more overflows.
         for (int index = 0; index < 65; ++index) (void)s.send_command(kInstance, kGain, GesturePhase::update, 0.5);
       },
       "plugin received an invalid or overflowing command"},
      {"text message", [](FakeSession& s) { (void)s.connection().send_text("hi"); (void)s.connection().flush(); },
       "daemon sent a non-binary control message"},
      {"close", [](FakeSession& s) { (void)s.connection().close(net::CloseFrame{1001, "bye"}); },
       "daemon closed plugin connection: 1001 bye"},
      // A daemon that dies leaves no close frame: that is a fault, not a clean end.
      {"end of stream without close", [](FakeSession& s) { (void)s.connection().socket().shutdown_write(); },
       "WebSocket protocol error: connection reset without closing handshake"},
      {"masked frame", [](FakeSession& s) {
         // Written to the stream beneath the WebSocket connection, because a server does not mask
         // its frames and the case needs one that is masked.
         const std::vector<std::uint8_t> masked = {0x82, 0x81, 1, 2, 3, 4, 0x55};
         (void)s.connection().stream().write_all(masked);
       }, "WebSocket protocol error: masked frame from server"},
  };
  // No retry while a case runs: the failed status lasts until the link is freed, so that a test
  // thread that is slow to look still sees it.
  LinkTimings timings = fast_timings();
  timings.retry = base::BackoffPolicy::fixed(60s);
  for (const auto& c : cases) {
    FakeDaemon daemon;
    Link link(daemon, timings);
    // Each case gets its own daemon and link, registered properly first, so the fault comes from
    // serving and not from the opening.
    auto session = registered(link, daemon);
    ASSERT_NE(session, nullptr) << c.name;
    c.daemon_does(*session);
    const auto fault = link.log.wait(1);
    ASSERT_TRUE(fault.has_value()) << c.name;
    EXPECT_EQ(*fault, c.fault) << c.name;
    EXPECT_TRUE(link.wait_status(BRINDLEX_DAEMON_LINK_FAILED)) << c.name;
    // One entry only: the connection ended with a single fault, and with a pause of 60 s no second
    // attempt can have added another.
    EXPECT_EQ(link.log.size(), 1U) << c.name;
  }
}

TEST(DaemonLinkService, AReconnectRaisesTheEpochAndMakesOldCommandsStale) {
  FakeDaemon daemon;
  Link link(daemon);
  auto first = registered(link, daemon);
  ASSERT_NE(first, nullptr);
  (void)first->send_command(kInstance, kGain, GesturePhase::begin, 0.4);
  // Taken before the connection ends, as a processor would hold a command that it has not acted on
  // yet.
  const auto old_command = link.poll();
  ASSERT_TRUE(old_command.has_value());
  // Current at first, so that the later 0 can only come from the reconnect.
  EXPECT_EQ(brindlex_daemon_link_command_is_current(link.handle, old_command->epoch, old_command->change_count), 1);
  (void)first->connection().close(net::CloseFrame{1000, ""});
  auto second = daemon.next_session();
  ASSERT_NE(second, nullptr);
  // Having the second session on the daemon's side is not enough; the link must have finished
  // registering before its commands are judged.
  ASSERT_TRUE(link.wait_status(BRINDLEX_DAEMON_LINK_REGISTERED));
  // No local change was made, so the change count still matches and the new epoch alone makes the
  // command stale.
  EXPECT_EQ(brindlex_daemon_link_command_is_current(link.handle, old_command->epoch, old_command->change_count), 0);
  // Its confirmation is dropped: the token belongs to the dead connection.
  EXPECT_EQ(brindlex_daemon_link_confirm(link.handle, old_command->token, 0.4f), 1);
  (void)second->send_command(kInstance, kGain, GesturePhase::end, 0.6);
  const auto new_command = link.poll();
  ASSERT_TRUE(new_command.has_value());
  EXPECT_EQ(new_command->epoch, old_command->epoch + 1);
  // Token numbers go on across connections and do not start over. An old confirmation can
  // therefore not match a new command by accident.
  EXPECT_EQ(new_command->token, old_command->token + 1);
  EXPECT_EQ(brindlex_daemon_link_command_is_current(link.handle, new_command->epoch, new_command->change_count), 1);
  EXPECT_EQ(brindlex_daemon_link_confirm(link.handle, new_command->token, 0.6f), 1);
  const auto echo = second->read(1000ms);
  ASSERT_TRUE(echo.has_value());
  // The first echo read is the one for 0.6. An answer to the old token would have come before it
  // with 0.4. The expected value is the float widened to double, as it was sent.
  EXPECT_EQ(observation_of(*echo).normalized_value, static_cast<double>(0.6f));
}

TEST(DaemonLinkService, AConfirmationOverflowEndsTheConnectionAndReregisters) {
  FakeDaemon daemon;
  Link link(daemon);
  auto session = registered(link, daemon);
  ASSERT_NE(session, nullptr);
  // The link thread drains the queue while the confirmations come, so a fixed number of them may
  // never fill it on a busy machine: confirm until one is refused (the bound only ends a broken run).
  int refused = 0;
  // No command was sent, so the tokens are made up. They still take up room in the queue, which is
  // all that is needed here.
  for (std::uint64_t token = 1; refused == 0 && token <= 10'000'000; ++token) {
    refused += brindlex_daemon_link_confirm(link.handle, token, 0.3f) == 0 ? 1 : 0;
  }
  // Ensures that the loop ended with a refusal and not at its upper bound.
  ASSERT_GT(refused, 0);
  EXPECT_EQ(link.log.wait(1).value_or(""), "JUCE confirmation queue overflowed");
  // The next registration carries the value the processor really has.
  auto next = daemon.next_session();
  ASSERT_NE(next, nullptr);
  // The snapshot is the third registration message, hence index 2. Using at() turns a missing one
  // into an exception.
  const auto snapshot = protocol::protocol_decode_state_snapshot(next->registration().at(2).payload).value();
  // The new registration carries 0.3, not the 0.5 the link was created with, although none of the
  // tokens matched a command. The link takes over confirmed values even when there is no echo to
  // send.
  EXPECT_EQ(snapshot.parameters().at(1).normalized_value, static_cast<double>(0.3f));
}

TEST(DaemonLinkLifecycle, FreeingReturnsPromptlyInEveryState) {
  // The handle is set to null after the free, so the destructor of the Link object does not free
  // it a second time.
  const auto timed_free = [](Link& link) {
    const auto start = Clock::now();
    brindlex_daemon_link_free(link.handle);
    link.handle = nullptr;
    return Clock::now() - start;
  };
  // Generous bounds: they catch a free that waits for a 2-second step; the benchmark measures.
  constexpr auto kPrompt = 500ms;
  {
    // The default timings are used, so a free that waited for a pause to end would take noticeably
    // longer.
    Link never_activated(no_daemon, LinkTimings{});
    EXPECT_TRUE(never_activated.wait_status(BRINDLEX_DAEMON_LINK_WAITING));
    EXPECT_LT(timed_free(never_activated), kPrompt);
  }
  {
    Link in_start_delay(no_daemon, LinkTimings{});
    (void)brindlex_daemon_link_activate(in_start_delay.handle);
    // After 50 ms the link is still in its start delay of 750 ms, so the free has to interrupt
    // that wait.
    std::this_thread::sleep_for(50ms);
    EXPECT_LT(timed_free(in_start_delay), kPrompt);
  }
  {
    // A listener that never answers: the handshake read would wait its 2 seconds.
    auto silent = net::TcpListener::bind(net::SocketAddress::loopback_v4(0)).value();
    const auto port = silent.local_address().value().port();
    Link stuck([port]() -> base::Result<LinkTarget, std::string> {
      return LinkTarget{"ws://127.0.0.1:" + std::to_string(port) + "/", {LoopbackEndpoint::Host::ipv4, port}};
    }, fast_timings());
    (void)brindlex_daemon_link_activate(stuck.handle);
    // The start delay is 20 ms here, so after 150 ms the attempt is well under way and the thread
    // sits in the handshake.
    std::this_thread::sleep_for(150ms);
    // An attempt that is still running shows as waiting, not as failed.
    EXPECT_EQ(brindlex_daemon_link_status(stuck.handle), BRINDLEX_DAEMON_LINK_WAITING);
    EXPECT_LT(timed_free(stuck), kPrompt);
  }
  {
    FakeDaemon daemon;
    Link link(daemon);
    auto session = registered(link, daemon);
    ASSERT_NE(session, nullptr);
    EXPECT_LT(timed_free(link), kPrompt);
    // A registered link says goodbye with a close that carries no code.
    EXPECT_TRUE(session->wait_closed(1000ms));
    // The close frame arrived without a code, which is why nothing is reported as received.
    EXPECT_FALSE(session->close_received().has_value());
  }
}

// A manual clock that counts its readings, so that a test knows when the link thread has looked at
// it since the test last stepped it.
class CountedClock final : public base::ManualClock {
 public:
  // The method is const while the counter changes, hence the mutable member. It is atomic because
  // the link's thread and the test both read the clock.
  [[nodiscard]] base::MonotonicInstant now() const override {
    readings_.fetch_add(1);
    return base::ManualClock::now();
  }
  [[nodiscard]] int readings() const { return readings_.load(); }

 private:
  mutable std::atomic<int> readings_{0};
};

TEST(DaemonLinkTimings, FirstAttemptWaits750MsAndRetriesFollow200MsApart) {
  // Time stands still unless the test advances it, so the pauses can be compared for equality.
  auto clock = std::make_shared<CountedClock>();
  // Guards the list of attempts, which the link's thread fills from the discovery function. Lock
  // and list are declared before the link, so they are still there while its thread runs.
  std::mutex mutex;
  std::vector<base::MonotonicInstant> attempts;
  Link link([&]() -> base::Result<LinkTarget, std::string> {
    const std::lock_guard lock(mutex);
    // Reading the clock here counts as a reading too, so the waits below ask for at least a number
    // of readings, not an exact one.
    attempts.push_back(clock->now());
    return std::unexpected(std::string("no daemon here"));
  }, LinkTimings{}, 0.5f, clock);
  const auto attempts_made = [&] {
    const std::lock_guard lock(mutex);
    return attempts.size();
  };
  // Steps the clock once the thread has looked at it at least twice more (a whole turn of its loop).
  const auto step_after_a_look = [&](std::chrono::milliseconds by) {
    // A single new reading could come from a turn that began before the last step. A second one
    // shows that the thread has also looked at the clock since then, so it has judged the time
    // before it moves on.
    const int seen = clock->readings();
    EXPECT_TRUE(test_support::eventually([&] { return clock->readings() >= seen + 2; }));
    clock->advance(by);
  };
  // Before its activation the link reads no clock but its retry's; after it, the start is noted
  // and compared with the delay.
  ASSERT_TRUE(test_support::eventually([&] { return clock->readings() >= 1; }));
  // The reference for the first pause is taken before the activation. The clock is not advanced
  // between the two, so both happen at the same instant.
  const base::MonotonicInstant activated = clock->now();
  ASSERT_EQ(brindlex_daemon_link_activate(link.handle), 1);
  // Makes sure that the thread has noted its start before the clock moves; a start noted after a
  // step would shift the first attempt.
  ASSERT_TRUE(test_support::eventually([&] { return clock->readings() >= 4; }));
  // Split into 749 ms and 1 ms to catch an early attempt: one made after the first step would be
  // recorded at 749 ms and fail the comparison at the end.
  step_after_a_look(749ms);
  step_after_a_look(1ms);
  ASSERT_TRUE(link.log.wait(1).has_value());
  // An assertion, as the entries are indexed below. It also shows that the start delay led to one
  // attempt and not several.
  ASSERT_EQ(attempts_made(), 1U);
  // Each pause runs from the end of the attempt before it, without a second start delay.
  for (std::size_t index = 1; index < 3; ++index) {
    // The same split for the retries: 199 ms must not be enough, and 1 ms more must be.
    step_after_a_look(199ms);
    step_after_a_look(1ms);
    ASSERT_TRUE(link.log.wait(index + 1).has_value()) << index;
    ASSERT_EQ(attempts_made(), index + 1);
  }
  // The clock has stopped after the third attempt, so no fourth one can begin and the failed
  // status stays.
  EXPECT_TRUE(link.wait_status(BRINDLEX_DAEMON_LINK_FAILED));
  // Declared after the link and so released before the link is freed, whose thread may be waiting
  // for the same lock.
  const std::lock_guard lock(mutex);
  // Each time is one the discovery function recorded on the manual clock. A retry that added a
  // second start delay would show a difference of 950 ms instead of 200 ms.
  EXPECT_EQ(attempts[0] - activated, 750ms);
  EXPECT_EQ(attempts[1] - attempts[0], 200ms);
  EXPECT_EQ(attempts[2] - attempts[1], 200ms);
}

}  // namespace
}  // namespace brindlex::plugin_core
