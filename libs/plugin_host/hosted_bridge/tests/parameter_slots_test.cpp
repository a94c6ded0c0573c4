/*
 * Drives the two ends of a parameter exchange from a single thread: the exchange end stands for
 * the connector, the audio end for the plugin, and both work on shared slots that hold a value and
 * a generation. A command goes in through enqueue, out through pop_command, into the pending list
 * with accept_command, and is applied and confirmed by flush_commands. Values the plugin changes
 * itself go the other way, as published changes that the connector collects and then marks as
 * delivered. An epoch must be begun before commands are taken. The tests push epochs, tokens,
 * generations and queues to their limits and check which failures cost one operation and which end
 * the exchange.
 */
#include "brindlex/plugin_host/hosted_bridge/parameter_slots.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "registration_fixture.hpp"
#include "brindlex/plugin_host/hosted_bridge/slots_test_access.hpp"

namespace brindlex::plugin_host::hosted_bridge {
namespace {

using namespace testing;  // NOLINT: the fixture's helpers
using Access = HostedParameterSlotsTestAccess;
using Report = HostedParameterAudioBridge::Report;
// Upper end of the 64-bit epoch, token and generation counters. Tests set a counter just below it
// through the test access, since counting there is not possible.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Native 3 (-60..12, writable), 5 (0..2, read-only), 9 (0..2, writable), all at 0.5.
std::vector<HostedParameterBinding> bindings() {
  // A slot's index is its place in this list, so native 3, 5 and 9 are slots 0, 1 and 2. The order
  // therefore matters to each read(index) and slot_index check below.
  return {
      {kTopology.instance_id, test_identity(4, 3), -60.0, 12.0, 0.5, 3, true},
      {kTopology.instance_id, test_identity(4, 5), 0.0, 2.0, 0.5, 5, false},
      {kTopology.instance_id, test_identity(4, 9), 0.0, 2.0, 0.5, 9, true},
  };
}

// The identifier need not have a binding, so the same helper also builds the commands that must be
// refused. An empty value is a command that carries only its gesture phase.
HostedCommandRequest command_for(std::uint32_t native_id, std::optional<double> value) {
  return {value, kTopology.instance_id, test_identity(4, native_id), GesturePhase::update};
}

// Owns both ends and names their parts. The references point into ends, which must stay the first
// member because members are initialised in order of declaration.
struct Bridge {
  HostedParameterEnds ends = *hosted_parameter_ends_new(bindings());
  HostedParameterSlots& slots = *ends.slots;
  HostedParameterExchange& exchange = ends.exchange;
  HostedParameterAudioBridge& audio = ends.audio;

