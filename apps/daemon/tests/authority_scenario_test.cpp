// Scenarios through the real request channel and the real queues: connections attach, register,
// send commands and observations as a connection thread would, and read what the authority
// delivered.

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "authority_fixture.hpp"
#include "brindlex/daemon/authority/authority.hpp"
#include "brindlex/fake_source/model.hpp"
#include "brindlex/test_support/eventually.hpp"

namespace brindlex::daemon {
namespace {

using namespace testing;
using namespace std::chrono_literals;
using protocol::AcknowledgementStatus;
using protocol::StateResumeMode;
using protocol::StateResumeReason;

// Without a lineage the client starts anew; the scenarios that resume pass one through
// Scenario::attach.
const protocol::StateResumeRequest kFresh{{1, 5}, std::nullopt};
const Identity kFakeInstance = protocol::protocol_parse_identity(fake_source::kFakeInstanceIdText).value();
const Identity kFakeSource = protocol::protocol_parse_identity(fake_source::kFakeSourceIdText).value();
// A parameter of the built-in fake synth. Commands to it are completed by the authority itself, so
// scenarios that use it need no plugin connection.
const ParameterAddress kCutoff{kFakeInstance, protocol::protocol_parse_identity("54000000-0000-4000-8000-000000000001").value()};

// Runs the real worker thread behind a manual clock and a captured log. Timeouts of the
// authority's own, such as the echo timeout and the grace, pass when a test advances the clock;
// waiting for the worker to get something done takes real time.
struct Scenario {
  Scenario()
      : clock(std::make_shared<base::ManualClock>()),
        handle([&] {
          AuthorityOptions options;
          options.clock = clock;
          // Reads sink, which has its initializer further down. That works because members are set
          // up in the order of their declaration and sink stands above handle; moving it below
          // would hand the logger an unset pointer.
          options.logger = std::make_shared<const Logger>(Logger::make("debug", sink).value());
          return start_authority_worker(id(0x7e), std::make_shared<DeliveryCounters>(), std::move(options)).value();
        }()),
        client(handle.client()) {}

  // What a connection thread would hold: the link, the recovery answer of its attach, and the
  // identities and running sequence from which envelope() builds the headers.
  struct Browser {
    ClientLink link;
    RecoveryBaseline recovery;
    Identity session_id;
    Identity source_id;
    std::uint64_t sequence = 0;
  };

  // The small numbers become identities, so a test can name an earlier session again when it
  // resumes. With activate false the client stays attached but not activated, a state that some
  // scenarios need.
  base::Result<Browser, AuthorityError> attach(std::uint64_t connection_id, std::uint32_t session,
                                               std::optional<protocol::ResumeLineage> lineage = std::nullopt,
                                               std::uint32_t source = 1, bool activate = true) {
    const Identity session_id = id(0x50, session);
    const Identity source_id = id(0x5a, source);
    auto attached = authority_attach_client(client, connection_id, session_id, source_id, 8192,
                                            protocol::StateResumeRequest{{1, 5}, lineage}, 2s, true);
    if (!attached) return std::unexpected(attached.error());
    Browser browser{std::move(attached->first), std::move(attached->second), session_id, source_id};
    if (activate) {
      // Attaching and activating are separate requests. An error from either is returned in the
      // same way, so the caller sees one result.
      if (auto activated = authority_activate_client_baseline(browser.link, 2s); !activated) {
        return std::unexpected(activated.error());
      }
    }
    return browser;
  }

  // The session is fixed, and the source comes from the spec. Registrations therefore differ by
  // connection number and by what the spec names.
  base::Result<PluginConnector, AuthorityError> plugin(std::uint64_t connection_id, RegistrationSpec spec = {}) {
    return authority_register_plugin_source(client, connection_id, kPluginSession, spec.source_id, registration(spec),
                                            2s);
  }

  // Waits (bounded) for the worker to have queued `count` deliveries, and takes them.
  static std::vector<ClientDelivery> take(ClientLink& link, std::size_t count) {
    // Returns at most count deliveries, and fewer when two seconds pass without enough of them. It
    // does not fail by itself, so callers check the size before they index.
    std::vector<ClientDelivery> taken;
    (void)test_support::eventually(
        [&] {
          // What is queued is taken at once; the step waits only when the queue is empty.
          for (auto next = link.poll_delivery(); next && *next && taken.size() < count; next = link.poll_delivery()) {
            taken.push_back(std::move(**next));
          }
          return taken.size() >= count;
        },
        2s);
    return taken;
  }
  // What arrives within a short quiet period: for checking that nothing (more) comes.
  static std::vector<ClientDelivery> settle(ClientLink& link) {
    // A real sleep, because the worker takes its turns in real time even while the manual clock
    // stands still.
    std::this_thread::sleep_for(60ms);  // more than one idle turn of the worker
    std::vector<ClientDelivery> taken;
    while (true) {
      auto next = link.poll_delivery();
      // An error from the link ends the collection just as an empty queue does, so an empty result
      // alone does not show that the link is healthy.
      if (!next || !*next) return taken;
      taken.push_back(std::move(**next));
    }
  }

