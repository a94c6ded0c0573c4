/*
 * Exercises the daemon's state authority at three levels. Channel tests use the bounded queue
 * between connection threads and the worker. RunningAuthority tests start the real worker thread
 * and steer it through GateClock, which can hold that thread at its next look at the time while
 * requests pile up or time out. WorkerHarness tests call the worker's turn directly, so a sweep or
 * an expiry happens exactly when the test asks for it. Time comes from manual clocks, and a test
 * that steps one must first be sure that the other side has taken its deadline.
 */
#include "brindlex/daemon/authority/authority.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "authority_fixture.hpp"
#include "brindlex/platform/thread_name.hpp"
#include "brindlex/test_support/eventually.hpp"

namespace brindlex::daemon {
namespace {

using namespace testing;
using namespace std::chrono_literals;

// Offers to a bounded channel report their outcome instead of blocking. With capacity 2 the third
// offer is refused as full, and it succeeds once the receiver has taken the oldest item.
TEST(RequestChannel, OffersFailWhenFullOrDisconnected) {
  auto [sender, receiver] = make_channel<int>(2);
  EXPECT_EQ(sender.try_send(1), Offer::accepted);
  EXPECT_EQ(sender.try_send(2), Offer::accepted);
  EXPECT_EQ(sender.try_send(3), Offer::full);
  EXPECT_EQ(receiver.receive_for(1ms).item, 1);
  EXPECT_EQ(sender.try_send(3), Offer::accepted);
  {
    // The temporary pair dies at the end of this statement and its sender with it, then the
    // receiver goes at the brace. A channel of the real request type must survive being dropped
    // without having carried anything.
    RequestReceiver unused = make_channel<AuthorityRequest>(1).second;
  }
  auto pair = make_channel<int>(1);
  { auto receiver_gone = std::move(pair.second); }
  // The receiver was destroyed at the brace above, so the answer is closed even though the single
  // slot is empty. The blocking send must give the same answer, since nobody is left to make room
  // or take the item.
  EXPECT_EQ(pair.first.try_send(1), Offer::closed);
  EXPECT_EQ(pair.first.send(1), Offer::closed);

  auto last = make_channel<int>(1);
  { auto sender_gone = std::move(last.first); }
  // The other direction: with the sender gone and nothing queued, the receiver learns that the
  // channel is closed, which is a different answer from an empty wait.
  EXPECT_TRUE(last.second.receive_for(1s).closed);
}

// A wait for room can end in three ways, taken in turn here: the deadline passes on the given
// clock, the receiver takes an item, or the receiver closes. The wait returns nothing, so the
// offer after it shows whether there was room.
TEST(RequestChannel, ASenderWaitsForRoomUntilItsDeadlineOnItsClock) {
  base::ManualClock clock;
  auto channel = make_channel<int>(1);
  auto& [sender, receiver] = channel;
  ASSERT_EQ(sender.try_send(1), Offer::accepted);
  // Taken before the thread starts. If the lambda worked it out, the advance below could come
  // first, the deadline would land at 2 ms on a clock that stands at 1 ms, and the get would hang.
  const base::MonotonicInstant deadline = clock.now() + 1ms;
  auto timed = std::async(std::launch::async, [&] { channel.first.wait_for_room_until(clock, deadline); });
  clock.advance(1ms);
  timed.get();
  EXPECT_EQ(sender.try_send(2), Offer::full) << "the deadline ended it, not room";

  // The clock is not stepped again, so this deadline an hour ahead cannot be reached and just the
  // freed slot can end the wait. That is why it may be worked out inside the thread here.
  auto freed = std::async(std::launch::async, [&] { channel.first.wait_for_room_until(clock, clock.now() + 1h); });
  EXPECT_EQ(receiver.receive_for(1s).item, 1);
  freed.get();
  EXPECT_EQ(sender.try_send(2), Offer::accepted);
  receiver.close();
  sender.wait_for_room_until(clock, clock.now() + 1h);  // at once: nobody will take
}

// A manual clock that can hold the authority thread inside a turn, or make it fail there.
class GateClock : public base::ManualClock {
 public:
  // The gate applies to the authority thread alone, picked out by its thread name; test and
  // connection threads read the time freely even while it is closed. The failure flag is checked
  // before the gate, so a thread already held there meets a later fail() at its following call.
  base::MonotonicInstant now() const override {
    if (platform::current_thread_name() == kAuthorityThreadName) {
      if (fail_.load()) throw std::runtime_error("clock failure");
      std::unique_lock lock(mutex_);
      // With the gate open the predicate is true at once and the mutex is not released before
      // waiting_ is false again. Another thread can therefore see waiting_ set just while the
      // authority thread is really held.
      waiting_ = true;
      changed_.notify_all();
      changed_.wait(lock, [&] { return !closed_; });
      waiting_ = false;
    }
    return base::ManualClock::now();
  }
  // Counts the waits on this clock, so that a test steps time only once a retry waits again.
  bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& changed, base::MonotonicInstant deadline,
                  const std::function<bool()>& ready) const override {
    // Counted before the base clock starts to wait. The count covers waits from whichever thread
    // uses this clock, and it is not reset between submissions.
    ++waits_;
    waits_.notify_all();
    return base::ManualClock::wait_until(lock, changed, deadline, ready);
  }
  // The count is a running total over the life of the clock. A test with two retried submissions
  // of two waits each asks for 1 and 2 in the first and for 3 and 4 in the second.
  [[nodiscard]] bool waited(int count) const {
    return test_support::eventually([&] { return waits_.load() >= count; });
  }
  // Does not stop the worker at once: the thread runs on until its next call of now(). Follow it
  // with wait_until_held() where the test depends on the worker standing still.
  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  void open() const {
    {
      std::lock_guard lock(mutex_);
      closed_ = false;
    }
    // Notified after the mutex is released, so the woken authority thread can take it straight
    // away.
    changed_.notify_all();
  }
  // Call it after close(). With the gate open waiting_ is not visible to other threads, and this
  // wait has no time limit.
  void wait_until_held() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return waiting_; });
  }
  // Lasting: nothing clears the flag, so each later look at the time by the authority thread
  // throws.
  void fail() { fail_ = true; }

 private:
  // Guards closed_ and waiting_. It is mutable, like the state it guards, because the clock's
  // now() is const.
  mutable std::mutex mutex_;
  // Serves both directions: the held authority thread waits on it for open(), and the test waits
  // on it for the thread to arrive. Hence the notify_all calls and the predicates.
  mutable std::condition_variable changed_;
  mutable bool closed_ = false;
  mutable bool waiting_ = false;
  // Atomic because it is read outside the mutex, on the authority thread, while the test sets it.
  std::atomic<bool> fail_{false};
  mutable std::atomic<int> waits_{0};
};

