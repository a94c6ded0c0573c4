// The plugin side and the connector side of the slots on two threads at once, as the audio thread
// and the connector use them; run under ThreadSanitizer by the tsan preset. Whatever interleaving
// happens, the connector never reads a torn or foreign value, sees each slot's generations rise,
// and every command it queued comes back exactly once, as a confirmation or (when the confirmation
// queue was full) as a change.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>
#include <vector>

#include "brindlex/plugin_host/hosted_bridge/parameter_slots.hpp"
#include "registration_fixture.hpp"

namespace brindlex::plugin_host::hosted_bridge {
namespace {

using namespace testing;  // NOLINT: the fixture's helpers

constexpr std::uint32_t kSlots = 256;
constexpr int kRounds = 8000;

// The plugin reports, for slot s, only values whose thousandths encode s: a value read from the
// wrong slot or half-written shows.
double reported_value(std::uint32_t slot, std::uint32_t step) {
  return (static_cast<double>(step % 997) * 1000.0 + slot) / (1000.0 * 1000.0);
}
bool encodes_slot(double value, std::uint32_t slot, double start) {
  if (value == start) return true;
  const double thousandths = value * 1000.0 * 1000.0;
  return static_cast<std::uint32_t>(std::llround(thousandths)) % 1000 == slot;
}

TEST(HostedSlotsStress, TwoThreadsKeepTheExchangeConsistent) {
  std::vector<HostedParameterBinding> bindings;
  for (std::uint32_t slot = 0; slot < kSlots; ++slot) {
    bindings.push_back({kTopology.instance_id, test_identity(4, slot), 0.0, 1.0, 0.5, slot, true});
  }
  auto ends = hosted_parameter_ends_new(bindings);
  ASSERT_TRUE(ends.has_value());
  auto& exchange = ends->exchange;
  const auto epoch = exchange.begin_epoch()->second;
  std::atomic<bool> stop{false};

  std::thread plugin([&audio = ends->audio, &stop] {
    std::uint32_t step = 0;
    // A driving tick takes at most as many commands as the pending list holds, as the driver does.
    const auto take_commands = [&audio] {
      audio.clear_pending();
      for (std::size_t taken = 0; taken < kHostedQueueCapacity; ++taken) {
        auto command = audio.pop_command();
        if (!command) break;
        audio.accept_command(*command);
      }
    };
    while (!stop.load(std::memory_order_relaxed)) {
      take_commands();
      for (std::uint32_t n = 0; n < 8; ++n, ++step) {
        const std::uint32_t slot = (step * 37) % kSlots;
        static_cast<void>(audio.set_native(slot, reported_value(slot, step)));
      }
      audio.flush_commands();
    }
    // What is still queued is applied before the end.
    take_commands();
    audio.flush_commands();
  });

  std::uint64_t queued = 0;
  std::uint64_t confirmed = 0;
  std::uint64_t last_token = 0;
  bool consistent = true;
  const auto take_confirmations = [&] {
    while (auto confirmation = exchange.take_confirmation()) {
      consistent = consistent && confirmation->token > last_token && confirmation->epoch == epoch;
      last_token = confirmation->token;
      ++confirmed;
    }
  };
  for (int round = 0; round < kRounds; ++round) {
    const std::uint32_t slot = (static_cast<std::uint32_t>(round) * 101) % kSlots;
    if (exchange.enqueue({reported_value(slot, static_cast<std::uint32_t>(round) * 7), kTopology.instance_id,
                          test_identity(4, slot), GesturePhase::update},
                         epoch)) {
      ++queued;
    }
    auto changes = exchange.collect_changes();
    for (const auto& change : changes) {
      const auto index = static_cast<std::size_t>(change.slot_index);
      consistent = consistent && change.generation > exchange.delivered_generations()[index] &&
                   encodes_slot(change.value, static_cast<std::uint32_t>(index), 0.5) &&
                   change.parameter_id == test_identity(4, static_cast<std::uint32_t>(index));
    }
    exchange.apply_generations(changes);
    take_confirmations();
  }
  stop.store(true);
  plugin.join();
  take_confirmations();

  EXPECT_TRUE(consistent);
  const auto counters = ends->slots->counters();
  EXPECT_GT(queued, 0u);
  EXPECT_EQ(confirmed + counters.confirmations_published_as_changes, queued);
  EXPECT_EQ(counters.commands_in_flight, 0u);
  EXPECT_FALSE(ends->slots->failed());
  for (std::uint32_t slot = 0; slot < kSlots; ++slot) {
    EXPECT_TRUE(encodes_slot(ends->slots->read(slot).second, slot, 0.5)) << slot;
  }
}

}  // namespace
}  // namespace brindlex::plugin_host::hosted_bridge