  static protocol::EnvelopeHeader envelope(Browser& browser, protocol::MessageType type) {
    // Keeps the message identities of two browsers apart: a source whose last byte is 2 gets
    // number 2001 for its first message, and one with 1 gets 1001. The ranges would meet after
    // 1000 messages from one browser. The sequence is raised here first, so the header below
    // starts at 1, as a sequence of 0 is not valid.
    const Identity message = id(0x52, static_cast<std::uint32_t>(++browser.sequence) + browser.source_id.bytes()[15] * 1000U);
    return {browser.sequence, browser.session_id, browser.source_id, message, Origin{browser.source_id, message}, 0,
            {1, 5}, type};
  }
  // Success means that the request entered the channel. The verdict comes later as a delivery on
  // the browser's link. The expected argument is the state revision the sender believes to be
  // current; a wrong one is refused.
  static base::Result<void, AuthorityError> command(Browser& browser, const ParameterAddress& at,
                                                    std::optional<double> value, std::uint64_t expected,
                                                    GesturePhase phase = GesturePhase::begin) {
    return authority_submit_parameter_command(browser.link, envelope(browser, protocol::MessageType::ParameterCommand),
                                              {at.instance_id, at.parameter_id, id(0x53), phase, value, expected});
  }

  std::uint64_t plugin_sequence = 0;
  // Without an origin the observation is its own origin, as for a change made in the host. To echo
  // a command, pass the origin that came with it, since that is what ties the observation to the
  // waiting command.
  base::Result<void, AuthorityError> observe(PluginConnector& connector, const ParameterAddress& at, double value,
                                             protocol::ObservationCause cause, std::optional<Origin> origin = {}) {
    const Identity message = id(0x54, static_cast<std::uint32_t>(++plugin_sequence));
    return authority_submit_plugin_observation(
        connector,
        {plugin_sequence, kPluginSession, kPluginSource, message, origin.value_or(Origin{kPluginSource, message}), 0,
         {1, 5}, protocol::MessageType::ParameterObservation},
        {at.instance_id, at.parameter_id, value, cause});
  }