// Member order matters. The lambda that starts the worker reads clock, so clock must be declared
// before handle, and client is obtained from the finished handle. Destruction runs the other way
// round and drops the handle before the test's share of the clock.
struct RunningAuthority {
  explicit RunningAuthority(AuthorityOptions options = {})
      : clock(std::make_shared<GateClock>()),
        handle([&] {
          // Replaces whatever clock the caller put in the options, so that the worker and the test
          // share the one GateClock.
          options.clock = clock;
          return start_authority_worker(id(0x7e), std::make_shared<DeliveryCounters>(), std::move(options)).value();
        }()),
        client(handle.client()) {}

  std::shared_ptr<GateClock> clock;
  AuthorityHandle handle;
  AuthorityClient client;
};

// No lineage, so the client asks to start anew and not to resume an earlier session.
const protocol::StateResumeRequest kFresh{{1, 5}, std::nullopt};

// The message identity follows from the sequence, so the commands of one test differ from each
// other: sequence 999 gives id(0x60, 999). The origin repeats the envelope's own source and
// message, which marks the command as the sender's own and not as one relayed for somebody else.
protocol::EnvelopeHeader command_envelope(const Identity& session, const Identity& source, std::uint64_t sequence) {
  const Identity message = id(0x60, static_cast<std::uint32_t>(sequence));
  return protocol::EnvelopeHeader{sequence, session, source, message, Origin{source, message}, 0, {1, 5},
                                  protocol::MessageType::ParameterCommand};
}