  // Dereferences the result unchecked, so it is for tests in which an epoch is still left; the
  // exhaustion case calls begin_epoch itself.
  std::uint64_t connect() { return exchange.begin_epoch()->second; }
  // Pops every queued command of the epoch into the pending list.
  void drain() {
    while (auto command = audio.pop_command()) audio.accept_command(*command);
  }
};

// Folds success and refusal into one string, so a single comparison checks both the outcome and
// the exact token or message.
std::string text_of(const base::Result<std::uint64_t, HostedExchangeError>& result) {
  return result ? "token " + std::to_string(*result) : result.error().text();
}

TEST(HostedSlots, EpochRules) {
  Bridge bridge;
  // Before the first connection the epoch is 0, yet a command that names epoch 0 is refused: 0 is
  // never an active epoch.
  EXPECT_EQ(text_of(bridge.exchange.enqueue(command_for(3, 0.5), 0)),
            "hosted parameter command belongs to an inactive connection");
  EXPECT_FALSE(bridge.slots.registration_current());
  for (int epoch = 1; epoch < 5; ++epoch) ASSERT_EQ(bridge.connect(), static_cast<std::uint64_t>(epoch));
  ASSERT_EQ(bridge.connect(), 5u);
  EXPECT_TRUE(bridge.slots.registration_current());
  // Only the newest epoch counts, and its predecessor is refused as well. The refusal takes no
  // token, which is why the next command still gets token 1.
  EXPECT_EQ(text_of(bridge.exchange.enqueue(command_for(3, 0.5), 4)),
            "hosted parameter command belongs to an inactive connection");
  EXPECT_EQ(text_of(bridge.exchange.enqueue(command_for(3, 0.5), 5)), "token 1");

  // Retiring the epoch makes the queued command stale and the registration not current.
  EXPECT_EQ(bridge.slots.retire_epoch(), 5u);
  EXPECT_FALSE(bridge.slots.registration_current());
  // The stale command is discarded by this pop, not by the retirement. The pop returns nothing but
  // counts the command as stale and takes it out of flight.
  EXPECT_FALSE(bridge.audio.pop_command().has_value());
  EXPECT_EQ(bridge.slots.counters().commands_stale, 1u);
  EXPECT_EQ(bridge.slots.counters().commands_in_flight, 0u);
  // Retiring uses up a number of its own: 5 was active, retiring moved the counter to 6, and the
  // new connection gets 7.
  EXPECT_EQ(bridge.connect(), 7u);
  EXPECT_TRUE(bridge.slots.registration_current());

  // The last epoch handed out is 2^64 - 2.
  Access::set_connection_epoch(bridge.slots, kMax - 2);
  EXPECT_EQ(bridge.connect(), kMax - 1);
  // A refused begin leaves the counter where it was, as the retirement below still returns 2^64 -
  // 2, and it does not fail the exchange.
  const auto exhausted = bridge.exchange.begin_epoch();
  ASSERT_FALSE(exhausted.has_value());
  EXPECT_EQ(exhausted.error().text(), "hosted parameter connection epoch exhausted");
  // Retiring still reaches 2^64 - 1; beyond it the exchange has failed.
  EXPECT_EQ(bridge.slots.retire_epoch(), kMax - 1);
  EXPECT_FALSE(bridge.slots.failed());
  bridge.slots.retire_epoch();
  EXPECT_TRUE(bridge.slots.failed());
  EXPECT_EQ(bridge.slots.last_fault().fault, HostedSlotFault::epochs_exhausted);
}

TEST(HostedSlots, TokenRulesAndNativeValues) {
  Bridge bridge;
  const auto epoch = bridge.connect();
  EXPECT_EQ(text_of(bridge.exchange.enqueue(command_for(5, 0.5), epoch)),
            "daemon sent a command for a read-only hosted parameter");
  EXPECT_EQ(text_of(bridge.exchange.enqueue(command_for(77, 0.5), epoch)),
            "daemon sent a command for an unknown hosted parameter");
  // Both refusals count as received all the same, since that counter covers what arrived and not
  // what was queued.
  EXPECT_EQ(bridge.exchange.next_token(), 1u);  // refused commands take no token
  EXPECT_EQ(bridge.slots.counters().commands_received, 2u);

  // Native 3 spans 72 units from -60, so 0.25 becomes -60 + 0.25 * 72 = -42. A command without a
  // value must arrive without a native value too, not as the minimum.
  const struct {
    std::optional<double> normalized;
    std::optional<double> native;
  } cases[] = {{1.0, 12.0}, {0.25, -42.0}, {0.0, -60.0}, {std::nullopt, std::nullopt}};
  std::uint64_t token = 1;
  for (const auto& c : cases) {
    EXPECT_EQ(text_of(bridge.exchange.enqueue(command_for(3, c.normalized), epoch)), "token " + std::to_string(token));
    const auto popped = bridge.audio.pop_command();
    ASSERT_TRUE(popped.has_value());
    // The expected token advances inside the check, which works because the macro evaluates its
    // arguments once. Each round pops before the next enqueue, so tokens come out in the order
    // they were given.
    EXPECT_EQ(popped->token, token++);
    EXPECT_EQ(popped->native_value, c.native);
    EXPECT_EQ(popped->normalized_value, c.normalized);
    EXPECT_EQ(popped->native_id, 3u);
    EXPECT_EQ(popped->phase, GesturePhase::update);
    EXPECT_EQ(popped->epoch, epoch);
  }

  // The top value itself is not handed out: a counter standing at 2^64 - 1 already means
  // exhausted, so it cannot wrap round to tokens used before.
  Access::set_next_token(bridge.exchange, kMax);
  EXPECT_EQ(text_of(bridge.exchange.enqueue(command_for(3, 0.5), epoch)), "hosted parameter command token exhausted");
}

TEST(HostedSlots, OverflowRules) {
  Bridge bridge;
  const auto epoch = bridge.connect();
  // Nothing is popped here, so the queue fills to its 64 places with tokens 1 to 64.
  for (std::size_t index = 0; index < kHostedQueueCapacity; ++index) {
    ASSERT_TRUE(bridge.exchange.enqueue(command_for(9, 0.5), epoch).has_value());
  }
  EXPECT_EQ(text_of(bridge.exchange.enqueue(command_for(9, 0.5), epoch)),
            "hosted parameter command queue is full or disconnected");
  // Token 65 went to the refused command, so 66 is next. This differs from a read-only or unknown
  // parameter, which is refused before a token is taken.
  EXPECT_EQ(bridge.exchange.next_token(), 66u);  // the refused command's token stays used
  auto counters = bridge.slots.counters();
  EXPECT_EQ(counters.queue_overflows, 1u);
  EXPECT_EQ(counters.commands_in_flight, 64u);

  // 64 pending is the limit: one more means the owner did not clear the list, and the exchange is
  // no longer trusted.
  bridge.drain();
  EXPECT_EQ(bridge.audio.pending().size(), 64u);
  EXPECT_FALSE(bridge.slots.failed());
  // The command repeats one of the current epoch, so it is not dropped as stale and does reach the
  // full list. The fault names its native parameter, 9.
  bridge.audio.accept_command(bridge.audio.pending()[0]);
  EXPECT_TRUE(bridge.slots.failed());
  EXPECT_EQ(bridge.slots.last_fault(), (HostedSlotFaultReport{HostedSlotFault::pending_list_full, 9}));

  // A plugin side that is gone refuses at once.
  Bridge gone;
  const auto gone_epoch = gone.connect();
  { auto dropped = std::move(gone.ends.audio); }
  // The epoch is current and the queue empty, so the missing receiver alone causes the refusal. It
  // shares its message with a full queue, and callers cannot tell the two apart by the text.
  EXPECT_EQ(text_of(gone.exchange.enqueue(command_for(9, 0.5), gone_epoch)),
            "hosted parameter command queue is full or disconnected");
}

TEST(HostedSlots, StaleRules) {
  Bridge bridge;
  const auto epoch = bridge.connect();
  ASSERT_TRUE(bridge.exchange.enqueue(command_for(9, 0.75), epoch));
  bridge.drain();
  ASSERT_EQ(bridge.audio.pending().size(), 1u);
  // The epoch ends between accepting and flushing: the command is neither applied nor confirmed.
  bridge.slots.retire_epoch();
  // Epochs are checked again at the flush, because a command accepted in time may have become
  // stale since. Slot 2 keeps its initial 0.5 and not the commanded 0.75.
  bridge.audio.flush_commands();
  EXPECT_EQ(bridge.slots.counters().commands_stale, 1u);
  EXPECT_FALSE(bridge.exchange.take_confirmation().has_value());
  EXPECT_EQ(bridge.slots.read(2).second, 0.5);

  // A command of another epoch handed to accept is dropped there.
  HostedParameterCommand old = bridge.audio.pending()[0];
  // A flush leaves the pending list as it was, so the command could still be copied from it above.
  // The list is emptied only now, which lets the check below show that accept added nothing.
  bridge.audio.clear_pending();
  bridge.audio.accept_command(old);
  EXPECT_TRUE(bridge.audio.pending().empty());
  EXPECT_EQ(bridge.slots.counters().commands_stale, 2u);
}

TEST(HostedSlots, FlushAppliesAndConfirmsWithoutPublishing) {
  Bridge bridge;
  const auto epoch = bridge.connect();
  // Both commands wait in the list before one flush, so the confirmations must come back in the
  // order the commands were queued.
  ASSERT_TRUE(bridge.exchange.enqueue(command_for(3, 1.0), epoch));
  ASSERT_TRUE(bridge.exchange.enqueue(command_for(9, std::nullopt), epoch));
  bridge.drain();
  bridge.audio.flush_commands();
  const auto first = bridge.exchange.take_confirmation();
  const auto second = bridge.exchange.take_confirmation();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->token, 1u);
  EXPECT_EQ(first->value, 1.0);
  EXPECT_EQ(first->parameter_id, test_identity(4, 3).uuid());
  EXPECT_EQ(second->value, 0.5);  // no value: the slot's own
  // The value moved to 1.0 while the generation stayed 0. Generations belong to published changes,
  // and a confirmed command must not also return to the connector as a change.
  EXPECT_EQ(bridge.slots.read(0), (std::pair<std::uint64_t, double>{0, 1.0}));
  EXPECT_TRUE(bridge.exchange.collect_changes().empty());
  EXPECT_EQ(bridge.slots.counters().commands_accepted, 2u);
}

// Polls with a zero timeout and does not consume the event, so it can be asked repeatedly; only
// take_wake makes it quiet. A wait that fails counts as not woken.
bool woken(const HostedParameterExchange& exchange) {
  const auto outcome = platform::wait_ready(exchange.wake_event()->descriptor(), platform::Interest::readable,
                                            std::chrono::milliseconds(0), nullptr);
  return outcome && *outcome == platform::WaitOutcome::ready;
}

// What the plugin side leaves for the connector signals its wake event; what it keeps to itself
// does not. A take makes the event quiet until the next notice.
TEST(HostedSlots, WhatTheConnectorMustSendWakesIt) {
  // The actions are plain function pointers, so their lambdas capture nothing and get the bridge
  // and epoch as arguments. A failed ASSERT inside one leaves only that lambda, and the wake check
  // after it still runs.
  const struct {
    const char* name;
    bool wakes;
    void (*act)(Bridge&, std::uint64_t epoch);
  } cases[] = {
      {"a published change", true, [](Bridge& bridge, std::uint64_t) { ASSERT_TRUE(bridge.audio.set_native(9, 1.5)); }},
      {"a confirmation", true,
       [](Bridge& bridge, std::uint64_t epoch) {
         // Queuing and accepting are not what wakes the connector here: the pending-command case
         // below does both and stays quiet. The confirmation left by the flush does it.
         ASSERT_TRUE(bridge.exchange.enqueue(command_for(3, 1.0), epoch));
         bridge.drain();
         bridge.audio.flush_commands();
       }},
      {"a retired epoch", true, [](Bridge& bridge, std::uint64_t) { (void)bridge.slots.retire_epoch(); }},
      {"a failed exchange", true,
       [](Bridge& bridge, std::uint64_t) {
         // With the counter at 2^64 - 2 no generation is left, so nothing is published. The
         // failure itself must wake the connector, which would otherwise sleep on without learning
         // of it.
         Access::set_generation_counter(bridge.slots, kMax - 1);
         EXPECT_FALSE(bridge.audio.set_native(9, 1.5));
         EXPECT_TRUE(bridge.slots.failed());
       }},
      {"an unchanged report", false,
       [](Bridge& bridge, std::uint64_t) { EXPECT_EQ(bridge.audio.report_native(9, 1.0), Report::unchanged); }},
      {"a dropped report", false,
       [](Bridge& bridge, std::uint64_t) { EXPECT_EQ(bridge.audio.report_native(9, std::nan("")), Report::dropped); }},
      {"a report for a pending command", false,
       [](Bridge& bridge, std::uint64_t epoch) {
         // The reported value travels later, in the confirmation of this command, so there is
         // nothing for the connector to fetch until the flush.
         ASSERT_TRUE(bridge.exchange.enqueue(command_for(9, 0.25), epoch));
         bridge.drain();
         EXPECT_EQ(bridge.audio.report_native(9, 1.5), Report::pending_updated);
       }},
      {"a flush with nothing pending", false, [](Bridge& bridge, std::uint64_t) { bridge.audio.flush_commands(); }},
  };
  for (const auto& entry : cases) {
    SCOPED_TRACE(entry.name);
    Bridge bridge;
    const auto epoch = bridge.connect();
    ASSERT_NE(bridge.exchange.wake_event(), nullptr);
    // Clears any notice left by setting up or connecting, so that what is seen after the action
    // comes from the action.
    bridge.exchange.take_wake();
    EXPECT_FALSE(woken(bridge.exchange));
    entry.act(bridge, epoch);
    EXPECT_EQ(woken(bridge.exchange), entry.wakes);
    bridge.exchange.take_wake();
    EXPECT_FALSE(woken(bridge.exchange));
  }
  // Notices between takes signal once; after the take the next one signals again.
  Bridge bridge;
  // This bridge has begun no epoch: publishing and waking do not depend on a connection, unlike
  // commands.
  bridge.exchange.take_wake();
  ASSERT_TRUE(bridge.audio.set_native(9, 1.5));
  ASSERT_TRUE(bridge.audio.set_native(9, 2.0));
  EXPECT_TRUE(woken(bridge.exchange));
  bridge.exchange.take_wake();
  EXPECT_FALSE(woken(bridge.exchange));
  ASSERT_TRUE(bridge.audio.set_native(9, 0.5));
  EXPECT_TRUE(woken(bridge.exchange));
}

TEST(HostedSlots, PendingOverwriteRules) {
  Bridge bridge;
  const auto epoch = bridge.connect();
  ASSERT_TRUE(bridge.exchange.enqueue(command_for(9, 0.25), epoch));
  ASSERT_TRUE(bridge.exchange.enqueue(command_for(9, 0.5), epoch));
  bridge.drain();
  // The plugin reports its own value while commands for the parameter are pending: the newest one
  // takes it, and it goes back as that command's confirmation.
  EXPECT_EQ(bridge.audio.report_native(9, 1.5), Report::pending_updated);
  // Native 1.5 in the range 0 to 2 is 0.75 normalized, and both forms must be replaced together.
  // The older command keeps its 0.25.
  EXPECT_EQ(bridge.audio.pending()[1].normalized_value, 0.75);
  EXPECT_EQ(bridge.audio.pending()[1].native_value, 1.5);
  EXPECT_EQ(bridge.audio.pending()[0].normalized_value, 0.25);
  bridge.audio.flush_commands();
  EXPECT_EQ(bridge.exchange.take_confirmation()->value, 0.25);
  EXPECT_EQ(bridge.exchange.take_confirmation()->value, 0.75);
  // The plugin's own value has already gone back as the second confirmation; publishing it too
  // would send it twice. The slot ends with the value flushed last.
  EXPECT_TRUE(bridge.exchange.collect_changes().empty());
  EXPECT_EQ(bridge.slots.read(2).second, 0.75);
}

TEST(HostedSlots, PublishingRules) {
  Bridge bridge;
  // The rows build on each other and must run in this order. Native 9 goes from 0.5 to 0.75 and
  // then to 1.0, while native 3 reaches (12 + 60) / 72 = 1.0.
  const struct {
    std::uint32_t native_id;
    double value;
    Report report;
  } reports[] = {
      {77, 1.0, Report::ignored},     // no binding
      {9, 1.0, Report::unchanged},    // 0.5 already
      {9, 1.5, Report::published},    // generation 1
      {9, 1.5, Report::unchanged},    // the same value twice publishes once
      {3, 12.0, Report::published},   // generation 2, exactly 1.0
      {9, 2.0, Report::published},    // generation 3, overwrites an undelivered generation
  };
  for (const auto& r : reports) EXPECT_EQ(bridge.audio.report_native(r.native_id, r.value), r.report) << r.value;
  auto counters = bridge.slots.counters();
  // Three publications leave two changes to collect, because native 9 published twice before
  // anything was delivered and its second value replaced the first.
  EXPECT_EQ(counters.changes_published, 3u);
  EXPECT_EQ(counters.changes_overwritten, 1u);

  // One change per slot, the later value with the higher generation, in publication order.
  auto changes = bridge.exchange.collect_changes();
  ASSERT_EQ(changes.size(), 2u);
  EXPECT_EQ(changes[0].slot_index, 0u);
  EXPECT_EQ(changes[0].value, 1.0);
  EXPECT_EQ(changes[0].generation, 2u);
  EXPECT_EQ(changes[1].slot_index, 2u);
  EXPECT_EQ(changes[1].value, 1.0);
  EXPECT_EQ(changes[1].generation, 3u);
  EXPECT_EQ(changes[1].parameter_id, test_identity(4, 9));

  // Delivery is recorded in two ways, by batch for the first change and singly for the second.
  // Both stop the change from being collected again, but the observed counter stands at 1 after
  // the two. The single form takes the generation first and the slot second.
  bridge.exchange.apply_generations(std::span(changes).first(1));
  bridge.exchange.mark_observed(changes[1].generation, changes[1].slot_index);
  EXPECT_EQ(bridge.slots.counters().changes_observed, 1u);
  EXPECT_TRUE(bridge.exchange.collect_changes().empty());
  // Delivered, so the next report overwrites nothing.
  EXPECT_EQ(bridge.audio.report_native(9, 0.0), Report::published);
  EXPECT_EQ(bridge.slots.counters().changes_overwritten, 1u);
  EXPECT_EQ(bridge.exchange.collect_changes().size(), 1u);
}

// A bad report costs that report only: it is counted and kept as the last fault, and the exchange
// goes on (it used to fail for good, after which every registration was refused).
TEST(HostedSlots, ABadReportIsClampedOrDroppedNotFatal) {
  Bridge bridge;
  // 2.5 lies above the maximum of 2 and is stored as 1.0. The caller gets clamped rather than
  // published, although the slot did change.
  EXPECT_EQ(bridge.audio.report_native(9, 2.5), Report::clamped);
  EXPECT_EQ(bridge.slots.read(2).second, 1.0);
  // NaN and infinity have no sensible nearest value, so they are dropped and the slot is left
  // alone, even though minus infinity could be read as below the minimum.
  EXPECT_EQ(bridge.audio.report_native(3, std::numeric_limits<double>::quiet_NaN()), Report::dropped);
  EXPECT_EQ(bridge.audio.report_native(3, -std::numeric_limits<double>::infinity()), Report::dropped);
  EXPECT_EQ(bridge.slots.read(0).second, 0.5);
  // set_native clamps by the same rule and still returns true, since a value was stored. It makes
  // up the second of the two clamped reports counted below.
  EXPECT_TRUE(bridge.audio.set_native(9, -1.0));
  EXPECT_EQ(bridge.slots.read(2).second, 0.0);
  EXPECT_FALSE(bridge.slots.failed());
  const auto counters = bridge.slots.counters();
  EXPECT_EQ(counters.reports_clamped, 2u);
  EXPECT_EQ(counters.reports_dropped, 2u);
  EXPECT_EQ(counters.failures, 0u);
  // Only the latest fault is kept: the clamp of parameter 9 has replaced the earlier drops for
  // parameter 3. The counters are what preserves the totals.
  EXPECT_EQ(bridge.slots.last_fault().text(), "hosted plugin reported a value outside its native range (native parameter 9)");
  EXPECT_EQ(bridge.audio.report_native(9, 1.0), Report::published);
}

TEST(HostedSlots, AFullConfirmationQueuePublishesTheValueInstead) {
  Bridge bridge;
  const auto epoch = bridge.connect();
  // Two rounds of 40 stay within the 64 places for queued and pending commands, while their 80
  // confirmations, which nobody takes, exceed the confirmation queue.
  for (int round = 0; round < 2; ++round) {
    for (std::size_t index = 0; index < 40; ++index) {
      ASSERT_TRUE(bridge.exchange.enqueue(command_for(9, index / 40.0), epoch));
    }
    bridge.drain();
    bridge.audio.flush_commands();
    // Without this the second round would bring the pending list to 80 and fail the exchange
    // before the case under test is reached.
    bridge.audio.clear_pending();
  }
  // 64 confirmations fit; the other 16 values went out as one change of the slot.
  std::size_t confirmations = 0;
  while (bridge.exchange.take_confirmation()) ++confirmations;
  EXPECT_EQ(confirmations, 64u);
  const auto counters = bridge.slots.counters();
  // The same counter also rises for a full command queue. Here the 16 are the second round's
  // commands 24 to 39, whose confirmations found no place.
  EXPECT_EQ(counters.queue_overflows, 16u);
  EXPECT_EQ(counters.confirmations_published_as_changes, 16u);
  EXPECT_FALSE(bridge.slots.failed());
  const auto changes = bridge.exchange.collect_changes();
  ASSERT_EQ(changes.size(), 1u);
  // The 16 values overwrote each other in one slot, so the connector sees just the last, 39 / 40 =
  // 0.975, and ends up with the current state.
  EXPECT_EQ(changes[0].value, 39 / 40.0);
  EXPECT_EQ(bridge.slots.last_fault().fault, HostedSlotFault::confirmation_queue_full);
}

TEST(HostedSlots, RunningOutOfGenerationsFailsTheExchange) {
  Bridge bridge;
  // The generation taken at 2^64 - 3 is the last: 2^64 - 2.
  Access::set_generation_counter(bridge.slots, kMax - 2);
  EXPECT_EQ(bridge.audio.report_native(9, 0.0), Report::published);
  EXPECT_EQ(bridge.slots.read(2).first, kMax - 1);
  // The value must not change when no generation can mark it, or the connector would miss the
  // change; slot 2 therefore still reads 0.0 at the end. Each refused attempt adds to the failure
  // count.
  EXPECT_EQ(bridge.audio.report_native(9, 1.0), Report::failed);
  EXPECT_FALSE(bridge.audio.set_native(3, 0.0));
  EXPECT_TRUE(bridge.audio.failed());
  EXPECT_EQ(bridge.slots.counters().failures, 2u);
  EXPECT_EQ(bridge.slots.read(2).second, 0.0);
}

TEST(HostedSlots, SnapshotReadsEverySlot) {
  Bridge bridge;
  ASSERT_EQ(bridge.audio.report_native(3, 12.0), Report::published);
  const auto snapshot = bridge.exchange.snapshot();
  ASSERT_TRUE(snapshot.has_value());
  ASSERT_EQ(snapshot->size(), 3u);
  EXPECT_EQ((*snapshot)[0].value, 1.0);
  EXPECT_EQ((*snapshot)[0].generation, 1u);
  // Generation 0 means the slot has published nothing yet; its value is then the one from the
  // binding.
  EXPECT_EQ((*snapshot)[2].generation, 0u);
  EXPECT_EQ((*snapshot)[2].slot_index, 2u);

  auto broken = bindings();
  // 1.5 is outside the normalized range of 0 to 1. Creating the ends accepts it, and one bad slot
  // makes the snapshot refuse as a whole instead of leaving that slot out.
  broken[1].normalized_value = 1.5;
  auto ends = hosted_parameter_ends_new(broken);
  ASSERT_TRUE(ends.has_value());
  const auto refused = ends->exchange.snapshot();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text(), "hosted parameter snapshot contains an invalid value");
  EXPECT_TRUE(ends->exchange.collect_changes().empty());
}

