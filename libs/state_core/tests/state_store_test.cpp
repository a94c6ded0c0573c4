/*
 * Checks the state store on its own: registration, lookup, snapshots, removal and the validation
 * of its invariants. Sources, plugins, instances and parameters are registered in that order, as
 * each refers to the one before, and the fixture helpers do this for a usable store. Batches of
 * updates then advance the revision and fill the window of retained deltas, which registrations
 * leave alone. StateStoreTestAccess reaches into the store's internals to set up states that the
 * public functions would refuse. Errors are compared by their full text, so the wording and the
 * order of the checks are both fixed here.
 */
#include "brindlex/state_core/state_store.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "store_fixture.hpp"

namespace brindlex::state_core {
namespace {

using namespace testing;
using Access = StateStoreTestAccess;

std::string text(const Identity& identity) { return identity.text(); }

TEST(StateStoreRegistration, RefusalsNameTheirCaseInCheckOrder) {
  // The operation returns the registration result directly, so all refusals can go through one
  // loop.
  struct Case {
    const char* name;
    std::function<base::Result<bool, StateRegistryError>(StateStore&)> operation;
    std::string error;
  };
  // Starts from the fields of parameter 1 as the fixture registers them and changes one thing, so
  // a conflict can have no other cause.
  const auto descriptor_with = [](auto change) {
    auto changed = fields(kInstance, 1);
    change(changed);
    return descriptor(std::move(changed));
  };
  // Several rows break two rules at once to fix the order of the checks. Source 0x11 and plugin
  // 0x21 are both unknown, and the source is named. A missing value for an unknown instance is
  // reported as the missing value, so values are checked before the instance is looked up.
  const std::vector<Case> cases = {
      {"plugin id with another fingerprint",
       [](StateStore& store) { return state_store_register_plugin(store, kPlugin, id(0x31)); },
       "plugin ID " + text(kPlugin) + " maps to multiple fingerprints"},
      {"fingerprint under another plugin id",
       [](StateStore& store) { return state_store_register_plugin(store, id(0x21), kFingerprint); },
       "plugin fingerprint " + text(kFingerprint) + " maps to multiple plugin IDs"},
      {"unknown source is checked before the unknown plugin",
       [](StateStore& store) { return state_store_register_instance(store, kOtherInstance, id(0x11), id(0x21)); },
       "unknown source ID " + text(id(0x11))},
      {"unknown plugin",
       [](StateStore& store) { return state_store_register_instance(store, kOtherInstance, kSource, id(0x21)); },
       "unknown plugin ID " + text(id(0x21))},
      {"instance under another source",
       [](StateStore& store) {
         (void)state_store_register_source(store, id(0x11));
         // The other source has to be registered first, or the call would stop at the unknown
         // source and not reach the conflict with the existing instance.
         return state_store_register_instance(store, kInstance, id(0x11), kPlugin);
       },
       "plugin instance ID " + text(kInstance) + " maps to multiple plugins"},
      {"stateful parameter without a value, even for an unknown instance",
       [](StateStore& store) { return state_store_register_parameter(store, continuous(1, kOtherInstance), std::nullopt); },
       "stateful parameter " + address(1, kOtherInstance).text() + " requires an initial value"},
      {"action parameter with a value",
       [](StateStore& store) { return state_store_register_parameter(store, action(9), 0.0); },
       "action parameter " + address(9).text() + " cannot have scalar state"},
      {"value off the stepped grid",
       [](StateStore& store) { return state_store_register_parameter(store, stepped(9, 4), 0.3); },
       "value is invalid for parameter kind at " + address(9).text()},
      {"NaN for a continuous parameter",
       [](StateStore& store) { return state_store_register_parameter(store, continuous(9), std::nan("")); },
       "value is invalid for parameter kind at " + address(9).text()},
      {"continuous value above 1",
       [](StateStore& store) { return state_store_register_parameter(store, continuous(9), 1.5); },
       "value is invalid for parameter kind at " + address(9).text()},
      {"unknown instance",
       [](StateStore& store) { return state_store_register_parameter(store, continuous(1, kOtherInstance), 0.5); },
       "unknown plugin instance " + text(kOtherInstance)},
      {"descriptor differing in its unit",
       [&](StateStore& store) {
         // The value 0.5 is fine and the address exists, so what remains is the comparison of
         // descriptors. A parameter cannot be redefined by registering it again, not even in its
         // unit or name.
         return state_store_register_parameter(
             store, descriptor_with([](auto& changed) { changed.unit = "Hz"; }), 0.5);
       },
       "parameter descriptor conflicts at " + address(1).text()},
      {"descriptor differing in its name",
       [&](StateStore& store) {
         return state_store_register_parameter(
             store, descriptor_with([](auto& changed) { changed.name = "Other"; }), 0.5);
       },
       "parameter descriptor conflicts at " + address(1).text()},
      {"native id bound to another parameter, in another instance of the plugin",
       [](StateStore& store) {
         (void)state_store_register_instance(store, kOtherInstance, kSource, kPlugin).value();
         // Native bindings belong to the plugin, not to one instance. Parameter 1 of kInstance
         // already took native ID 1, so parameter 2 of another instance of the same plugin cannot
         // have it.
         auto changed = fields(kOtherInstance, 2);
         changed.native_id = std::uint32_t{1};
         return state_store_register_parameter(store, descriptor(std::move(changed)), 0.5);
       },
       "native parameter ID u32:1 maps to multiple parameters for plugin " + text(kPlugin)},
      {"parameter id bound to another native id",
       [](StateStore& store) {
         (void)state_store_register_instance(store, kOtherInstance, kSource, kPlugin).value();
         // The reverse direction of the row above: parameter 1 is already bound to the number 1,
         // so a second native ID, here a string, is refused.
         auto changed = fields(kOtherInstance, 1);
         changed.native_id = std::string("cutoff");
         return state_store_register_parameter(store, descriptor(std::move(changed)), 0.5);
       },
       "parameter ID " + text(parameter_id(1)) + " maps to multiple native IDs for plugin " + text(kPlugin)},
      {"stored instance with another plugin than its identity",
       [](StateStore& store) {
         // Erasing just the identity leaves the instance's state behind. The call then gets past
         // the identity check, as for a new instance, and has to notice that the stored state
         // belongs to another plugin.
         Access::identity(store).instances.erase(kInstance);
         (void)state_store_register_plugin(store, id(0x21), id(0x31)).value();
         return state_store_register_instance(store, kInstance, kSource, id(0x21));
       },
       "instance state conflicts with identity " + text(kInstance)},
  };
  for (const Case& c : cases) {
    StateStore store = store_with_parameters(1);
    const auto result = c.operation(store);
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_EQ(result.error().text(), c.error) << c.name;
  }
}

TEST(StateStoreRegistration, RepeatsReportThemselvesAndChangeNothing) {
  StateStore store = store_with_parameters(1);
  EXPECT_TRUE(state_store_register_source(store, kSource));
  // The result tells whether the item was already there: true for a repeat, false for a new one.
  // Neither is an error.
  EXPECT_FALSE(state_store_register_source(store, id(0x11)));
  EXPECT_EQ(state_store_register_plugin(store, kPlugin, kFingerprint), true);
  EXPECT_EQ(state_store_register_instance(store, kInstance, kSource, kPlugin), true);

  (void)state_store_apply_updates(store, std::vector{update(1, 0.75, 0)}).value();
  // Identical descriptor, another initial value: the stored value and revisions stay.
  EXPECT_EQ(state_store_register_parameter(store, continuous(1), 0.25), true);
  // The update moved the parameter from 0.5 to 0.75 at revision 1. The repeated registration
  // offers 0.25, which must not overwrite a value that has changed since.
  const StoredParameter* stored = state_store_parameter(store, address(1));
  ASSERT_NE(stored, nullptr);
  EXPECT_EQ(stored->value, 0.75);
  EXPECT_EQ(stored->parameter_revision, 1U);
  EXPECT_EQ(stored->changed_at_revision, 1U);
  EXPECT_EQ(store.state_revision(), 1U);  // registrations never advance it
  EXPECT_TRUE(state_store_validate(store).has_value());
}

TEST(StateStoreRegistration, RetentionLimitOutsideItsRangeIsRefused) {
  // The two values lie just outside the range, and the checks after the loop take its ends, 1 and
  // 65536, so an off-by-one at either side is caught.
  for (const std::size_t limit : {std::size_t{0}, std::size_t{65537}}) {
    const auto store = state_store_new(kStoreProtocolVersion, limit);
    ASSERT_FALSE(store.has_value());
    EXPECT_EQ(store.error().text(), "delta retention limit " + std::to_string(limit) + " is outside 1..=65536");
  }
  EXPECT_TRUE(state_store_new(kStoreProtocolVersion, 1).has_value());
  EXPECT_TRUE(state_store_new(kStoreProtocolVersion, 65536).has_value());
}

TEST(StateStoreLookup, DurableValueIsTheStoredValueOfAValuedParameter) {
  StateStore store = store_with_instance();
  (void)state_store_register_parameter(store, continuous(1), 0.75).value();
  (void)state_store_register_parameter(store, continuous(2), 0.0).value();
  (void)state_store_register_parameter(store, action(3), std::nullopt).value();

  EXPECT_EQ(state_store_durable_value(store, address(1)), 0.75);
  EXPECT_EQ(state_store_durable_value(store, address(2)), 0.0);  // zero is a value, not nothing
  // An action parameter is registered but has no scalar value, so it gives the same empty result
  // as an unknown one. A caller that needs to tell them apart has to look up the parameter itself.
  EXPECT_EQ(state_store_durable_value(store, address(3)), std::nullopt);
  EXPECT_EQ(state_store_durable_value(store, address(1, kOtherInstance)), std::nullopt);  // same id, other instance
  EXPECT_EQ(state_store_durable_value(store, address(4)), std::nullopt);
}

TEST(StateStoreSnapshot, ListsValuedParametersInAddressOrderAtTheCurrentRevision) {
  // Parameter 2 is registered before parameter 1, so a snapshot in order of registration would
  // fail the comparison below.
  StateStore store = store_with_instance();
  (void)state_store_register_instance(store, kOtherInstance, kSource, kPlugin).value();
  (void)state_store_register_parameter(store, continuous(2), 0.25).value();
  (void)state_store_register_parameter(store, continuous(1), 0.5).value();
  (void)state_store_register_parameter(store, action(3), std::nullopt).value();
  (void)state_store_register_parameter(store, continuous(1, kOtherInstance), 1.0).value();
  (void)state_store_apply_updates(store, std::vector{update(2, 0.125, 0)}).value();

  const auto snapshot = state_store_snapshot(store, kSession).value();
  EXPECT_EQ(snapshot.state_revision(), 1U);
  EXPECT_EQ(snapshot.session_id(), kSession);
  // The last two numbers are the parameter's own revision and the state revision at which it
  // changed. Parameter 2 had one update and shows 1 and 1; the others still have their initial 0
  // and 0. The action parameter is left out.
  const std::vector<protocol::SnapshotParameter> expected = {
      {kInstance, parameter_id(1), 0.5, 0, 0},
      {kInstance, parameter_id(2), 0.125, 1, 1},
      {kOtherInstance, parameter_id(1), 1.0, 0, 0},
  };
  EXPECT_EQ(snapshot.parameters(), expected);

  StateStore actions_only = store_with_instance();
  (void)state_store_register_parameter(actions_only, action(3), std::nullopt).value();
  // With no valued parameters there is nothing to update, so the revision is set by hand. An empty
  // snapshot must still report the store's revision, 7, and not fall back to 0.
  Access::revision(actions_only) = 7;
  const auto empty = state_store_snapshot(actions_only, kSession).value();
  EXPECT_TRUE(empty.parameters().empty());
  EXPECT_EQ(empty.state_revision(), 7U);
}

TEST(StateStoreSnapshot, MoreEntriesThanTheProtocolAllowsAreASyncError) {
  // One parameter more than the 65536 allowed. The store accepts them, and the limit applies when
  // the snapshot is built.
  StateStore store = store_with_parameters(65537);
  const auto snapshot = state_store_snapshot(store, kSession);
  ASSERT_FALSE(snapshot.has_value());
  // The kind sets a failure to build the sync message apart from a registration conflict.
  EXPECT_EQ(snapshot.error().kind, StateRegistryError::Kind::sync);
  EXPECT_EQ(snapshot.error().text(), "state sync contains 65537 parameter entries; maximum is 65536");
}

TEST(StateStoreRemoval, ClearsTheWindowButKeepsTheRevision) {
  StateStore store = store_with_parameters(2);
  (void)state_store_register_instance(store, kOtherInstance, kSource, kPlugin).value();
  (void)state_store_apply_updates(store, std::vector{update(1, 0.75, 0)}).value();

  // Removing an unknown instance reports false and must leave the window as it is, since clearing
  // it would take away deltas for nothing.
  EXPECT_FALSE(state_store_remove_instance(store, id(0x4f)));
  EXPECT_EQ(store.retained_deltas().size(), 1U);

  EXPECT_TRUE(state_store_remove_instance(store, kInstance));
  // Retained deltas may name parameters that are gone now, so a client cannot be brought up to
  // date from them. The revision stays at 1, as going back would give old numbers to new states.
  EXPECT_TRUE(store.retained_deltas().empty());
  EXPECT_EQ(store.state_revision(), 1U);
  EXPECT_EQ(state_store_parameter(store, address(1)), nullptr);
  EXPECT_FALSE(store.identity().instances.contains(kInstance));
  // Another instance still uses the plugin: its identity and bindings stay.
  EXPECT_TRUE(store.identity().plugins.contains(kPlugin));
  EXPECT_TRUE(state_store_validate(store).has_value());
}

TEST(StateStoreRemoval, TheLastInstanceTakesItsPluginIdentityWithIt) {
  StateStore store = store_with_parameters(2);
  EXPECT_TRUE(state_store_remove_instance(store, kInstance));
  // With the last instance gone, the plugin, its fingerprint entry and its bindings go too. The
  // source is not tied to any instance and stays.
  EXPECT_FALSE(store.identity().plugins.contains(kPlugin));
  EXPECT_TRUE(store.identity().plugin_by_fingerprint.empty());
  EXPECT_TRUE(store.identity().sources.contains(kSource));

  // The plugin returns with native id 1 now meaning parameter 2, and under the same fingerprint.
  ASSERT_EQ(state_store_register_plugin(store, kPlugin, kFingerprint), false);
  // The false results show that plugin and instance count as new. Had the old binding from native
  // ID 1 to parameter 1 survived, the registration of parameter 2 with that native ID would be
  // refused as a conflict.
  ASSERT_EQ(state_store_register_instance(store, kInstance, kSource, kPlugin), false);
  auto remapped = fields(kInstance, 2);
  remapped.native_id = std::uint32_t{1};
  EXPECT_EQ(state_store_register_parameter(store, descriptor(std::move(remapped)), 0.5), false);
  EXPECT_TRUE(state_store_validate(store).has_value());
}

// Each case breaks a valid store in one or two ways; validation names the first in its order.
TEST(StateStoreValidation, NamesTheFirstBrokenInvariant) {
  struct Case {
    const char* name;
    std::function<void(StateStore&)> damage;
    std::string error;
  };
  // Gives direct access to a parameter of kInstance, so that a row can damage its value or
  // revisions without going through an update.
  const auto stored = [](StateStore& store, std::uint32_t number) -> StoredParameter& {
    return Access::instances(store).at(kInstance).parameters.at(parameter_id(number));
  };
  // The rows follow the order of validation: identities, then the match between identities and
  // state, then parameters, then revisions and the delta window. The store they damage has
  // parameters 1 and 2, one retained delta and revision 1. A limit of 0 is therefore too small for
  // the window, and a revision of 2 leaves the window ending one short.
  const std::vector<Case> cases = {
      {"two plugins share a fingerprint",
       [](StateStore& store) {
         Access::identity(store).plugins.emplace(id(0x21), PluginIdentity{kFingerprint, {}, {}});
       },
       "plugin fingerprint " + text(kFingerprint) + " maps to multiple plugin IDs"},
      {"a parameter bound to two native ids",
       [](StateStore& store) {
         Access::identity(store).plugins.at(kPlugin).native_parameters.emplace(std::string("x"), parameter_id(1));
       },
       "parameter ID " + text(parameter_id(1)) + " maps to multiple native IDs for plugin " + text(kPlugin)},
      {"instance of an unknown source, checked before its unknown plugin",
       [](StateStore& store) {
         // Both the source and the plugin are unknown here, and the source has to be the one
         // named.
         Access::identity(store).instances.at(kInstance) = InstanceIdentity{id(0x11), id(0x21)};
       },
       "unknown source ID " + text(id(0x11))},
      {"identity without state, counted first",
       [](StateStore& store) { Access::identity(store).instances.emplace(kOtherInstance, InstanceIdentity{kSource, kPlugin}); },
       "identity registry has 2 instances but state has 1"},
      {"identity and state name different instances",
       [](StateStore& store) {
         // Taking the node out and giving it a new key keeps the count at one instance on each
         // side. The count check passes, and the check by name has to find the difference.
         auto& instances = Access::instances(store);
         auto node = instances.extract(kInstance);
         node.key() = kOtherInstance;
         instances.insert(std::move(node));
       },
       "registered instance " + text(kInstance) + " has no state"},
      {"state under another source than its identity",
       [](StateStore& store) {
         (void)state_store_register_source(store, id(0x11));
         // The source is registered before, so it is a known one, and just the disagreement with
         // the identity is left to report.
         Access::instances(store).at(kInstance).source_id = id(0x11);
       },
       "instance " + text(kInstance) + " identity and state disagree"},
      {"descriptor under another key",
       [](StateStore& store) {
         // The descriptor still says parameter 2 while it sits under key 3. The error names the
         // address made from the key.
         auto& parameters = Access::instances(store).at(kInstance).parameters;
         auto node = parameters.extract(parameter_id(2));
         node.key() = parameter_id(3);
         parameters.insert(std::move(node));
       },
       "descriptor identity disagrees with map key " + address(3).text()},
      {"native binding missing",
       [](StateStore& store) {
         // Both directions of the binding are erased. With one left over, the two maps would
         // contradict each other before the parameter is looked at.
         auto& plugin = Access::identity(store).plugins.at(kPlugin);
         plugin.native_parameters.erase(std::uint32_t{2});
         plugin.parameter_natives.erase(parameter_id(2));
       },
       "parameter identity mapping disagrees at " + address(2).text()},
      {"native binding to another parameter",
       [](StateStore& store) {
         // Both maps are changed to say parameter 9, so they agree with each other. The mismatch
         // shows when parameter 2, whose descriptor has native ID 2, is compared with them.
         auto& plugin = Access::identity(store).plugins.at(kPlugin);
         plugin.native_parameters.at(std::uint32_t{2}) = parameter_id(9);
         plugin.parameter_natives.erase(parameter_id(2));
         plugin.parameter_natives.emplace(parameter_id(9), std::uint32_t{2});
       },
       "parameter identity mapping disagrees at " + address(2).text()},
      {"stateful parameter without a value",
       [&](StateStore& store) { stored(store, 2).value.reset(); },
       "stateful parameter " + address(2).text() + " has no stored value"},
      {"NaN stored",
       [&](StateStore& store) { stored(store, 1).value = std::nan(""); },
       "stored value violates descriptor at " + address(1).text()},
      {"value above 1 stored",
       [&](StateStore& store) { stored(store, 2).value = 2.0; },
       "stored value violates descriptor at " + address(2).text()},
      {"revision ahead of the store",
       [&](StateStore& store) {
         // Both revisions are set to 9, so they do not disagree with each other; what is wrong is
         // that the store is at revision 1. The next row leaves parameter 2 at parameter revision
         // 0 but says it changed at 1, which is not ahead of the store and so reaches the check on
         // initial revisions.
         stored(store, 1).parameter_revision = 9;
         stored(store, 1).changed_at_revision = 9;
       },
       "parameter revision is ahead of store at " + address(1).text()},
      {"one revision zero, the other not",
       [&](StateStore& store) { stored(store, 2).changed_at_revision = 1; },
       "initial parameter revisions disagree at " + address(2).text()},
      {"more deltas than the limit",
       [](StateStore& store) { Access::limit(store) = 0; },
       "delta retention bound is invalid"},
      {"window not ending at the current revision",
       [](StateStore& store) { Access::revision(store) = 2; },
       "retained deltas are not a contiguous suffix of state"},
      {"window with an empty delta",
       [](StateStore& store) { Access::window(store).back().entries.clear(); },
       "retained deltas are not a contiguous suffix of state"},
  };
  for (const Case& c : cases) {
    StateStore store = store_with_parameters(2);
    (void)state_store_apply_updates(store, std::vector{update(1, 0.75, 0)}).value();
    // The store has to be valid before the damage, so that the error can be put down to the row
    // and not to the set-up.
    ASSERT_TRUE(state_store_validate(store).has_value()) << c.name;
    c.damage(store);
    const auto result = state_store_validate(store);
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_EQ(result.error().text(), c.error) << c.name;
  }
}

}  // namespace
}  // namespace brindlex::state_core