// The first stop succeeds. A second stop, and an attach made afterwards, are told that the worker
// has stopped; the attach does not report a timeout, although it was given a second to wait.
TEST(AuthorityLifecycle, StartsStopsAndReportsAStoppedWorker) {
  RunningAuthority authority;
  EXPECT_TRUE(authority_stop(authority.handle).has_value());
  const auto again = authority_stop(authority.handle);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().text(), "authoritative state worker stopped");
  const auto late = authority_attach_client(authority.client, 1, id(0x10), id(0x11), 8192, kFresh, 1s, true);
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().text(), "authoritative state worker stopped");
}

// An exception in the worker thread must not end the process. The worker's end shows first as a
// closed channel, and the later stop reports it as panicked, a different text from that of an
// ordinary stop.
TEST(AuthorityLifecycle, AWorkerThatEndedByAnExceptionIsReportedAsPanicked) {
  RunningAuthority authority;
  authority.clock->fail();
  // The worker meets the failure within one turn and drops its receiver.
  for (int attempt = 0; attempt < 400; ++attempt) {
    // A probe for the closed channel, sent for a connection number that was not attached. Accepted
    // and full both mean that the receiver still exists, so the loop tries again, for 400 steps of
    // 5 ms or about 2 seconds.
    auto probe = authority.client.requests().try_send(ClientLinkClosedRequest{0});
    if (probe == Offer::closed) break;
    std::this_thread::sleep_for(5ms);
  }
  const auto stopped = authority_stop(authority.handle);
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error().text(), "authoritative state worker panicked");
}

// The state is built through a replaceable function. When that fails, the start returns the error
// with the source's own text appended, and there is no handle to stop.
TEST(AuthorityLifecycle, AFailedConstructionStartsNothing) {
  AuthorityOptions options;
  options.build_state = [] { return base::Result<AuthorityState, SourceError>(std::unexpected(SourceError{"no seed"})); };
  const auto started = start_authority_worker(id(0x7e), std::make_shared<DeliveryCounters>(), std::move(options));
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error().text(), "could not construct the authoritative fake source: no seed");
}

// With the worker held, a parameter command is refused as soon as the channel is full, while a
// plugin's observation is offered again for a limited window. Both end with the same error text
// when no room appears.
TEST(AuthorityRequests, AFullChannelRefusesAtOnceAndObservationsRetry) {
  RunningAuthority authority;
  // Attaching, activating and registering need answers from the worker, so all three must be
  // finished before the gate closes.
  auto attached = authority_attach_client(authority.client, 1, id(0x10), id(0x11), 8192, kFresh, 2s, true);
  ASSERT_TRUE(attached.has_value()) << attached.error().text();
  ClientLink link = std::move(attached->first);
  ASSERT_TRUE(authority_activate_client_baseline(link, 2s).has_value());
  auto connector = authority_register_plugin_source(authority.client, 2, kPluginSession, kPluginSource,
                                                    registration({}), 2s);
  ASSERT_TRUE(connector.has_value()) << connector.error().text();

  // Both steps are needed. Until the worker is known to be held it could still take a request out,
  // and filling the channel to its exact capacity would then leave a free slot.
  authority.clock->close();
  authority.clock->wait_until_held();
  const protocol::ParameterCommand command{instance(1), parameter(1), id(0x12), GesturePhase::begin, 0.75, 0};
  // Success here means that the command was queued, not that it was applied. The loop uses up each
  // slot, so the command after it finds none.
  for (std::uint64_t sequence = 1; sequence <= kAuthorityRequestCapacity; ++sequence) {
    ASSERT_TRUE(authority_submit_parameter_command(link, command_envelope(id(0x10), id(0x11), sequence), command))
        << sequence;
  }
  const auto full = authority_submit_parameter_command(link, command_envelope(id(0x10), id(0x11), 999), command);
  ASSERT_FALSE(full.has_value());
  EXPECT_EQ(full.error().text(), "authoritative state worker queue is full");

  const protocol::EnvelopeHeader observed{1, kPluginSession, kPluginSource, id(0x61), Origin{kPluginSource, id(0x61)},
                                          0, {1, 5}, protocol::MessageType::ParameterObservation};
  const protocol::ParameterObservation observation{instance(1), parameter(1), 0.25,
                                                   protocol::ObservationCause::host_automation};
  // Runs on a thread of its own because the call blocks until the test steps the clock or opens
  // the gate.
  const auto submit = [&] {
    return std::async(std::launch::async,
                      [&] { return authority_submit_plugin_observation(*connector, observed, observation); });
  };
  // Nothing frees: the observation is offered again until 250 ms have passed on the clock.
  auto retrying = submit();
  // The retry must have begun waiting before time is stepped. Otherwise the step could come before
  // its deadline is taken, and the window would begin later than the sums below assume.
  ASSERT_TRUE(authority.clock->waited(1));
  authority.clock->advance(kObservationRetryWindow - 1ms);
  ASSERT_TRUE(authority.clock->waited(2));  // still before the deadline, it waits again
  // Completes the window: 249 ms were stepped before, and this last millisecond reaches the 250 ms
  // at which the retry gives up.
  authority.clock->advance(1ms);
  const auto retried_out = retrying.get();
  ASSERT_FALSE(retried_out.has_value());
  EXPECT_EQ(retried_out.error().text(), "authoritative state worker queue is full");

  // Room frees in the last millisecond of the retries.
  auto retried = submit();
  ASSERT_TRUE(authority.clock->waited(3));
  authority.clock->advance(kObservationRetryWindow - 1ms);
  ASSERT_TRUE(authority.clock->waited(4));
  // Time stays one millisecond short of the end of the window. The submission can therefore
  // succeed just through the slots which the released worker frees.
  authority.clock->open();
  EXPECT_TRUE(retried.get().has_value());
}