// Identifiers far apart are found by search, close ones through a table; both find the same.
TEST(HostedSlots, FindsSparseAndDenseNativeIdentifiers) {
  // Both ends of the 32-bit range, 0 and 4294967295, are used as real identifiers, so neither can
  // serve as a mark for "not found".
  const std::vector<std::vector<std::uint32_t>> layouts{{0, 2, 5, 1023, 1030}, {7, 123456789, 4000000000u, 4294967295u}};
  // None of these is in either layout. They fall in gaps, next to existing identifiers and just
  // past the end of the first list, where a table or a search is most easily off by one.
  const std::vector<std::uint32_t> probes{1, 3, 6, 8, 1024, 1031, 123456790, 4294967294u};
  for (const auto& native_ids : layouts) {
    std::vector<HostedParameterBinding> list;
    for (const auto native_id : native_ids) {
      list.push_back({kTopology.instance_id, test_identity(4, native_id), 0.0, 1.0, 0.5, native_id, true});
    }
    const auto slots = HostedParameterSlots::make(list);
    for (std::size_t index = 0; index < native_ids.size(); ++index) {
      EXPECT_EQ(slots->find_native(native_ids[index]), index) << native_ids[index];
    }
    for (const auto probe : probes) EXPECT_FALSE(slots->find_native(probe).has_value()) << probe;
  }
}

#ifdef NDEBUG
// Debug builds stop here; release builds, inside a DAW, keep running with the exchange failed.
TEST(HostedSlots, ABrokenInvariantFailsTheExchangeWithoutStopping) {
  Bridge bridge;
  // The slots are numbered 0 to 2, so index 3 is the first one outside. The call must neither
  // touch a slot nor count an observation.
  bridge.exchange.mark_observed(1, 3);
  EXPECT_TRUE(bridge.slots.failed());
  EXPECT_EQ(bridge.slots.last_fault().fault, HostedSlotFault::broken_invariant);
  EXPECT_EQ(bridge.slots.counters().changes_observed, 0u);
}
#endif

}  // namespace
}  // namespace brindlex::plugin_host::hosted_bridge
