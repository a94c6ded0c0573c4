/*
 * Drives both ends of the daemon's delivery queues in one thread: a push goes in through a target,
 * and a poll takes deliveries out of the same queues. Reliable records are counted by
 * `reliable_length`, while intermediate deltas gather into one pending run counted by
 * `pending_length`. A run grows only while each delta starts at the revision where the last one
 * ended. Time comes from a manual clock, so pacing depends on explicit advances and not on how
 * fast the test runs. The last tests cover the ring queue and the plugin command queue, which has
 * its own overflow rule.
 */
#include "brindlex/daemon/authority/delivery.hpp"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <memory>
#include <numeric>
#include <vector>

#include "authority_fixture.hpp"

namespace brindlex::daemon {
namespace {

using namespace testing;
using namespace std::chrono_literals;

const Identity kSession = id(0x01);
const Identity kOtherSession = id(0x02);
const Origin kOrigin{id(0x03), id(0x04)};

// Covers exactly one revision step, from `base` to `base + 1`. So delta(0), delta(1), delta(2)
// chain into a run from 0 to 3, while delta(0) followed by delta(2) leaves a gap.
protocol::StateDelta delta(std::uint64_t base, const Identity& session = kSession, double value = 0.5) {
  return protocol::state_delta_new({1, 5}, session, base, base + 1,
                                   {{instance(1), parameter(1), value, base, base + 1}})
      .value();
}

protocol::ParameterAcknowledgement acknowledgement() {
  return protocol::parameter_acknowledgement_new(instance(1), parameter(1), id(0x05), GesturePhase::begin,
                                                 protocol::AcknowledgementStatus::forwarded, 0.5, 0.5, 0, 0, 0)
      .value();
}

// Counts wakes instead of acting on them, which lets a test tell a wake sent at once from one
// still held.
struct CountingWaker : DeliveryWaker {
  std::atomic<int> wakes{0};
  void wake() noexcept override { ++wakes; }
};

// One client's queues with the authority's and the connection's view of them.
struct Client {
  // The target starts alive, not overflowed and active. `payload_bound` is passed on to the
  // queues, where it limits the encoded size of a delta that starts a run.
  explicit Client(std::uint64_t payload_bound = 2048)
      : counters(std::make_shared<DeliveryCounters>()), waker(std::make_shared<CountingWaker>()),
        target{std::make_shared<ClientDeliveryQueues>(counters, payload_bound, clock.now(), waker), make_flag(true),
               make_flag(false), kActive} {}

  // Reads at the manual clock's present time. Passing false for `activated` plays a connection
  // that may not receive anything yet.
  base::Result<std::optional<ClientDelivery>, DeliveryPollFailure> poll(bool activated = true) {
    return poll_client_deliveries(*target.queues, activated, *target.alive, clock.now());
  }
  // Stops at the first empty poll. A run that is not yet due also polls as empty, so advance the
  // clock first when the run should be included.
  std::vector<ClientDelivery> drain() {
    std::vector<ClientDelivery> out;
    while (auto next = poll().value()) out.push_back(std::move(*next));
    return out;
  }
  // A failed ASSERT here returns from this helper only, and the calling test goes on.
  void fill_reliable(std::size_t count) {
    for (std::size_t index = 0; index < count; ++index) {
      ASSERT_TRUE(push_client_delivery(target, AcknowledgementDelivery{acknowledgement(), kOrigin}));
    }
  }