// A caller that stops waiting for its attach leaves the request in the channel, where the worker
// finds it later. That late attach must not leave a registered client behind that nobody holds.
TEST(AuthorityRequests, ATimedOutAttachIsUndoneByTheWorker) {
  RunningAuthority authority;
  authority.clock->close();
  authority.clock->wait_until_held();
  // The 20 ms pass although the manual clock is not stepped, so the wait for a reply does not
  // depend on that clock.
  const auto timed_out = authority_attach_client(authority.client, 1, id(0x10), id(0x11), 8192, kFresh, 20ms, true);
  ASSERT_FALSE(timed_out.has_value());
  EXPECT_EQ(timed_out.error().text(), "authoritative state request timed out");
  authority.clock->open();
  // Had the entry stayed, the same connection and session would be refused as already registered.
  const auto again = authority_attach_client(authority.client, 1, id(0x10), id(0x11), 8192, kFresh, 2s, true);
  EXPECT_TRUE(again.has_value()) << again.error().text();
}

// The same rule for plugins. The retry comes from connection 3 and not from 2, so it would be
// refused as a duplicate if the abandoned registration still held the instance.
TEST(AuthorityRequests, ATimedOutRegistrationLeavesTheInstanceFreeForTheNextConnection) {
  RunningAuthority authority;
  authority.clock->close();
  authority.clock->wait_until_held();
  const auto timed_out =
      authority_register_plugin_source(authority.client, 2, kPluginSession, kPluginSource, registration({}), 20ms);
  ASSERT_FALSE(timed_out.has_value());
  EXPECT_EQ(timed_out.error().text(), "authoritative state request timed out");
  authority.clock->open();
  const auto next =
      authority_register_plugin_source(authority.client, 3, kPluginSession, kPluginSource, registration({}), 2s);
  EXPECT_TRUE(next.has_value()) << next.error().text();
}

// The negotiated limit may be larger than what the queues use, but not smaller than what they
// need: 8192 still gives a bound of 2048, and 1024 is refused outright.
TEST(AuthorityAttach, PayloadLimitsBoundTheQueues) {
  RunningAuthority authority;
  auto wide = authority_attach_client(authority.client, 1, id(0x10), id(0x11), 8192, kFresh, 2s, true);
  ASSERT_TRUE(wide.has_value());
  EXPECT_EQ(wide->first.queues()->payload_bound(), 2048U);
  const auto narrow = authority_attach_client(authority.client, 2, id(0x12), id(0x11), 1024, kFresh, 2s, true);
  ASSERT_FALSE(narrow.has_value());
  EXPECT_EQ(narrow.error().text(),
            "authoritative state request failed: negotiated payload limit 1024 is below the required 2048 bytes");
}

