/*
 * Checks the two kinds of authority source through one interface. The fake synth's source answers
 * a carried command on the spot with a value, while a plugin instance's source only queues it and
 * reports whether a connection's queue took it. The plugin part runs in order on one shared state:
 * register, carry without a queue, attach a queue, carry again, mark unavailable, retire.
 */
#include "brindlex/daemon/authority/authority_source.hpp"

#include <gtest/gtest.h>

#include "authority_fixture.hpp"

namespace brindlex::daemon {
namespace {

using namespace testing;

// The address alone is enough for a command: its parameter id is reused for the other identities.
// An empty value stands for a gesture phase that carries none.
QueuedPluginCommand command_for(const ParameterAddress& at, std::optional<double> value) {
  return QueuedPluginCommand{
      protocol::ParameterCommand{at.instance_id, at.parameter_id, at.parameter_id, GesturePhase::update, value, 0},
      Origin{kPluginSource, at.parameter_id}};
}

TEST(AuthoritySources, TheFakeSynthAnswersAtOnceAndAPluginInstanceThroughItsQueue) {
  AuthorityState state = fresh_state();
  const AuthoritySource& fake = *state.instance_sources.at(state.fake_instance_id);
  const ParameterAddress cutoff{state.fake_instance_id, state.descriptors.begin()->first.parameter_id};
  EXPECT_TRUE(fake.reachable(state));
  EXPECT_EQ(fake.source_id(), state.fake_source_id);
  struct Case {
    const char* name;
    std::optional<double> value;
    double answered;
  };
  // Read before the loop, so the second case also expects the 0.3 carried first to have left the
  // stored value alone.
  const double held = state_core::state_store_durable_value(state.store, cutoff).value();
  for (const Case& c : {Case{"with a value", 0.3, 0.3}, Case{"a gesture phase without one", std::nullopt, held}}) {
    const SourceDelivery delivery = state.instance_sources.at(state.fake_instance_id)->carry(state, command_for(cutoff, c.value));
    EXPECT_EQ(delivery.kind, SourceDelivery::Kind::answered) << c.name;
    EXPECT_EQ(delivery.value, c.answered) << c.name;
  }

  ASSERT_EQ(source_register_or_reconnect(state, registration({})), true);
  ASSERT_TRUE(state.instance_sources.contains(instance(1)));
  AuthoritySource& plugin = *state.instance_sources.at(instance(1));
  EXPECT_TRUE(plugin.reachable(state));
  // Registered but not yet given its connection's queue: queued, delivered nowhere.
  const SourceDelivery undelivered = plugin.carry(state, command_for(address(1, 1), 0.5));
  EXPECT_EQ(undelivered.kind, SourceDelivery::Kind::queued);
  EXPECT_FALSE(undelivered.delivered);
  // Plugins format their own texts: the authority has none for them.
  EXPECT_FALSE(plugin.display_text(state.descriptors.at(address(1, 1)), 0.5).value().has_value());

  auto queue = std::make_shared<PluginCommandQueue>();
  PluginCommandTarget target{queue, std::make_shared<std::atomic<bool>>(true), std::make_shared<std::atomic<bool>>(false),
                             std::make_shared<std::atomic<bool>>(false)};
  // Assigning over the map entry drops the source that the reference `plugin` was taken from, so
  // later lines look the instance up again.
  state.instance_sources.insert_or_assign(instance(1), plugin_instance_source(kPluginSource, instance(1), target));
  const SourceDelivery delivered = state.instance_sources.at(instance(1))->carry(state, command_for(address(1, 1), 0.5));
  EXPECT_EQ(delivered.kind, SourceDelivery::Kind::queued);
  EXPECT_TRUE(delivered.delivered);
  EXPECT_EQ(queue->length(), 1U);

  // Marking must come first, since an available instance cannot be retired. It keeps the entry but
  // makes it unreachable; retirement removes it.
  ASSERT_TRUE(source_mark_instance_unavailable(state, instance(1)).has_value());
  EXPECT_FALSE(state.instance_sources.at(instance(1))->reachable(state));
  ASSERT_EQ(source_retire_instance(state, instance(1)), true);
  EXPECT_FALSE(state.instance_sources.contains(instance(1)));
}

}  // namespace
}  // namespace brindlex::daemon