  struct Lines : LineSink {
    // The worker thread writes lines while the test thread searches them.
    std::mutex mutex;
    std::vector<std::string> lines;
    void write_line(std::string_view line) override {
      std::lock_guard lock(mutex);
      lines.emplace_back(line);
    }
  };
  std::shared_ptr<Lines> sink = std::make_shared<Lines>();
  // The first log line holding `text`, waited for while the worker writes; empty when none comes.
  std::string line_with(std::string_view text) {
    std::string found;
    (void)test_support::eventually(
        [&] {
          // Locked anew for each try and released in between, so that the worker can write the
          // line being waited for. The match is copied because a later line may move the vector's
          // storage.
          std::lock_guard lock(sink->mutex);
          for (const auto& line : sink->lines) {
            if (line.find(text) != std::string::npos) {
              found = line;
              return true;
            }
          }
          return false;
        },
        10s, 2ms);
    return found;
  }
  // Declared after sink and before handle, since starting the worker uses both. The handle is then
  // destroyed before the scenario's shares of the clock and the log go.
  std::shared_ptr<base::ManualClock> clock;
  AuthorityHandle handle;
  AuthorityClient client;
};

// std::get throws when the delivery is of another kind, so a wrong delivery fails the test and is
// not read as a status.
AcknowledgementStatus status_of(const ClientDelivery& delivery) {
  return std::get<AcknowledgementDelivery>(delivery).acknowledgement.status();
}

template <class Kind>
std::size_t count_of(const std::vector<ClientDelivery>& deliveries) {
  return static_cast<std::size_t>(
      std::count_if(deliveries.begin(), deliveries.end(), [](const auto& d) { return std::holds_alternative<Kind>(d); }));
}

// The sender gets three deliveries in this order: forwarded, applied with the authoritative value,
// and the delta. The other client gets the delta without any acknowledgement, and each delta
// carries the session of the client that receives it.
TEST(AuthorityScenario, AFakeSynthCommandIsForwardedAppliedAndDeltaedToEveryClient) {
  Scenario scenario;
  auto first = scenario.attach(1, 1).value();
  auto second = scenario.attach(2, 2, std::nullopt, 2).value();
  // Expects revision 0, the state before any change. The delta below then reports revision 1.
  ASSERT_TRUE(Scenario::command(first, kCutoff, 0.75, 0));
  const auto mine = Scenario::take(first.link, 3);
  ASSERT_EQ(mine.size(), 3U);
  EXPECT_EQ(status_of(mine[0]), AcknowledgementStatus::forwarded);
  EXPECT_EQ(status_of(mine[1]), AcknowledgementStatus::applied);
  EXPECT_EQ(std::get<AcknowledgementDelivery>(mine[1]).acknowledgement.authoritative_value(), 0.75);
  const auto& delta = std::get<StateDeltaDelivery>(mine[2]).delta;
  EXPECT_EQ(delta.state_revision(), 1U);
  EXPECT_EQ(delta.session_id(), first.session_id);
  EXPECT_EQ(delta.changes().at(0).normalized_value, 0.75);
  const auto theirs = Scenario::take(second.link, 1);
  ASSERT_EQ(theirs.size(), 1U);
  EXPECT_EQ(std::get<StateDeltaDelivery>(theirs[0]).delta.session_id(), second.session_id);
  // Written by the worker thread, possibly after the deliveries could be read, so the line is
  // waited for.
  const std::string completed = scenario.line_with("\"parameter_command_completed\"");
  EXPECT_NE(completed.find("\"parameter command reconciled through the authoritative fake synth\""), std::string::npos)
      << completed;
  EXPECT_NE(completed.find("\"disposition\":\"CommandApplied\""), std::string::npos) << completed;

  // An update-phase gesture reaches the others through their coalescing path.
  ASSERT_TRUE(Scenario::command(first, kCutoff, 0.5, 1, GesturePhase::update));
  const auto streamed = Scenario::take(second.link, 1);
  ASSERT_EQ(streamed.size(), 1U);
  EXPECT_TRUE(std::holds_alternative<StateDeltaDelivery>(streamed[0]));
  EXPECT_EQ(second.link.queues()->reliable_length(), 0U);
}

TEST(AuthorityScenario, AWaitingConnectionIsWokenByItsWakeEvent) {
  Scenario scenario;
  auto waker = WakeEventWaker::make().value();
  auto attached = authority_attach_client(scenario.client, 1, id(0x50, 1), id(0x5a, 1), 8192, kFresh, 2s, true, waker);
  ASSERT_TRUE(attached.has_value()) << attached.error().text();
  // Put together by hand because Scenario::attach has no parameter for a waker.
  Scenario::Browser browser{std::move(attached->first), std::move(attached->second), id(0x50, 1), id(0x5a, 1)};
  ASSERT_TRUE(authority_activate_client_baseline(browser.link, 2s));
  // Clears any wake left by the attach and the activation. Without this the poll below could
  // return at once for an old event and prove nothing about the command.
  waker->take();
  ASSERT_TRUE(Scenario::command(browser, kCutoff, 0.75, 0));
  // The connection thread waits on its socket and this descriptor, not on a timed poll.
  std::array<platform::PollEntry, 1> entries{platform::PollEntry{&waker->event().descriptor()}};
  ASSERT_EQ(platform::poll(entries, std::chrono::milliseconds(2000)).value(), 1U);
  const auto woken = browser.link.poll_delivery().value();
  ASSERT_TRUE(woken.has_value());
  EXPECT_TRUE(std::holds_alternative<AcknowledgementDelivery>(*woken));
}

// Records, at each wake of its connection, how much both its own queue and another's hold.
struct WatchingWaker final : DeliveryWaker {
  std::mutex mutex;
  // Weak: the first connection's queues hold this waker, which must not keep them alive.
  std::weak_ptr<ClientDeliveryQueues> own;
  // Weak like own, so that the watcher does not prolong the life of the second connection's queues
  // either.
  std::weak_ptr<ClientDeliveryQueues> other;
  std::vector<std::pair<std::size_t, std::size_t>> seen;
  // Both pointers are empty until the test sets them, so wakes during attach and activation leave
  // no record. The locked copies keep the queues alive just while their lengths are read.
  void wake() noexcept override {
    std::lock_guard lock(mutex);
    const auto own_queues = own.lock();
    const auto other_queues = other.lock();
    if (own_queues && other_queues) seen.emplace_back(own_queues->reliable_length(), other_queues->reliable_length());
  }
};

// One change can concern several connections. It must stand in all their queues before one of them
// is woken, or a woken client could act on a state that another has not yet been sent.
TEST(AuthorityScenario, AChangeWakesItsConnectionsOnlyOnceEveryQueueHasIt) {
  Scenario scenario;
  auto waker = std::make_shared<WatchingWaker>();
  auto attached = authority_attach_client(scenario.client, 1, id(0x50, 1), id(0x5a, 1), 8192, kFresh, 2s, true, waker);
  ASSERT_TRUE(attached.has_value()) << attached.error().text();
  Scenario::Browser first{std::move(attached->first), std::move(attached->second), id(0x50, 1), id(0x5a, 1)};
  ASSERT_TRUE(authority_activate_client_baseline(first.link, 2s));
  auto second = scenario.attach(2, 2, std::nullopt, 2).value();
  {
    std::lock_guard lock(waker->mutex);
    // Set under the mutex because the worker thread may call wake() at the same time, and after
    // both clients are active, so that the recorded lengths start from the command.
    waker->own = first.link.queues();
    waker->other = second.link.queues();
  }
  ASSERT_TRUE(Scenario::command(first, kCutoff, 0.75, 0));  // forwarded, applied, then the delta to both
  std::pair<std::size_t, std::size_t> at_delta{0, 0};
  ASSERT_TRUE(test_support::eventually(
      [&] {
        std::lock_guard lock(waker->mutex);
        for (const auto& seen : waker->seen) {
          // Nobody reads the first queue here, so it grows from 1 to 2 to 3 as forwarded, applied
          // and the delta are added. A wake that finds 3 is the one for the delta, and the other
          // queue must already hold its single delta.
          if (seen.first == 3) at_delta = seen;
        }
        return at_delta.first == 3;
      },
      2s));
  EXPECT_EQ(at_delta.second, 1U) << "the other connection's delta was queued before the first one was woken";
}

// The client attaches with the argument false where the other scenarios pass true. A topology
// change still wakes it and sets a flag on its link, but no topology delivery is queued.
TEST(AuthorityScenario, AnUnsubscribedClientIsToldOfATopologyChangeByItsFlag) {
  Scenario scenario;
  auto waker = WakeEventWaker::make().value();
  auto attached =
      authority_attach_client(scenario.client, 1, id(0x50, 1), id(0x5a, 1), 8192, kFresh, 2s, false, waker);
  ASSERT_TRUE(attached.has_value());
  ClientLink link = std::move(attached->first);
  ASSERT_TRUE(authority_activate_client_baseline(link, 2s));
  // Drops wakes from the attach and activation, so that the one awaited below comes from the
  // plugin's registration.
  waker->take();
  auto connector = scenario.plugin(10).value();
  std::array<platform::PollEntry, 1> entries{platform::PollEntry{&waker->event().descriptor()}};
  ASSERT_EQ(platform::poll(entries, std::chrono::milliseconds(2000)).value(), 1U);
  EXPECT_TRUE(link.topology_changed());
  EXPECT_FALSE(link.poll_delivery().value().has_value());  // no topology delivery for it
}

// The submissions themselves succeed. It is the worker that refuses the commands, and it answers
// each one on the queue of the client that sent it.
TEST(AuthorityScenario, RefusedCommandsAreAnsweredOnTheSendersQueue) {
  Scenario scenario;
  auto active = scenario.attach(1, 1).value();
  auto waiting = scenario.attach(2, 2, std::nullopt, 2, false).value();
  // Sent before the activation. The channel keeps its order, so the worker judges the command
  // while the client is still awaiting its baseline, and activating afterwards does not save it.
  ASSERT_TRUE(Scenario::command(waiting, kCutoff, 0.75, 0));
  ASSERT_TRUE(authority_activate_client_baseline(waiting.link, 2s));
  const auto unbound = Scenario::take(waiting.link, 1);
  ASSERT_EQ(unbound.size(), 1U);
  EXPECT_EQ(std::get<ProtocolErrorDelivery>(unbound[0]).error.message(),
            "parameter command identity is not bound to this live connection");

  // A relayed command (its origin is another message) is not bound either.
  auto relayed = Scenario::envelope(active, protocol::MessageType::ParameterCommand);
  // A browser's own command has its message identity in both places. Changing just the origin is
  // enough for a refusal.
  relayed.origin.message_id = id(0x55);
  ASSERT_TRUE(authority_submit_parameter_command(active.link, relayed,
                                                 {kCutoff.instance_id, kCutoff.parameter_id, id(0x53),
                                                  GesturePhase::begin, 0.75, 0}));
  // A stale revision is settled at once.
  ASSERT_TRUE(Scenario::command(active, kCutoff, 0.75, 9));
  const auto answers = Scenario::take(active.link, 2);
  ASSERT_EQ(answers.size(), 2U);
  EXPECT_EQ(std::get<ProtocolErrorDelivery>(answers[0]).error.message(),
            "parameter command identity is not bound to this live connection");
  EXPECT_EQ(status_of(answers[1]), AcknowledgementStatus::rejected_revision);
  // Each command is answered once, and none of them left a delta behind.
  EXPECT_TRUE(Scenario::settle(active.link).empty());
}

// A command to a plugin takes a longer way than one to the fake synth: forwarded when it is queued
// for the plugin, and applied when the plugin reports the value back as the command's echo.
TEST(AuthorityScenario, APluginCommandIsForwardedEchoedAndApplied) {
  Scenario scenario;
  auto browser = scenario.attach(1, 1).value();
  auto other = scenario.attach(2, 2, std::nullopt, 2).value();
  auto connector = scenario.plugin(10).value();
  // The registration sends each active client a topology delivery. It is taken here so that the
  // next delivery is the answer to the command.
  ASSERT_EQ(count_of<TopologyDelivery>(Scenario::take(browser.link, 1)), 1U);
  ASSERT_EQ(count_of<TopologyDelivery>(Scenario::take(other.link, 1)), 1U);
  const auto topology = Scenario::settle(browser.link);
  EXPECT_TRUE(topology.empty());

  ASSERT_TRUE(Scenario::command(browser, address(1, 1), 0.75, 0));
  const auto forwarded = Scenario::take(browser.link, 1);
  ASSERT_EQ(forwarded.size(), 1U);
  EXPECT_EQ(status_of(forwarded[0]), AcknowledgementStatus::forwarded);
  std::optional<QueuedPluginCommand> queued;
  // A poll may come back empty, so it is tried up to 100 times before the test gives up.
  for (int attempt = 0; attempt < 100 && !queued; ++attempt) queued = connector.poll_command().value();
  ASSERT_TRUE(queued.has_value());
  EXPECT_EQ(queued->command.normalized_value, 0.75);
  EXPECT_EQ(queued->origin.source_id, browser.source_id);

  // The echo carries the command's origin. The authority can thereby tell it from a host change,
  // which would supersede the command as another scenario shows.
  ASSERT_TRUE(scenario.observe(connector, address(1, 1), 0.75, protocol::ObservationCause::command_echo, queued->origin));
  const auto applied = Scenario::take(browser.link, 2);
  ASSERT_EQ(applied.size(), 2U);
  EXPECT_EQ(status_of(applied[0]), AcknowledgementStatus::applied);
  EXPECT_EQ(std::get<StateDeltaDelivery>(applied[1]).delta.changes().at(0).normalized_value, 0.75);
  const auto seen = Scenario::take(other.link, 1);
  ASSERT_EQ(seen.size(), 1U);
  EXPECT_TRUE(std::holds_alternative<StateDeltaDelivery>(seen[0]));
}

// A plugin that drops a command's echo: the command settles as unavailable once its time is up,
// its client hears so, and the parameter takes commands again.
TEST(AuthorityScenario, ACommandWithoutAnEchoExpiresAndItsParameterTakesCommandsAgain) {
  Scenario scenario;
  auto browser = scenario.attach(1, 1).value();
  auto connector = scenario.plugin(10).value();
  (void)Scenario::take(browser.link, 1);
  ASSERT_TRUE(Scenario::command(browser, address(1, 1), 0.75, 0));
  ASSERT_EQ(status_of(Scenario::take(browser.link, 1).at(0)), AcknowledgementStatus::forwarded);
  std::optional<QueuedPluginCommand> dropped;
  for (int attempt = 0; attempt < 100 && !dropped; ++attempt) dropped = connector.poll_command().value();
  ASSERT_TRUE(dropped.has_value()) << "the plugin took it and never echoes it";
  // The same client's second command to the parameter is refused as busy while the first still
  // waits for its echo.
  ASSERT_TRUE(Scenario::command(browser, address(1, 1), 0.5, 0));
  ASSERT_EQ(status_of(Scenario::take(browser.link, 1).at(0)), AcknowledgementStatus::rejected_busy);

  scenario.clock->advance(kDefaultCommandEchoTimeout - 1ms);
  // Settling gives the worker idle turns in which it could have expired the command too early.
  EXPECT_TRUE(Scenario::settle(browser.link).empty()) << "not before its time";
  // Together with the step before, the clock now stands one millisecond past the timeout.
  scenario.clock->advance(2ms);
  const auto expired = Scenario::take(browser.link, 1);
  ASSERT_EQ(expired.size(), 1U);
  EXPECT_EQ(status_of(expired[0]), AcknowledgementStatus::rejected_unavailable);
  // The late answer belongs to the command that the plugin took and not to the busy one, which was
  // already answered.
  EXPECT_EQ(std::get<AcknowledgementDelivery>(expired[0]).origin, dropped->origin);

  // Still expects revision 0, because the expired command changed nothing. Being forwarded shows
  // that the parameter is no longer held by it.
  ASSERT_TRUE(Scenario::command(browser, address(1, 1), 0.25, 0));
  ASSERT_EQ(status_of(Scenario::take(browser.link, 1).at(0)), AcknowledgementStatus::forwarded);
  std::optional<QueuedPluginCommand> next;
  for (int attempt = 0; attempt < 100 && !next; ++attempt) next = connector.poll_command().value();
  ASSERT_TRUE(next.has_value());
  ASSERT_TRUE(scenario.observe(connector, address(1, 1), 0.25, protocol::ObservationCause::command_echo, next->origin));
  const auto applied = Scenario::take(browser.link, 2);
  ASSERT_EQ(applied.size(), 2U);
  EXPECT_EQ(status_of(applied[0]), AcknowledgementStatus::applied);
}

// Both commands are forwarded because they come from different clients, and both are still waiting
// when the host moves the parameter. The host wins: each sender is told so, and the commands are
// taken out of the plugin's queue.
TEST(AuthorityScenario, AHostChangeSupersedesPendingCommandsAndPurgesTheirQueue) {
  Scenario scenario;
  auto first = scenario.attach(1, 1).value();
  auto second = scenario.attach(2, 2, std::nullopt, 2).value();
  auto connector = scenario.plugin(10).value();
  (void)Scenario::take(first.link, 1);
  (void)Scenario::take(second.link, 1);
  ASSERT_TRUE(Scenario::command(first, address(1, 1), 0.75, 0));
  ASSERT_TRUE(Scenario::command(second, address(1, 1), 0.25, 0));
  ASSERT_EQ(status_of(Scenario::take(first.link, 1).at(0)), AcknowledgementStatus::forwarded);
  ASSERT_EQ(status_of(Scenario::take(second.link, 1).at(0)), AcknowledgementStatus::forwarded);

  // Carries an origin of its own, so it answers neither command, and its cause marks it as a
  // change from the host.
  ASSERT_TRUE(scenario.observe(connector, address(1, 1), 0.5, protocol::ObservationCause::host_automation));
  const auto firsts = Scenario::take(first.link, 1);
  const auto seconds = Scenario::take(second.link, 1);
  ASSERT_EQ(firsts.size(), 1U);
  ASSERT_EQ(seconds.size(), 1U);
  EXPECT_EQ(status_of(firsts[0]), AcknowledgementStatus::superseded_by_host);
  EXPECT_EQ(status_of(seconds[0]), AcknowledgementStatus::superseded_by_host);
  // Neither command reaches the plugin any more.
  EXPECT_EQ(connector.poll_command().value(), std::nullopt);
}

TEST(AuthorityScenario, TheResumeDecisionTable) {
  Scenario scenario;
  // Session 1 activated at revision 0; session 2 never activated.
  auto first = scenario.attach(1, 1).value();
  { auto never = scenario.attach(2, 2, std::nullopt, 1, false).value(); }
  // Gives the authority one retained step, from 0 to 1. A session that resumes at revision 0 then
  // has exactly one delta to catch up on.
  ASSERT_TRUE(Scenario::command(first, kCutoff, 0.75, 0));  // revision 1
  ASSERT_EQ(Scenario::take(first.link, 3).size(), 3U);
  // A lineage names the earlier session, the authority that it followed, and the last revision
  // seen. The source argument replaces the authority for the mismatch case.
  const auto lineage = [&](std::uint32_t session, std::uint64_t revision, const Identity& source = kFakeSource) {
    return protocol::ResumeLineage{id(0x50, session), source, revision};
  };
  // One row of the table: what the new connection claims, and the reason, recovery mode and number
  // of deltas it should be given.
  struct Case {
    const char* name;
    std::uint32_t new_session;
    std::optional<protocol::ResumeLineage> lineage;
    std::uint32_t source;
    StateResumeReason reason;
    StateResumeMode mode;
    std::size_t deltas;
  };
  // The order of the rows matters, since each resume that succeeds uses up the session it names.
  // Row "retained" turns session 1 into 15 and "current" turns 15 into 17. Session 17 began at
  // revision 1, so a claim of 0 lies below its baseline. Session 10, from the first row, claims
  // revision 5 while the authority is at 1.
  const std::vector<Case> cases = {
      {"fresh", 10, std::nullopt, 1, StateResumeReason::fresh, StateResumeMode::snapshot, 0},
      {"never activated", 11, lineage(2, 0), 1, StateResumeReason::session_unavailable, StateResumeMode::snapshot, 0},
      {"unknown session", 12, lineage(99, 0), 1, StateResumeReason::session_unavailable, StateResumeMode::snapshot, 0},
      {"another requester", 13, lineage(1, 0), 2, StateResumeReason::session_unavailable, StateResumeMode::snapshot, 0},
      {"another authority", 14, lineage(1, 0, id(0x56)), 1, StateResumeReason::lineage_mismatch,
       StateResumeMode::snapshot, 0},
      {"retained", 15, lineage(1, 0), 1, StateResumeReason::retained, StateResumeMode::deltas, 1},
      {"consumed by the resume before", 16, lineage(1, 0), 1, StateResumeReason::session_unavailable,
       StateResumeMode::snapshot, 0},
      {"current", 17, lineage(15, 1), 1, StateResumeReason::current, StateResumeMode::deltas, 0},
      {"below the session's baseline", 18, lineage(17, 0), 1, StateResumeReason::lineage_mismatch,
       StateResumeMode::snapshot, 0},
      {"ahead of the authority", 19, lineage(10, 5), 1, StateResumeReason::revision_unavailable,
       StateResumeMode::snapshot, 0},
  };
  std::vector<Scenario::Browser> kept;
  std::uint64_t connection = 100;
  for (const Case& c : cases) {
    auto resumed = scenario.attach(++connection, c.new_session, c.lineage, c.source);
    ASSERT_TRUE(resumed.has_value()) << c.name << ": " << resumed.error().text();
    EXPECT_EQ(resumed->recovery.plan.reason, c.reason) << c.name;
    EXPECT_EQ(resumed->recovery.plan.mode, c.mode) << c.name;
    EXPECT_EQ(resumed->recovery.retained_deltas.size(), c.deltas) << c.name;
    // The baseline is at the current revision in each row, also where the recovery works with
    // deltas.
    EXPECT_EQ(resumed->recovery.baseline.state_snapshot.state_revision(), 1U) << c.name;
    // Keeps the earlier connections attached while later rows name their sessions, so the rows do
    // not depend on when a detach is noticed.
    kept.push_back(std::move(*resumed));
  }
  // "retained" took session 1 over from connection 1 while it was still attached: told to close,
  // for that reason and not as an overflow.
  EXPECT_TRUE(first.link.taken_over());
  EXPECT_FALSE(first.link.delivery_overflowed());
}

// The lineage claims revision 0 and the state is still at 0, yet the resume is not current. The
// plugin changed the set of instances without a revision step, which deltas could not convey, so a
// whole snapshot is sent with both instances, the fake synth and the plugin.
TEST(AuthorityScenario, AResumeAfterATopologyChangeGetsASnapshot) {
  Scenario scenario;
  auto first = scenario.attach(1, 1).value();
  { auto detached = std::move(first); }
  auto connector = scenario.plugin(10).value();  // registers without a revision step
  auto resumed = scenario.attach(2, 2, protocol::ResumeLineage{id(0x50, 1), kFakeSource, 0}).value();
  EXPECT_EQ(resumed.recovery.plan.mode, StateResumeMode::snapshot);
  EXPECT_EQ(resumed.recovery.plan.reason, StateResumeReason::revision_unavailable);
  EXPECT_EQ(resumed.recovery.baseline.session_setup.table().instances().size(), 2U);
}

// The plugin has not yet polled the command when another connection resumes the session. The
// command is withdrawn with the old connection, so the plugin does not carry out an order whose
// sender has been replaced.
TEST(AuthorityScenario, ATakenOverConnectionLosesItsQueuedCommands) {
  Scenario scenario;
  auto first = scenario.attach(1, 1).value();
  auto connector = scenario.plugin(10).value();
  (void)Scenario::take(first.link, 1);
  ASSERT_TRUE(Scenario::command(first, address(1, 1), 0.75, 0));
  ASSERT_EQ(status_of(Scenario::take(first.link, 1).at(0)), AcknowledgementStatus::forwarded);
  // Nothing polls the connector here, so the command is still in its queue and there is something
  // to withdraw.
  ASSERT_EQ(connector.queue()->length(), 1U);
  auto resumed = scenario.attach(2, 2, protocol::ResumeLineage{id(0x50, 1), kFakeSource, 0}).value();
  EXPECT_TRUE(first.link.taken_over());
  EXPECT_FALSE(first.link.delivery_overflowed());
  EXPECT_EQ(connector.queue()->length(), 0U);
}

// Activation is valid once, for a connection that is attached and alive. The real worker shows the
// text as a caller gets it; the harness shows the worker's own answer without the prefix.
TEST(AuthorityScenario, ActivationAnswers) {
  Scenario scenario;
  auto browser = scenario.attach(1, 1).value();
  const auto twice = authority_activate_client_baseline(browser.link, 2s);
  ASSERT_FALSE(twice.has_value());
  EXPECT_EQ(twice.error().text(), "authoritative state request failed: connection is not awaiting baseline activation");

  WorkerHarness harness;
  EXPECT_EQ(harness.activate(5).error(), "connection is not registered");
  auto closing = harness.attach(1, id(0x10), id(0x11));
  ASSERT_TRUE(closing.reply.wait_for(1s).value().has_value());
  // The connection dies between attach and activation without a closing request. The activation
  // has to look at the flag itself, because the sweep comes at the end of the turn.
  closing.target.alive->store(false);
  EXPECT_EQ(harness.activate(1).error(), "connection closed before baseline activation");
  EXPECT_TRUE(harness.worker.clients().empty());  // and swept at the end of that turn
}

// The authority formats the fake synth's values itself and passes a plugin's parameter on to the
// plugin. An unknown parameter is answered with an error on the same queue, and the order of the
// questions is kept.
TEST(AuthorityScenario, DisplayTextAnswers) {
  Scenario scenario;
  auto browser = scenario.attach(1, 1).value();
  auto connector = scenario.plugin(10).value();
  (void)Scenario::take(browser.link, 1);
  const auto ask = [&](const ParameterAddress& at, double value) {
    return authority_submit_display_text_request(
        browser.link, Scenario::envelope(browser, protocol::MessageType::ParameterDisplayTextRequest),
        {at.instance_id, at.parameter_id, value});
  };
  ASSERT_TRUE(ask(kCutoff, 0.25));
  ASSERT_TRUE(ask(address(1, 9), 0.5));  // unknown
  const auto answers = Scenario::take(browser.link, 2);
  ASSERT_EQ(answers.size(), 2U);
  EXPECT_EQ(std::get<DisplayTextResponseDelivery>(answers[0]).response.display_text, "112 Hz");
  EXPECT_EQ(std::get<ProtocolErrorDelivery>(answers[1]).error.message(), "parameter display-text request is invalid");

  // A plugin's parameter is the plugin's to format: the request reaches its connection under the
  // daemon's origin, and the plugin's answer reaches the page under the page's.
  const auto asked = Scenario::envelope(browser, protocol::MessageType::ParameterDisplayTextRequest);
  ASSERT_TRUE(authority_submit_display_text_request(browser.link, asked, {instance(1), parameter(1), 0.5}));
  std::optional<ForwardedDisplayTextRequest> forwarded;
  (void)test_support::eventually(
      [&] {
        forwarded = connector.poll_text_request().value();
        return forwarded.has_value();
      },
      2s);
  ASSERT_TRUE(forwarded.has_value()) << "the plugin is asked";
  EXPECT_EQ(forwarded->request, (protocol::DisplayTextRequest{instance(1), parameter(1), 0.5}));
  EXPECT_NE(forwarded->origin, asked.origin) << "the page's identities stay in the daemon";
  // Starts as a copy of the page's envelope. The origin taken from the forwarded request is what
  // leads the authority back to the question, so it has to replace the page's own.
  protocol::EnvelopeHeader answer = asked;
  answer.source_id = kPluginSource;
  answer.origin = forwarded->origin;
  ASSERT_TRUE(authority_submit_plugin_display_text(connector, answer, {instance(1), parameter(1), 0.5, "-6.0 dB"}));
  const auto formatted = Scenario::take(browser.link, 1);
  ASSERT_EQ(formatted.size(), 1U);
  const auto& response = std::get<DisplayTextResponseDelivery>(formatted[0]);
  EXPECT_EQ(response.response.display_text, "-6.0 dB");
  EXPECT_EQ(response.origin, asked.origin);
  EXPECT_TRUE(Scenario::settle(browser.link).empty());
}

// Follows the limit on plugin connections through a full cycle: 32 are accepted and the 33rd is
// refused, one connection ends and its instance is held for the grace, and after that the instance
// is retired and a new plugin fits in.
TEST(AuthorityScenario, PluginRegistrationsCeilingDuplicatesAndGrace) {
  Scenario scenario;
  auto browser = scenario.attach(1, 1).value();
  std::vector<std::optional<PluginConnector>> connectors;
  for (std::uint32_t number = 1; number <= 32; ++number) {
    auto connector = scenario.plugin(100 + number, {.instance_number = number, .instance_name = "Instance"});
    ASSERT_TRUE(connector.has_value()) << number << ": " << connector.error().text();
    connectors.emplace_back(std::move(*connector));
    ASSERT_EQ(count_of<TopologyDelivery>(Scenario::take(browser.link, 1)), 1U);  // a connection drains as it goes
  }
  const auto ceiling = scenario.plugin(200, {.instance_number = 33, .instance_name = "Instance"});
  ASSERT_FALSE(ceiling.has_value());
  EXPECT_EQ(ceiling.error().text(), "authoritative state request failed: plugin source connection ceiling 32 reached");

  // Destroying the connector ends its connection. It also brings the live ones down to 31, so the
  // registration that follows is refused for its duplicate instance and not for the ceiling.
  connectors.front().reset();  // instance 1's connection ends: grace starts
  const auto duplicate = scenario.plugin(201, {.instance_number = 2, .instance_name = "Instance"});
  ASSERT_FALSE(duplicate.has_value());
  EXPECT_EQ(duplicate.error().text(), "plugin instance " + instance(2).text() + " already has a live connector");
  // Calls the function directly because Scenario::plugin fixes the session. Here the connection's
  // session is another one than the helper uses, and the registration is refused.
  auto unbound = authority_register_plugin_source(scenario.client, 202, id(0x57), kPluginSource,
                                                  registration({.instance_number = 40}), 2s);
  ASSERT_FALSE(unbound.has_value());
  EXPECT_EQ(unbound.error().text(),
            "authoritative state request failed: plugin registration identity is not bound to this connection");

  // Within the grace the instance is kept and refuses commands as unavailable.
  (void)Scenario::settle(browser.link);
  // Instance 1 is in its grace: still known, so the command gets an acknowledgement and no
  // protocol error, but without a connection that could take it.
  ASSERT_TRUE(Scenario::command(browser, address(1, 1), 0.75, 0));
  bool refused = false;
  for (const auto& delivery : Scenario::take(browser.link, 1)) {
    // Looks for the acknowledgement by its kind, so that a delivery of another kind leaves refused
    // false and does not throw.
    if (const auto* ack = std::get_if<AcknowledgementDelivery>(&delivery)) {
      refused = ack->acknowledgement.status() == AcknowledgementStatus::rejected_unavailable;
    }
  }
  EXPECT_TRUE(refused);
  // The clock has not moved since the connector was dropped, so this step lands exactly on the
  // reconnect deadline, which counts as expired.
  scenario.clock->advance(2s);
  const auto after = Scenario::take(browser.link, 1);
  ASSERT_EQ(after.size(), 1U);
  const auto& retired = std::get<TopologyDelivery>(after[0]).baseline;
  EXPECT_EQ(retired.session_setup.table().instances().size(), 32U);  // the fake synth and 31 plugins
  // The table's epoch goes up with the topology, which lets a client tell this table from an
  // earlier one.
  EXPECT_GT(retired.session_setup.table().epoch(), 1U);
  // There is room again.
  EXPECT_TRUE(scenario.plugin(203, {.instance_number = 34, .instance_name = "Instance"}).has_value());
}

TEST(AuthorityScenario, AnUnboundObservationRaisesItsOwnFlag) {
  Scenario scenario;
  auto connector = scenario.plugin(10).value();
  // The connector was registered for instance 1 and reports on instance 2. Submitting still
  // succeeds, since it just queues the observation; the refusal shows later as a flag on the
  // connector.
  ASSERT_TRUE(scenario.observe(connector, address(2, 1), 0.5, protocol::ObservationCause::host_other));
  EXPECT_TRUE(test_support::eventually([&] { return connector.observation_unbound(); }));
  // The two faults have separate flags, so the connection thread can tell a wrong observation from
  // a queue that ran over.
  EXPECT_FALSE(connector.command_queue_overflowed());
}

}  // namespace
}  // namespace brindlex::daemon