// Losing a connection has two stages. The next turn removes the connection and its binding and
// marks the instance unavailable; the instance itself stays in the state until its reconnect
// deadline.
TEST(AuthoritySweeps, AGoneConnectionIsUnregisteredAndRetiredAfterTheGrace) {
  WorkerHarness harness;
  auto registered = harness.register_plugin(2);
  ASSERT_TRUE(registered.reply.wait_for(1s).value().has_value());
  registered.commands.alive->store(false);  // gone without its closing request
  // The manual clock stands still between this reading and the turn, so the deadline can be
  // compared exactly.
  const base::MonotonicInstant gone_at = harness.clock->now();
  ASSERT_TRUE(harness.worker.turn(std::nullopt));
  EXPECT_TRUE(harness.worker.plugin_connections().empty());
  EXPECT_FALSE(harness.worker.instance_bindings().contains(instance(1)));
  ASSERT_EQ(harness.worker.reconnect_deadlines().at(instance(1)), gone_at + kReconnectGrace);
  EXPECT_FALSE(harness.worker.state().available_instances.contains(instance(1)));

  // One millisecond short of the grace of 2000 ms the instance is still there. The next step makes
  // deadline and current time equal, and the instance is retired.
  harness.clock->advance(1999ms);
  ASSERT_TRUE(harness.worker.turn(std::nullopt));
  EXPECT_TRUE(harness.worker.state().instances.contains(instance(1)));
  harness.clock->advance(1ms);  // a deadline equal to now has expired
  ASSERT_TRUE(harness.worker.turn(std::nullopt));
  EXPECT_FALSE(harness.worker.state().instances.contains(instance(1)));
  EXPECT_TRUE(harness.worker.reconnect_deadlines().empty());
}

// Here the connection says that it is closing, which starts the same deadline as the sweep does. A
// registration from connection 3 after one second clears the deadline and takes over the binding.
TEST(AuthoritySweeps, AReconnectWithinTheGraceKeepsTheInstance) {
  WorkerHarness harness;
  auto first = harness.register_plugin(2);
  ASSERT_TRUE(first.reply.wait_for(1s).value().has_value());
  ASSERT_TRUE(harness.worker.turn(AuthorityRequest{PluginConnectorClosedRequest{instance(1), 2}}));
  ASSERT_TRUE(harness.worker.reconnect_deadlines().contains(instance(1)));
  harness.clock->advance(1s);
  auto second = harness.register_plugin(3);
  ASSERT_TRUE(second.reply.wait_for(1s).value().has_value());
  EXPECT_TRUE(harness.worker.reconnect_deadlines().empty());
  // Well past the two seconds at which the old deadline would have fallen. An entry left over from
  // the first connection would retire the instance now.
  harness.clock->advance(5s);
  ASSERT_TRUE(harness.worker.turn(std::nullopt));
  EXPECT_TRUE(harness.worker.state().available_instances.contains(instance(1)));
  EXPECT_EQ(harness.worker.instance_bindings().at(instance(1)), 3U);
}

// A cleared alive flag is enough for an idle turn to remove the client. Its session record stays,
// merely unbound: at() would throw if it had been erased.
TEST(AuthoritySweeps, AClientWhoseClosingRequestWasLostIsSweptAway) {
  WorkerHarness harness;
  auto client = harness.attach(1, id(0x10), id(0x11));
  ASSERT_TRUE(client.reply.wait_for(1s).value().has_value());
  ASSERT_TRUE(harness.activate(1).has_value());
  client.target.alive->store(false);  // its ClientLinkClosed never arrived
  ASSERT_TRUE(harness.worker.turn(std::nullopt));
  EXPECT_TRUE(harness.worker.clients().empty());
  EXPECT_FALSE(harness.worker.runtime_sessions().at(id(0x10)).bound);
}