  // Members are initialised in declaration order, and the initialiser of `target` reads `clock`,
  // `counters` and `waker`, so `target` has to stay last.
  base::ManualClock clock;
  SharedCounters counters;
  std::shared_ptr<CountingWaker> waker;
  ClientDeliveryTarget target;
};

TEST(ClientDeliveries, ReliableBoundsCloseTheClient) {
  {
    Client client;
    const auto baseline = source_build_session_baseline(fresh_state(), kSession, 2048).value();
    ASSERT_TRUE(push_client_delivery(client.target, TopologyDelivery{baseline, kOrigin}));
    ASSERT_TRUE(push_client_delivery(client.target, TopologyDelivery{baseline, kOrigin}));
    // Two topologies may wait; the third is refused although the queue is far below 64 records.
    // The refusal closes the client and empties its queue, so the two already accepted are gone as
    // well.
    EXPECT_FALSE(push_client_delivery(client.target, TopologyDelivery{baseline, kOrigin}));  // a third
    EXPECT_EQ(client.counters->delivery_queue_overflows.load(), 1U);
    EXPECT_TRUE(client.target.delivery_overflowed->load());
    EXPECT_EQ(client.target.activation, kClosed);
    EXPECT_EQ(client.target.queues->reliable_length(), 0U);
  }
  {
    Client client;
    client.fill_reliable(63);
    ASSERT_TRUE(push_intermediate_delta(client.target, kOrigin, delta(0)));
    // 63 + the run + 1 > 64 for a kind that must not overtake the run; an acknowledgement may.
    Client same_again;
    same_again.fill_reliable(63);
    ASSERT_TRUE(push_intermediate_delta(same_again.target, kOrigin, delta(0)));
    EXPECT_TRUE(push_client_delivery(same_again.target, AcknowledgementDelivery{acknowledgement(), kOrigin}));
    // The acknowledgement became the 64th reliable record and the delta still waits in its run, so
    // a waiting run did not use up a reliable place.
    EXPECT_EQ(same_again.target.queues->pending_length(), 1U);
    EXPECT_FALSE(push_client_delivery(client.target, StateDeltaDelivery{delta(1), kOrigin}));
    EXPECT_EQ(client.target.activation, kClosed);
    EXPECT_EQ(client.counters->delivery_queue_overflows.load(), 1U);
  }
  {
    Client client;
    // The bound is inclusive: 64 records fit and set the peak, and the 65th is refused.
    client.fill_reliable(64);
    EXPECT_EQ(client.counters->reliable_delivery_queue_peak.load(), 64U);
    EXPECT_FALSE(push_client_delivery(client.target, AcknowledgementDelivery{acknowledgement(), kOrigin}));
  }
}

TEST(ClientDeliveries, ARunStartsOnlyWithinThePayloadBound) {
  // The bound is set to the exact encoded size of one delta, then to one byte less, to pin both
  // sides of the limit.
  const std::uint64_t size = protocol::protocol_encoded_state_delta_size(delta(0));
  Client exact(size);
  EXPECT_TRUE(push_intermediate_delta(exact.target, kOrigin, delta(0)));
  EXPECT_EQ(exact.target.queues->pending_length(), 1U);

  Client over(size - 1);
  EXPECT_FALSE(push_intermediate_delta(over.target, kOrigin, delta(0)));
  EXPECT_EQ(over.target.activation, kClosed);
  // Nothing was waiting, so no update counts as dropped. The refused delta itself shows only in
  // the overflow count.
  EXPECT_EQ(over.counters->dropped_parameter_updates.load(), 0U);
  EXPECT_EQ(over.counters->delivery_queue_overflows.load(), 1U);
}

TEST(ClientDeliveries, RunsCoalesceSplitAndBreakOnAnotherLineage) {
  {
    Client client;
    // The first delta starts the run and the other 255 join it, hence 255 coalesced updates but a
    // peak of 256.
    for (std::uint64_t base = 0; base < 256; ++base) ASSERT_TRUE(push_intermediate_delta(client.target, kOrigin, delta(base)));
    EXPECT_EQ(client.target.queues->pending_length(), 256U);
    EXPECT_EQ(client.counters->coalesced_parameter_updates.load(), 255U);
    EXPECT_EQ(client.counters->coalesced_delivery_queue_peak.load(), 256U);
    // A run holds at most 256 deltas. The next one moves the full run to the reliable queue as a
    // single record and starts a new run of one.
    ASSERT_TRUE(push_intermediate_delta(client.target, kOrigin, delta(256)));  // the 257th
    EXPECT_EQ(client.target.queues->pending_length(), 1U);
    ASSERT_EQ(client.target.queues->reliable_length(), 1U);
    const auto first = client.poll().value();
    ASSERT_TRUE(first.has_value());
    const auto* batch = std::get_if<CoalescedStateDeltaDelivery>(&*first);
    ASSERT_NE(batch, nullptr);
    // The batch spans from the base of its first delta, 0, to the end of its last, 255 + 1 = 256.
    EXPECT_EQ(batch->batch.base_revision(), 0U);
    EXPECT_EQ(batch->batch.state_revision(), 256U);
  }
  {
    Client client;
    for (std::uint64_t base = 0; base < 5; ++base) ASSERT_TRUE(push_intermediate_delta(client.target, kOrigin, delta(base)));
    // Base 5 would continue the run, but the session differs, so it cannot join. The client
    // closes, and the five waiting updates count as dropped while the refused one does not.
    EXPECT_FALSE(push_intermediate_delta(client.target, kOrigin, delta(5, kOtherSession)));
    EXPECT_EQ(client.counters->dropped_parameter_updates.load(), 5U);
    EXPECT_EQ(client.target.activation, kClosed);
    EXPECT_TRUE(client.target.delivery_overflowed->load());
  }
  {
    Client client;
    ASSERT_TRUE(push_intermediate_delta(client.target, kOrigin, delta(0)));
    EXPECT_FALSE(push_intermediate_delta(client.target, kOrigin, delta(2)));  // revision 1 to 2 is missing
    // The one dropped update is delta(0), which was waiting; the refused delta(2) is not counted.
    EXPECT_EQ(client.counters->dropped_parameter_updates.load(), 1U);
  }
}

TEST(ClientDeliveries, IntermediateDeliveriesArePacedAt42Milliseconds) {
  Client client;
  EXPECT_FALSE(client.target.queues->pending_run_due().has_value());
  ASSERT_TRUE(push_intermediate_delta(client.target, kOrigin, delta(0)));
  EXPECT_EQ(client.target.queues->pending_run_due(), client.clock.now()) << "a first run is due at once";
  const auto first = client.poll().value();
  ASSERT_TRUE(first.has_value());
  // A run of one leaves as a plain state delta; a batch appears only when several were merged.
  EXPECT_TRUE(std::holds_alternative<StateDeltaDelivery>(*first));
  const auto first_at = client.clock.now();
  EXPECT_FALSE(client.target.queues->pending_run_due().has_value()) << "no run waits";

  ASSERT_TRUE(push_intermediate_delta(client.target, kOrigin, delta(1)));
  client.clock.advance(10ms);
  ASSERT_TRUE(push_intermediate_delta(client.target, kOrigin, delta(2)));
  // The due time counts from the previous delivery, not from the newest delta, so extending the
  // run after 10 ms does not postpone it.
  EXPECT_EQ(client.target.queues->pending_run_due(), first_at + 42ms);
  client.clock.advance(31ms);  // 41 ms after the first delivery
  EXPECT_FALSE(client.poll().value().has_value());
  // 10 + 31 + 1 = 42 ms since the first delivery: the run may leave exactly at its due time, not
  // only after it.
  client.clock.advance(1ms);
  const auto second = client.poll().value();
  ASSERT_TRUE(second.has_value());
  EXPECT_FALSE(client.target.queues->pending_run_due().has_value());
  const auto* batch = std::get_if<CoalescedStateDeltaDelivery>(&*second);
  ASSERT_NE(batch, nullptr);
  // The run merged 1 to 2 and 2 to 3, so the batch goes from 1 to 3.
  EXPECT_EQ(batch->batch.base_revision(), 1U);
  EXPECT_EQ(batch->batch.state_revision(), 3U);

  // Reliable records always leave before a run, whatever its timing.
  ASSERT_TRUE(push_intermediate_delta(client.target, kOrigin, delta(3)));
  ASSERT_TRUE(push_client_delivery(client.target, AcknowledgementDelivery{acknowledgement(), kOrigin}));
  // Now both are ready, and the drain shows the order alone: the acknowledgement leaves first
  // although it was pushed after the delta.
  client.clock.advance(1s);
  const auto drained = client.drain();
  ASSERT_EQ(drained.size(), 2U);
  EXPECT_TRUE(std::holds_alternative<AcknowledgementDelivery>(drained[0]));
  EXPECT_TRUE(std::holds_alternative<StateDeltaDelivery>(drained[1]));
}

TEST(ClientDeliveries, ActivationClosingAndWaking) {
  Client client;
  ASSERT_TRUE(push_client_delivery(client.target, AcknowledgementDelivery{acknowledgement(), kOrigin}));
  EXPECT_GE(client.waker->wakes.load(), 1);  // a waiting connection learns of it at once
  EXPECT_FALSE(client.poll(false).value().has_value());  // not activated: nothing, though one is queued
  EXPECT_EQ(client.target.queues->reliable_length(), 1U);

  ASSERT_TRUE(push_intermediate_delta(client.target, kOrigin, delta(0)));
  close_client_deliveries(client.target);
  // Closing discards the pending run, and its single delta counts as dropped.
  EXPECT_EQ(client.counters->dropped_parameter_updates.load(), 1U);
  // Pushes to a closed client are refused without being counted, so both counters must stay where
  // the close left them.
  const std::uint64_t overflows = client.counters->delivery_queue_overflows.load();
  EXPECT_FALSE(push_client_delivery(client.target, AcknowledgementDelivery{acknowledgement(), kOrigin}));
  EXPECT_FALSE(push_intermediate_delta(client.target, kOrigin, delta(1)));
  EXPECT_EQ(client.counters->delivery_queue_overflows.load(), overflows);
  EXPECT_EQ(client.counters->dropped_parameter_updates.load(), 1U);

  Client gone;
  gone.target.alive->store(false);
  EXPECT_FALSE(push_client_delivery(gone.target, AcknowledgementDelivery{acknowledgement(), kOrigin}));
  EXPECT_EQ(gone.target.activation, kClosed);
  EXPECT_FALSE(gone.target.delivery_overflowed->load());  // abandoned, not overflowed
  // Once the alive flag is down, a poll fails with an error instead of reporting an empty queue,
  // so the reader can tell an end from a pause.
  const auto stopped = gone.poll();
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error().kind, DeliveryPollError::worker_stopped);
}

TEST(ClientDeliveries, HeldWakesWaitForTheirRelease) {
  std::array<Client, 3> clients;
  HeldWakes held;
  // The three pushes cover an intermediate delta, a reliable delta and an acknowledgement, since
  // each must leave its wake in `held` when one is passed.
  ASSERT_TRUE(push_intermediate_delta(clients[0].target, kOrigin, delta(0), &held));
  ASSERT_TRUE(push_client_delivery(clients[1].target, StateDeltaDelivery{delta(0), kOrigin}, &held));
  ASSERT_TRUE(push_client_delivery(clients[2].target, AcknowledgementDelivery{acknowledgement(), kOrigin}, &held));
  for (const Client& client : clients) EXPECT_EQ(client.waker->wakes.load(), 0);
  EXPECT_EQ(held.size(), 3U);
  held.release();
  for (const Client& client : clients) EXPECT_EQ(client.waker->wakes.load(), 1);
  EXPECT_EQ(held.size(), 0U);
  held.release();  // nothing held twice
  for (const Client& client : clients) EXPECT_EQ(client.waker->wakes.load(), 1);

  // A queue given up tells its connection at once: the close is not held.
  Client full;
  full.fill_reliable(64);
  // Filling the queue passed no `held`, so those wakes already went out; only the difference from
  // here on says something about the close.
  const int before = full.waker->wakes.load();
  EXPECT_FALSE(push_client_delivery(full.target, AcknowledgementDelivery{acknowledgement(), kOrigin}, &held));
  EXPECT_TRUE(full.target.delivery_overflowed->load());
  EXPECT_EQ(full.waker->wakes.load(), before + 1);
  EXPECT_EQ(held.size(), 0U);
}

TEST(ClientDeliveries, AQueuedDeliveryMakesTheWakeEventReadable) {
  auto waker = WakeEventWaker::make().value();
  base::ManualClock clock;
  auto counters = std::make_shared<DeliveryCounters>();
  ClientDeliveryTarget target{std::make_shared<ClientDeliveryQueues>(counters, 2048, clock.now(), waker),
                              make_flag(true), make_flag(false), kActive};
  // With a zero timeout, poll only looks at readiness and returns the number of ready entries, so
  // the test never blocks.
  std::array<platform::PollEntry, 1> entries{platform::PollEntry{&waker->event().descriptor()}};
  EXPECT_EQ(platform::poll(entries, std::chrono::milliseconds(0)).value(), 0U);
  ASSERT_TRUE(push_client_delivery(target, AcknowledgementDelivery{acknowledgement(), kOrigin}));
  EXPECT_EQ(platform::poll(entries, std::chrono::milliseconds(0)).value(), 1U);
  waker->take();
  // The acknowledgement is still queued, as nothing has polled it. Readability follows wakes and
  // `take`, not the queue's contents, so a reader must look at the queue after each take.
  EXPECT_EQ(platform::poll(entries, std::chrono::milliseconds(0)).value(), 0U);
  ASSERT_TRUE(push_intermediate_delta(target, kOrigin, delta(0)));
  EXPECT_EQ(platform::poll(entries, std::chrono::milliseconds(0)).value(), 1U);
  // Pushes before the take share its wake; the one after it wakes the next wait.
  ASSERT_TRUE(push_client_delivery(target, AcknowledgementDelivery{acknowledgement(), kOrigin}));
  waker->take();
  EXPECT_EQ(platform::poll(entries, std::chrono::milliseconds(0)).value(), 0U);
  ASSERT_TRUE(push_client_delivery(target, AcknowledgementDelivery{acknowledgement(), kOrigin}));
  EXPECT_EQ(platform::poll(entries, std::chrono::milliseconds(0)).value(), 1U);
}

// The queue under the deliveries and the authority's requests keeps its order while it wraps
// around its slots and while it grows with items on both sides of the wrap.
TEST(RingQueues, KeepTheirOrderAcrossWrapsAndGrowth) {
  RingQueue<std::unique_ptr<int>> queue;  // move-only items, as requests with reply slots are
  std::vector<int> taken;
  int next = 0;
  // Values are numbered in push order, so a queue that keeps its order yields 0, 1, 2 and so on
  // without gaps.
  const auto push = [&](int count) {
    for (int index = 0; index < count; ++index) queue.push_back(std::make_unique<int>(next++));
  };
  const auto pop = [&](int count) {
    for (int index = 0; index < count; ++index) {
      taken.push_back(*queue.front());
      queue.pop_front();
    }
  };
  push(3);
  pop(2);
  // After 0 and 1 are taken only 2 is left; 3, 4 and 5 bring the queue to exactly four items.
  push(3);  // wraps in the first four slots
  push(4);  // grows with the head in the middle
  std::vector<int> seen;
  queue.for_each([&](const std::unique_ptr<int>& item) { seen.push_back(*item); });
  EXPECT_EQ(seen, (std::vector<int>{2, 3, 4, 5, 6, 7, 8, 9}));
  pop(5);
  // 7, 8 and 9 remain, and 10 to 16 make ten items, two more than eight slots hold.
  push(7);  // wraps in eight slots, then grows again
  pop(static_cast<int>(queue.size()));
  std::vector<int> expected(static_cast<std::size_t>(next));
  std::iota(expected.begin(), expected.end(), 0);
  EXPECT_EQ(taken, expected);
  EXPECT_TRUE(queue.empty());

  RingQueue<std::unique_ptr<int>> other;
  push(2);
  other.swap(queue);
  EXPECT_TRUE(queue.empty());
  ASSERT_EQ(other.size(), 2U);
  // The two new values are `next - 2` and `next - 1`, so the swap must bring over the older one at
  // the front.
  EXPECT_EQ(*other.front(), next - 2);
  other.clear();
  EXPECT_TRUE(other.empty());
}

TEST(PluginCommands, TheSixtyFifthCommandEmptiesTheQueueAndRaisesTheFlag) {
  auto waker = std::make_shared<CountingWaker>();
  PluginCommandTarget target{std::make_shared<PluginCommandQueue>(waker), make_flag(true), make_flag(false),
                             make_flag(false)};
  // The number goes only into the origin, which is what the checks and the discard below tell
  // commands apart by.
  const auto command = [](std::uint32_t number) {
    return QueuedPluginCommand{{instance(1), parameter(1), id(0x05), GesturePhase::begin, 0.5, 0},
                               Origin{id(0x06), id(0x07, number)}};
  };
  for (std::uint32_t number = 1; number <= 64; ++number) ASSERT_TRUE(push_plugin_command(target, command(number)));
  // The refused command takes the 64 waiting ones with it, so the queue is empty and not merely
  // full.
  EXPECT_FALSE(push_plugin_command(target, command(65)));
  EXPECT_TRUE(target.command_queue_overflowed->load());
  EXPECT_EQ(target.queue->length(), 0U);
  EXPECT_TRUE(push_plugin_command(target, command(66)));  // not closed: accepted again
  // 64 accepted commands and then number 66 give at least 65 wakes.
  EXPECT_GE(waker->wakes.load(), 65);

  ASSERT_TRUE(push_plugin_command(target, command(67)));
  // The queue holds 66 and 67. Discarding by origin removes the first, so the poll must return 67.
  discard_plugin_commands(*target.queue, {command(66).origin});
  const auto next = poll_plugin_commands(*target.queue, *target.alive).value();
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(next->origin, command(67).origin);
  target.alive->store(false);
  EXPECT_FALSE(push_plugin_command(target, command(68)));
  EXPECT_EQ(poll_plugin_commands(*target.queue, *target.alive).error(), DeliveryPollError::worker_stopped);
}

}  // namespace
}  // namespace brindlex::daemon
