/*
 * Exercises the store's batch updates, its window of retained deltas and the replacement of an
 * instance's parameters, mostly through public calls on a store built anew by the test. A batch
 * that changes something moves the state revision by one and appends one delta; a refused batch or
 * replacement must leave no trace. Readers catch up from the window by naming the revision they
 * hold, which works only while the window still reaches back that far. Direct field access serves
 * to put counters at their limit.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "brindlex/state_core/state_store.hpp"
#include "store_fixture.hpp"

namespace brindlex::state_core {
namespace {

using namespace testing;
using Access = StateStoreTestAccess;
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// From the unknown instance case on, each batch opens with a valid update of parameter 1. If the
// store applied updates while still checking, that value would become 0.75 and the later check for
// 0.5 would fail.
TEST(StateStoreBatch, RefusalsInCheckOrderChangeNothing) {
  struct Case {
    const char* name;
    std::vector<PlannedParameterUpdate> updates;
    std::string error;
  };
  // The limit counts raw entries, before repeats are folded: this list holds only two distinct
  // updates and is still refused.
  std::vector<PlannedParameterUpdate> too_many(4097, update(1, 0.75, 0));
  too_many.back().address = address(9);  // never looked at: the count is checked first
  // Some cases break two rules at once to fix the order of checks. The second update of parameter
  // 2 with expected revision 1 is also stale, yet the conflict is reported; 0.3 comes with the
  // stale revision 7, yet the value is reported.
  const std::vector<Case> cases = {
      {"4097 updates", too_many, "atomic update count 4097 exceeds maximum 4096"},
      {"one address with two values", {update(1, 0.75, 0), update(2, 0.25, 0), update(1, 0.5, 0)},
       "atomic batch contains conflicting updates for " + address(1).text()},
      {"one address with two expected revisions", {update(2, 0.25, 0), update(2, 0.25, 1)},
       "atomic batch contains conflicting updates for " + address(2).text()},
      {"unknown instance", {update(1, 0.75, 0), {address(1, kOtherInstance), 0.5, 0}},
       "unknown plugin instance " + kOtherInstance.text()},
      {"unknown parameter", {update(1, 0.75, 0), update(9, 0.5, 0)}, "unknown parameter " + address(9).text()},
      {"action parameter", {update(1, 0.75, 0), update(4, 0.0, 0)},
       "parameter " + address(4).text() + " has no durable scalar state"},
      {"off the grid, before the revision", {update(1, 0.75, 0), update(3, 0.3, 7)},
       "value is invalid for parameter kind at " + address(3).text()},
      {"NaN", {update(1, 0.75, 0), update(2, std::numeric_limits<double>::quiet_NaN(), 0)},
       "value is invalid for parameter kind at " + address(2).text()},
      {"below 0", {update(1, 0.75, 0), update(2, -0.25, 0)},
       "value is invalid for parameter kind at " + address(2).text()},
      {"stale revision", {update(1, 0.75, 0), update(2, 0.25, 3)},
       "parameter " + address(2).text() + " expected revision 3, but authoritative revision is 0"},
  };
  for (const Case& c : cases) {
    // A new store per case keeps one case from hiding the effects of another. Parameter 3 is
    // stepped with four steps, so it accepts 0.25 and refuses 0.3, while parameter 4 is an action
    // and is registered without a value.
    StateStore store = store_with_parameters(2);
    (void)state_store_register_parameter(store, stepped(3, 4), 0.25).value();
    (void)state_store_register_parameter(store, action(4), std::nullopt).value();
    const auto result = state_store_apply_updates(store, c.updates);
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_EQ(result.error().text(), c.error) << c.name;
    EXPECT_EQ(store.state_revision(), 0U) << c.name;
    EXPECT_EQ(state_store_durable_value(store, address(1)), 0.5) << c.name;  // the first update was not applied
    EXPECT_TRUE(store.retained_deltas().empty()) << c.name;
  }
}

TEST(StateStoreBatch, AppliesOnceAdvancesOneRevisionAndRetainsOneDelta) {
  StateStore store = store_with_parameters(3);
  // The batch names parameter 2 before parameter 1, but the changes come back in address order.
  // The identical second update of parameter 2 is folded into the first instead of counting as a
  // conflict.
  std::vector<PlannedParameterUpdate> batch = {update(2, 0.25, 0), update(1, 0.75, 0), update(2, 0.25, 0),
                                               update(3, 0.5, 0)};  // repeated update; unchanged value
  const auto applied = state_store_apply_updates(store, batch).value();
  EXPECT_EQ(applied.state_revision, 1U);
  // Each entry gives the value with its two revisions before and then after the batch: 0.5, 0, 0
  // becomes 0.75, 1, 1 for parameter 1. Parameter 3 is absent because it already held 0.5.
  const std::vector<AppliedParameterChange> expected = {
      {address(1), 0.5, 0, 0, 0.75, 1, 1},
      {address(2), 0.5, 0, 0, 0.25, 1, 1},
  };
  EXPECT_EQ(applied.changes, expected);
  ASSERT_EQ(store.retained_deltas().size(), 1U);
  const RetainedDelta delta{{{address(1), 0.75, 0, 1}, {address(2), 0.25, 0, 1}}, 0, 1};
  EXPECT_EQ(store.retained_deltas().front(), delta);
  // An unchanged value does not advance the parameter's revision, so holders of revision 0 can
  // still update it.
  EXPECT_EQ(state_store_parameter(store, address(3))->parameter_revision, 0U);

  // The same value at the current revision, and a repeat of the applied change: nothing to do.
  const auto repeat = state_store_apply_updates(store, std::vector{update(3, 0.5, 0), update(1, 0.75, 0)}).value();
  // The second update expects 0 while parameter 1 is at 1, but 0 + 1 is the current revision and
  // 0.75 the current value. A sender that retries after a lost reply therefore gets success and no
  // second delta.
  EXPECT_TRUE(repeat.changes.empty());
  EXPECT_EQ(repeat.state_revision, 1U);
  EXPECT_EQ(store.retained_deltas().size(), 1U);
  // The repeat with another value is stale.
  const auto stale = state_store_apply_updates(store, std::vector{update(1, 0.5, 0)});
  ASSERT_FALSE(stale.has_value());
  EXPECT_EQ(stale.error().text(),
            "parameter " + address(1).text() + " expected revision 0, but authoritative revision is 1");

  // The maximum of 4096 is inclusive. Each update needs its own address here, since repeats would
  // be folded and the number of changes would fall short.
  std::vector<PlannedParameterUpdate> largest;
  StateStore wide = store_with_parameters(4096);
  for (std::uint32_t number = 1; number <= 4096; ++number) largest.push_back(update(number, 1.0, 0));
  EXPECT_EQ(state_store_apply_updates(wide, largest).value().changes.size(), 4096U);
}

TEST(StateStoreBatch, ExhaustedCountersAreErrorsNotWrapArounds) {
  StateStore store = store_with_parameters(2);
  // This is a reference into the store's map, so the assignments below alter the store itself.
  // Counters are set directly because reaching the limit by updates would take 2^64 - 1 batches.
  auto& parameter = Access::instances(store).at(kInstance).parameters.at(parameter_id(1));
  parameter.parameter_revision = kMax;
  parameter.changed_at_revision = kMax;
  Access::revision(store) = kMax;
  // The expected revision matches, so the update gets as far as the increment. Both counters are
  // at the limit, and the parameter's is the one reported.
  const auto parameter_exhausted = state_store_apply_updates(store, std::vector{update(1, 0.75, kMax)});
  ASSERT_FALSE(parameter_exhausted.has_value());
  EXPECT_EQ(parameter_exhausted.error().text(), "parameter revision exhausted at " + address(1).text());
  // expected u64::MAX never counts as "applied already" at u64::MAX + 1
  const auto no_wrap = state_store_apply_updates(store, std::vector{update(2, 0.5, kMax)});
  // Parameter 2 is at revision 0 and already holds 0.5. In unsigned arithmetic kMax + 1 is 0, so a
  // plain comparison of expected + 1 with the current revision would accept this as a repeat.
  ASSERT_FALSE(no_wrap.has_value());
  EXPECT_EQ(no_wrap.error().kind, StateRegistryError::Kind::revision_mismatch);

  // Parameter 2 could still go from 0 to 1, so only the state revision stands in the way. The
  // value must differ from 0.5, or the update would be a no-op that needs no new revision.
  const auto state_exhausted = state_store_apply_updates(store, std::vector{update(2, 0.75, 0)});
  ASSERT_FALSE(state_exhausted.has_value());
  EXPECT_EQ(state_exhausted.error().text(), "state revision exhausted");
  EXPECT_EQ(state_store_durable_value(store, address(2)), 0.5);
}

TEST(StateStoreWindow, KeepsTheNewest256OfThreeHundredBatches) {
  StateStore store = store_with_parameters(1);
  for (std::uint64_t revision = 0; revision < 300; ++revision) {
    // The value alternates so that each batch is a real change; sending the same value twice would
    // create neither a revision nor a delta. With a single parameter, its revision equals the
    // state revision, so the loop counter serves as the expected revision.
    const double value = revision % 2 == 0 ? 0.75 : 0.25;
    ASSERT_EQ(state_store_apply_updates(store, std::vector{update(1, value, revision)}).value().state_revision,
              revision + 1);
  }
  // Of 300 deltas the oldest 44 are dropped, which leaves those for revisions 45 to 300. The first
  // one leads from 44 to 45.
  ASSERT_EQ(store.retained_deltas().size(), 256U);
  EXPECT_EQ(store.retained_deltas().front().base_revision, 44U);
  EXPECT_EQ(store.retained_deltas().front().revision, 45U);
  EXPECT_EQ(store.retained_deltas().back().revision, 300U);
  EXPECT_TRUE(state_store_validate(store).has_value());

  // 44 is the oldest revision that can still catch up, and it needs the whole window.
  const auto from_44 = state_store_deltas_since(store, kSession, 44).value();
  ASSERT_EQ(from_44.size(), 256U);
  EXPECT_EQ(from_44.front().base_revision(), 44U);
  EXPECT_EQ(from_44.back().state_revision(), 300U);
  EXPECT_EQ(from_44.front().session_id(), kSession);
  EXPECT_EQ(from_44.front().changes().front().parameter_revision, 45U);
  EXPECT_EQ(state_store_deltas_since(store, kSession, 299).value().size(), 1U);
  // A reader that is already at the current revision gets an empty list, not an error.
  EXPECT_TRUE(state_store_deltas_since(store, kSession, 300).value().empty());
  // Going on from 43 would need the dropped delta from 43 to 44. The error carries the requested
  // revision and the oldest one that still works; for a revision ahead of the state it carries the
  // current revision instead.
  EXPECT_EQ(state_store_deltas_since(store, kSession, 43).error(),
            (DeltaWindowError{DeltaWindowError::Kind::not_retained, 43, 44}));
  EXPECT_EQ(state_store_deltas_since(store, kSession, 301).error(),
            (DeltaWindowError{DeltaWindowError::Kind::ahead_of_state, 301, 300}));

  (void)state_store_remove_instance(store, kOtherInstance);  // unknown: the window stays
  EXPECT_EQ(store.retained_deltas().size(), 256U);
  StateStore emptied = store;
  ASSERT_TRUE(state_store_remove_instance(emptied, kInstance));
  // Removing a known instance empties the window. Revision 299, which could be served with one
  // delta before, is now refused, and 300 is given as the oldest usable revision.
  EXPECT_EQ(state_store_deltas_since(emptied, kSession, 299).error(),
            (DeltaWindowError{DeltaWindowError::Kind::not_retained, 299, 300}));
}

TEST(StateStoreReplacement, RebuildsTheInstanceAtANewRevisionAndEmptiesTheWindow) {
  StateStore store = store_with_parameters(2);
  (void)state_store_register_parameter(store, action(4), std::nullopt).value();
  (void)state_store_apply_updates(store, std::vector{update(1, 0.75, 0)}).value();
  (void)state_store_apply_updates(store, std::vector{update(1, 0.25, 1)}).value();

  // Of the old set, parameter 2 returns with a new value, action 4 returns and parameter 1 is left
  // out, while parameter 5 is new. Two updates ran before, so the replacement moves the state from
  // revision 2 to 3.
  std::vector<ParameterRegistration> registrations;
  registrations.push_back({continuous(2), 0.125});
  registrations.push_back({continuous(5), 1.0});
  registrations.push_back({action(4), std::nullopt});
  ASSERT_TRUE(state_store_replace_instance_parameters(store, kInstance, std::move(registrations)).has_value());
  EXPECT_EQ(store.state_revision(), 3U);
  EXPECT_TRUE(store.retained_deltas().empty());
  EXPECT_EQ(state_store_parameter(store, address(1)), nullptr);  // the old set is gone
  for (const std::uint32_t number : {2U, 5U}) {
    const StoredParameter* parameter = state_store_parameter(store, address(number));
    ASSERT_NE(parameter, nullptr);
    // Parameters with a value take the new state revision as their own, whether they are new or
    // return from the old set. Parameter 2 was at 0 before, so an update that still expects 0 no
    // longer matches the revision.
    EXPECT_EQ(parameter->parameter_revision, 3U);
    EXPECT_EQ(parameter->changed_at_revision, 3U);
  }
  EXPECT_EQ(state_store_durable_value(store, address(2)), 0.125);  // not carried over
  // An action has no durable value that could change, so its revision stays at 0 even though it
  // was registered again.
  EXPECT_EQ(state_store_parameter(store, address(4))->changed_at_revision, 0U);
  // Even a reader just one revision behind cannot catch up by deltas, because the replacement
  // leaves none that leads from 2 to 3.
  EXPECT_EQ(state_store_deltas_since(store, kSession, 2).error().kind, DeltaWindowError::Kind::not_retained);
  EXPECT_TRUE(state_store_validate(store).has_value());
}

// Each list in the table starts with a valid parameter 7 and fails on a later entry. Any trace of
// 7 afterwards, in the instance or among the plugin's native ids, would show a replacement applied
// in part.
TEST(StateStoreReplacement, ARefusedReplacementLeavesStoreAndWindowAsTheyWere) {
  struct Case {
    const char* name;
    // A function builds the list on demand. Filling the table copies each Case, and this way no
    // registrations are copied with it; each call yields a fresh list to hand over.
    std::function<std::vector<ParameterRegistration>()> registrations;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"one parameter id twice",
       [] {
         std::vector<ParameterRegistration> list;
         list.push_back({continuous(7), 0.5});
         list.push_back({continuous(7), 0.5});
         return list;
       },
       "parameter descriptor conflicts at " + address(7).text()},
      {"a descriptor of another instance",
       [] {
         std::vector<ParameterRegistration> list;
         list.push_back({continuous(7), 0.5});
         // The error names parameter 8 under kInstance, the instance being replaced, and not under
         // the instance in the descriptor.
         list.push_back({continuous(8, kOtherInstance), 0.5});
         return list;
       },
       "parameter descriptor conflicts at " + address(8).text()},
      {"a native id that the plugin binds to another parameter",
       [] {
         std::vector<ParameterRegistration> list;
         list.push_back({continuous(7), 0.5});
         auto remapped = fields(kInstance, 8);
         // Native id 1 was bound to parameter 1 when the store was filled. The binding belongs to
         // the plugin, so it still counts although parameter 1 is not in the new list.
         remapped.native_id = std::uint32_t{1};
         list.push_back({descriptor(std::move(remapped)), 0.5});
         return list;
       },
       "native parameter ID u32:1 maps to multiple parameters for plugin " + kPlugin.text()},
      {"an invalid value", [] {
         std::vector<ParameterRegistration> list;
         list.push_back({continuous(7), 0.5});
         list.push_back({continuous(8), 1.25});
         return list;
       },
       "value is invalid for parameter kind at " + address(8).text()},
  };
  for (const Case& c : cases) {
    // One applied update gives the store something to lose: revision 1, one delta and a value
    // other than the registered 0.5.
    StateStore store = store_with_parameters(2);
    (void)state_store_apply_updates(store, std::vector{update(1, 0.75, 0)}).value();
    const auto result = state_store_replace_instance_parameters(store, kInstance, c.registrations());
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_EQ(result.error().text(), c.error) << c.name;
    EXPECT_EQ(store.state_revision(), 1U) << c.name;
    EXPECT_EQ(store.retained_deltas().size(), 1U) << c.name;
    EXPECT_EQ(state_store_durable_value(store, address(1)), 0.75) << c.name;
    EXPECT_EQ(state_store_parameter(store, address(7)), nullptr) << c.name;
    // Native ids are recorded in the plugin's entry, apart from the instance's parameters, so this
    // state has to be left untouched as well.
    EXPECT_FALSE(store.identity().plugins.at(kPlugin).native_parameters.contains(std::uint32_t{7})) << c.name;
    EXPECT_TRUE(state_store_validate(store).has_value()) << c.name;
  }
  StateStore store = store_with_parameters(1);
  // The list is empty, so no registration can cause the error and only the instance lookup is left
  // to fail.
  const auto unknown = state_store_replace_instance_parameters(store, kOtherInstance, {});
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().text(), "unknown plugin instance " + kOtherInstance.text());
}

}  // namespace
}  // namespace brindlex::state_core