// A turn returns false when the loop is to end. The clock already stands a second past the
// reconnect deadline, so a sweep in this turn would have retired the instance.
TEST(AuthoritySweeps, ShutdownEndsTheLoopWithDeadlinesPending) {
  WorkerHarness harness;
  auto registered = harness.register_plugin(2);
  ASSERT_TRUE(registered.reply.wait_for(1s).value().has_value());
  ASSERT_TRUE(harness.worker.turn(AuthorityRequest{PluginConnectorClosedRequest{instance(1), 2}}));
  harness.clock->advance(3s);
  EXPECT_FALSE(harness.worker.turn(AuthorityRequest{ShutdownRequest{}}));
  EXPECT_TRUE(harness.worker.state().instances.contains(instance(1)));  // not retired
}

// A page's display-text request for a plugin's parameter goes to the plugin's connection; the
// page hears the plugin's text, or a refusal when the parameter is unknown, the plugin is gone
// (before or after it was asked) or its answer is late. A refusal never closes anything.
// The page's and the plugin's connections of the display-text test.
constexpr std::uint64_t kPage = 1;
constexpr std::uint64_t kPluginConnection = 2;

TEST(AuthorityDisplayText, APluginsTextIsAskedOfItsConnectionAndEveryFailureIsARefusal) {
  // One attached page and one registered plugin for each case below. Each case builds its own, so
  // pending requests and queued deliveries do not leak from one into the next.
  struct World {
    WorkerHarness harness;
    WorkerHarness::Attached page = harness.attach(kPage, id(0x10), id(0x11));
    WorkerHarness::Registered plugin = harness.register_plugin(kPluginConnection);
    std::uint32_t sent = 0;

    // Uses EXPECT because a fatal ASSERT returns from the function and gtest does not allow that
    // in a constructor.
    World() {
      EXPECT_TRUE(page.reply.wait_for(1s).value().has_value());
      EXPECT_TRUE(harness.activate(kPage).has_value());
      EXPECT_TRUE(plugin.reply.wait_for(1s).value().has_value());
    }
    // Runs the request through one turn and returns the envelope, whose message identity and
    // origin the cases later compare with what the page receives.
    protocol::EnvelopeHeader ask(const ParameterAddress& at, double value) {
      const Identity message = id(0x52, ++sent);
      const protocol::EnvelopeHeader envelope{sent, id(0x10), id(0x11), message, Origin{id(0x11), message}, 0, {1, 5},
                                              protocol::MessageType::ParameterDisplayTextRequest};
      EXPECT_TRUE(harness.worker.turn(AuthorityRequest{
          ClientDisplayTextRequest{{at.instance_id, at.parameter_id, value}, kPage, envelope}}));
      return envelope;
    }
    std::optional<ForwardedDisplayTextRequest> asked_of_plugin() {
      return poll_plugin_text_requests(*plugin.commands.queue, *plugin.commands.alive).value();
    }
    // The origin and the value come from the caller so that a case can send an answer that fits no
    // request. The sequence counter is shared with ask, and the different id prefix keeps the
    // message identities apart.
    void answer(const Origin& origin, double value, std::string text) {
      protocol::EnvelopeHeader envelope{1, kPluginSession, kPluginSource, id(0x60, ++sent), origin, 0, {1, 5},
                                        protocol::MessageType::ParameterDisplayTextResponse};
      EXPECT_TRUE(harness.worker.turn(AuthorityRequest{PluginDisplayTextResponseRequest{
          {instance(1), parameter(1), value, std::move(text)}, kPluginConnection, envelope}}));
    }
    // What the page was sent since the last look, past the baseline it was given on attach.
    std::vector<ClientDelivery> page_got() {
      std::vector<ClientDelivery> got;
      // Empties the queue. Topology deliveries are left out because the plugin's coming and going
      // produces them too, and they would upset the counts of answers.
      while (auto next = poll_client_deliveries(*page.target.queues, true, *page.target.alive, harness.clock->now()).value()) {
        if (!std::holds_alternative<TopologyDelivery>(*next)) got.push_back(std::move(*next));
      }
      return got;
    }
    // Checks the whole of a refusal: exactly one delivery, an error that names the request's
    // message, nothing left pending, and the page still attached. An ASSERT that fails here leaves
    // this helper but not the calling case.
    void expect_refused(const protocol::EnvelopeHeader& asked, const char* label) {
      const auto got = page_got();
      ASSERT_EQ(got.size(), 1U) << label;
      const auto* refused = std::get_if<ProtocolErrorDelivery>(&got[0]);
      ASSERT_NE(refused, nullptr) << label;
      EXPECT_EQ(refused->error.message(), "parameter display-text request is invalid") << label;
      EXPECT_EQ(refused->error.related_message_id(), asked.message_id) << label;
      EXPECT_TRUE(harness.worker.pending_display_texts().empty()) << label;
      EXPECT_TRUE(harness.worker.clients().contains(kPage)) << label;
    }
  };

  {  // answered: the text under the page's origin, once; a second answer to it is dropped
    World world;
    (void)world.page_got();
    const auto asked = world.ask(address(1, 1), 0.25);
    const auto forwarded = world.asked_of_plugin();
    ASSERT_TRUE(forwarded.has_value());
    EXPECT_EQ(forwarded->request, (protocol::DisplayTextRequest{instance(1), parameter(1), 0.25}));
    EXPECT_TRUE(world.page_got().empty()) << "nothing until the plugin answers";
    world.answer(Origin{kPluginSource, id(0x61)}, 0.25, "12.5 dB");  // answers nothing asked
    // An answer must fit both the origin and the value that were asked. Neither of these two does;
    // they are dropped without using up the request, which the next answer still completes.
    world.answer(forwarded->origin, 0.5, "0 dB");                     // another value than asked
    EXPECT_TRUE(world.page_got().empty());
    world.answer(forwarded->origin, 0.25, "12.5 dB");
    auto got = world.page_got();
    ASSERT_EQ(got.size(), 1U);
    const auto& text = std::get<DisplayTextResponseDelivery>(got[0]);
    EXPECT_EQ(text.response.display_text, "12.5 dB");
    // The page sees its own origin again, although the answer arrived under the one that was sent
    // to the plugin.
    EXPECT_EQ(text.origin, asked.origin);
    world.answer(forwarded->origin, 0.25, "12.5 dB");
    EXPECT_TRUE(world.page_got().empty());
  }
  {  // an unknown parameter is not passed on
    World world;
    (void)world.page_got();
    const auto asked = world.ask(address(1, 9), 0.25);
    EXPECT_FALSE(world.asked_of_plugin().has_value());
    world.expect_refused(asked, "unknown parameter");
  }
  {  // the plugin's connection is gone (its instance waits out its reconnect grace)
    World world;
    // Closed before the page asks, so the refusal comes in the turn of the request itself. The
    // page's queue is emptied after this turn because losing the plugin may queue deliveries of
    // its own.
    ASSERT_TRUE(world.harness.worker.turn(AuthorityRequest{PluginConnectorClosedRequest{instance(1), kPluginConnection}}));
    (void)world.page_got();
    world.expect_refused(world.ask(address(1, 1), 0.25), "owner gone");
  }
  {  // the plugin's connection ends while it was asked
    World world;
    (void)world.page_got();
    const auto asked = world.ask(address(1, 1), 0.25);
    ASSERT_EQ(world.harness.worker.pending_display_texts().size(), 1U);
    // No closing request arrives. The sweep of the next turn has to find the dead connection and
    // refuse the question that is still waiting on it.
    world.plugin.commands.alive->store(false);
    ASSERT_TRUE(world.harness.worker.turn(std::nullopt));
    auto got = world.page_got();
    // Losing the plugin may tell the page other things as well, so just the errors are counted.
    std::erase_if(got, [](const ClientDelivery& delivery) { return !std::holds_alternative<ProtocolErrorDelivery>(delivery); });
    ASSERT_EQ(got.size(), 1U);
    EXPECT_EQ(std::get<ProtocolErrorDelivery>(got[0]).error.related_message_id(), asked.message_id);
    EXPECT_TRUE(world.harness.worker.pending_display_texts().empty());
  }
  {  // no answer in time: refused when the time is up, not before; the late answer is dropped
    World world;
    (void)world.page_got();
    const auto asked = world.ask(address(1, 1), 0.25);
    const auto forwarded = world.asked_of_plugin();
    ASSERT_TRUE(forwarded.has_value());
    // The clock has not moved since the request, so this is exactly one millisecond before its
    // time is up. The turn must leave it pending.
    world.harness.clock->advance(kDefaultDisplayTextAnswerTimeout - 1ms);
    ASSERT_TRUE(world.harness.worker.turn(std::nullopt));
    EXPECT_TRUE(world.page_got().empty());
    world.harness.clock->advance(1ms);
    ASSERT_TRUE(world.harness.worker.turn(std::nullopt));
    world.expect_refused(asked, "answer timeout");
    world.answer(forwarded->origin, 0.25, "12.5 dB");
    EXPECT_TRUE(world.page_got().empty());
  }
  {  // a plugin that reads nothing is asked at most so often; the rest are refused
    World world;
    (void)world.page_got();
    // The plugin's side is not read here, so each request stays pending until the limit is
    // reached. No refusal may come before that.
    for (std::size_t asked = 0; asked < kPendingDisplayTextLimit; ++asked) (void)world.ask(address(1, 1), 0.25);
    EXPECT_TRUE(world.page_got().empty());
    const auto asked = world.ask(address(1, 1), 0.5);
    const auto got = world.page_got();
    ASSERT_EQ(got.size(), 1U);
    EXPECT_EQ(std::get<ProtocolErrorDelivery>(got[0]).error.related_message_id(), asked.message_id);
    // The refused request was not added, and the earlier ones were not pushed out to make room.
    // expect_refused cannot serve here because it demands an empty pending list.
    EXPECT_EQ(world.harness.worker.pending_display_texts().size(), kPendingDisplayTextLimit);
  }
}

TEST(AuthorityScans, SelectInOrderAndSequenceTrustedObservations) {
  // At 10 ms the first deadline counts as expired and the second, at 20 ms, does not. Equality is
  // enough, as in the sweeps above.
  const std::map<Identity, base::MonotonicInstant> deadlines = {{id(0x20), base::MonotonicInstant(10ms)},
                                                          {id(0x21), base::MonotonicInstant(20ms)}};
  EXPECT_EQ(authority_collect_expired_deadlines(deadlines, base::MonotonicInstant(10ms)), std::vector<Identity>{id(0x20)});

  // Two commands that differ in their instance. Asking for instance 2 must give just the second
  // one's origin.
  const std::vector<std::pair<Origin, state_core::CommandContent>> pending = {
      {Origin{id(0x30), id(0x31)}, {instance(1), parameter(1), id(0x32), GesturePhase::begin, 0.5, 0}},
      {Origin{id(0x30), id(0x33)}, {instance(2), parameter(1), id(0x32), GesturePhase::begin, 0.5, 0}},
  };
  EXPECT_EQ(select_instance_pending_commands(pending, instance(2)), std::vector<Origin>{(Origin{id(0x30), id(0x33)})});

  ClientEntry entry{state_core::FeedbackLedger(id(0x10)),
                    ClientDeliveryTarget{}, make_flag(false), nullptr, id(0x10), id(0x11), true, 1, 1};
  std::vector<Identity> messages;
  // The sequence counts up from 1, each header is stamped with the client's session and not the
  // plugin's, and with no origin given the new message becomes its own origin.
  for (std::uint64_t expected = 1; expected <= 3; ++expected) {
    const auto header = sequence_plugin_observation(entry, id(0x12), std::nullopt).value();
    EXPECT_EQ(header.sequence, expected);
    EXPECT_EQ(header.session_id, id(0x10));
    EXPECT_EQ(header.origin, (Origin{id(0x12), header.message_id}));
    EXPECT_EQ(header.message_type, protocol::MessageType::ParameterObservation);
    messages.push_back(header.message_id);
  }
  EXPECT_NE(messages[0], messages[1]);
  EXPECT_NE(messages[1], messages[2]);
  // The largest value is refused, not used: counting on from it would wrap to 0, which is itself
  // no valid sequence, as the next check shows.
  entry.next_observation_sequence = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(sequence_plugin_observation(entry, id(0x12), std::nullopt).error(), "source observation sequence exhausted");
  entry.next_observation_sequence = 0;
  EXPECT_EQ(sequence_plugin_observation(entry, id(0x12), std::nullopt).error(), "message sequence must be non-zero");
}

}  // namespace
}  // namespace brindlex::daemon
