/*
 * Exercises the authority state through a plugin instance's life: registration, loss of its
 * connection, reconnect, replacement and retirement, then the session baselines and display texts
 * derived from that state. The tests start from a fresh state that holds just the fake synth and
 * add plugin instances with registrations from the fixture. Registering yields true when the
 * instance is new or its parameter set is replaced, and false when a reconnect only restores
 * values. The store's revision is the thread through most tests: it shows whether a step was a
 * change of state, and how many deltas it took. An instance has to be marked unavailable before it
 * can reconnect or be retired.
 */
#include "brindlex/daemon/authority/authority_state.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "authority_fixture.hpp"
#include "brindlex/fake_source/registration.hpp"

namespace brindlex::daemon {
namespace {

using namespace testing;

// Returns an optional, so comparing it with a plain number fails both when the value differs and
// when the store has no value for the address.
std::optional<double> value_at(const AuthorityState& state, const ParameterAddress& at) {
  return state_core::state_store_durable_value(state.store, at);
}

TEST(AuthorityStateConstruction, StartsWithTheFakeSynthAlone) {
  const AuthorityState state = fresh_state();
  EXPECT_EQ(state.fake_source_id.text(), fake_source::kFakeSourceIdText);
  EXPECT_EQ(state.sources.size(), 1U);
  EXPECT_EQ(state.plugins.size(), 1U);
  ASSERT_EQ(state.instances.size(), 1U);
  EXPECT_EQ(state.instances.begin()->first.text(), fake_source::kFakeInstanceIdText);
  EXPECT_EQ(state.descriptors.size(), 8U);
  EXPECT_EQ(state.store.state_revision(), 0U);
  EXPECT_TRUE(state.registered_instances.empty());
  EXPECT_TRUE(state.available_instances.empty());
  EXPECT_TRUE(state_core::state_store_validate(state.store).has_value());
  // A second start builds the same topology and values.
  const AuthorityState again = fresh_state();
  // Two independently built states must agree, which lets other tests take the fake ids from one
  // fresh state and use them against another.
  EXPECT_EQ(facts(again), facts(state));
  // The authority's fingerprint of the fake plugin, not the model's.
  EXPECT_EQ(state.store.identity().plugins.at(state.fake_plugin_id).fingerprint,
            fake_source::authority_plugin_fingerprint(state.fake_plugin_id, "deterministic-fake").value());
}

TEST(PluginRegistration, ANewInstanceJoinsTheTopologyWithItsSnapshotValues) {
  AuthorityState state = fresh_state();
  // The spec overrides parameter 2 alone, so parameter 1 keeps the fixture's 0.5. Number 0 is the
  // connection parameter, which registration sets to 1.0.
  ASSERT_EQ(source_register_or_reconnect(state, registration({.values = {{2, 0.25}}})), true);
  EXPECT_TRUE(state.instances.contains(instance(1)));
  EXPECT_TRUE(state.registered_instances.contains(instance(1)));
  EXPECT_TRUE(state.available_instances.contains(instance(1)));
  EXPECT_EQ(value_at(state, address(1, 0)), 1.0);
  EXPECT_EQ(value_at(state, address(1, 1)), 0.5);
  EXPECT_EQ(value_at(state, address(1, 2)), 0.25);
  EXPECT_EQ(state.descriptors.count(address(1, 2)), 1U);
  EXPECT_EQ(state.store.state_revision(), 0U);  // registration is no state change

  // Another instance of the known plugin and source keeps their first names.
  ASSERT_EQ(source_register_or_reconnect(state, registration({.instance_number = 2, .source_name = "Renamed Host"})),
            true);
  EXPECT_EQ(state.sources.at(kPluginSource), "Plugin Host");
  // The fake instance plus plugin instances 1 and 2. The new source name was accepted without an
  // error but not stored.
  EXPECT_EQ(state.instances.size(), 3U);
  EXPECT_TRUE(state_core::state_store_validate(state.store).has_value());
}

TEST(PluginRegistration, RefusalsLeaveTheStateAsItWas) {
  struct Case {
    const char* name;
    RegistrationSpec spec;
    std::string error;
  };
  const AuthorityState initial = fresh_state();
  // Copied out of a separate state because the case table is built before the loop creates the
  // state each case runs on.
  const Identity fake_instance = initial.fake_instance_id;
  const Identity fake_source_id = initial.fake_source_id;
  const Identity fake_plugin = initial.fake_plugin_id;
  const std::string fake = " of the deterministic fake source";
  // The first two cases reuse instance 1 and change one thing each; the trailing space shows that
  // names are compared exactly. The last two use the unregistered instance 3, so the claimed
  // source or plugin id is the only thing left to refuse.
  const std::vector<Case> cases = {
      {"renamed instance", {.instance_name = "Instance 1 "},
       "reconnecting plugin changed its registered identity or name"},
      {"instance under another source", {.source_id = id(0x75)},
       "reconnecting plugin changed its registered identity or name"},
      {"the fake instance", {.instance_id = fake_instance},
       "plugin registration cannot claim the identity " + fake_instance.text() + fake},
      {"the fake source", {.instance_number = 3, .source_id = fake_source_id},
       "plugin registration cannot claim the identity " + fake_source_id.text() + fake},
      {"the fake plugin", {.instance_number = 3, .plugin_id = fake_plugin},
       "plugin registration cannot claim the identity " + fake_plugin.text() + fake},
  };
  for (const Case& c : cases) {
    AuthorityState state = fresh_state();
    ASSERT_EQ(source_register_or_reconnect(state, registration({})), true);
    // With instance 1 still available, a reconnect would be refused for its live connector, and
    // the identity checks would not be what the first two cases test.
    ASSERT_TRUE(source_mark_instance_unavailable(state, instance(1)).has_value());
    const StateFacts before = facts(state);
    const auto result = source_register_or_reconnect(state, registration(c.spec));
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_EQ(result.error().text(), c.error) << c.name;
    EXPECT_EQ(facts(state), before) << c.name;
    // A refused reconnect must not bring the instance back: it stays unavailable, as it was marked
    // before the attempt.
    EXPECT_FALSE(state.available_instances.contains(instance(1))) << c.name;
  }
}

TEST(PluginRegistration, ALiveInstanceCannotBeTakenOverByAnotherConnection) {
  AuthorityState state = fresh_state();
  ASSERT_EQ(source_register_or_reconnect(state, registration({})), true);
  const StateFacts before = facts(state);
  // The identity matches here, so the live connection is the only ground for refusal. The
  // differing value 0.75 would show up in the facts if any of the snapshot were applied before the
  // check.
  const auto second = source_register_or_reconnect(state, registration({.values = {{1, 0.75}}}));
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().text(), "plugin instance " + instance(1).text() + " already has a live connector");
  EXPECT_EQ(facts(state), before);
}

TEST(PluginReconnect, AnUnchangedParameterSetRestoresOnlyChangedValues) {
  AuthorityState state = fresh_state();
  ASSERT_EQ(source_register_or_reconnect(state, registration({.parameter_count = 4})), true);
  ASSERT_TRUE(source_mark_instance_unavailable(state, instance(1)).has_value());  // connection to 0.0: revision 1
  ASSERT_EQ(state.store.state_revision(), 1U);

  // Identical values but the connection: one step for the one change.
  ASSERT_EQ(source_register_or_reconnect(state, registration({.parameter_count = 4})), false);
  EXPECT_EQ(state.store.state_revision(), 2U);
  EXPECT_TRUE(state.available_instances.contains(instance(1)));
  ASSERT_TRUE(source_mark_instance_unavailable(state, instance(1)).has_value());  // revision 3

  // Three values differ besides the connection: all in one delta, one revision step.
  ASSERT_EQ(source_register_or_reconnect(
                state, registration({.parameter_count = 4, .values = {{1, 0.1}, {2, 0.2}, {4, 0.4}}})),
            false);
  EXPECT_EQ(state.store.state_revision(), 4U);
  // Parameters 1, 2 and 4 plus the connection make four entries. Parameter 3 is sent with the
  // value it already had and gets no entry.
  EXPECT_EQ(state.store.retained_deltas().back().entries.size(), 4U);
  for (const auto& [number, value] : std::vector<std::pair<std::uint32_t, double>>{{1, 0.1}, {2, 0.2}, {4, 0.4}}) {
    EXPECT_EQ(value_at(state, address(1, number)), value);
    // A parameter's own revision counts its changes, not the store's: these three changed once,
    // although the store is at revision 4.
    EXPECT_EQ(state_core::state_store_parameter(state.store, address(1, number))->parameter_revision, 1U);
  }
  // Still 0, because restoring an equal value does not count as a change.
  EXPECT_EQ(state_core::state_store_parameter(state.store, address(1, 3))->parameter_revision, 0U);
}

TEST(PluginReconnect, RestoredValuesBeyondOnePayloadTakeSeveralSteps) {
  AuthorityState state = fresh_state();
  ASSERT_EQ(source_register_or_reconnect(state, registration({.parameter_count = 120})), true);
  ASSERT_TRUE(source_mark_instance_unavailable(state, instance(1)).has_value());
  const state_core::StateRevision before = state.store.state_revision();
  // Sets all 120 parameters to a new value, so with the connection 121 changes have to be
  // restored, too many for one delta of 2048 bytes.
  ASSERT_EQ(source_register_or_reconnect(state, registration({.parameter_count = 120, .value = 0.75})), false);
  const auto steps = state.store.state_revision() - before;
  EXPECT_GT(steps, 1U);
  // Asking from the revision before the reconnect must return one delta per revision step. A
  // client at that revision can then catch up without a gap.
  const auto deltas = state_core::state_store_deltas_since(state.store, kPluginSession, before).value();
  ASSERT_EQ(deltas.size(), steps);
  std::size_t changes = 0;
  for (const auto& delta : deltas) {
    // The limit applies to the encoded size, so the split has to follow the bytes and not a fixed
    // number of entries.
    EXPECT_LE(protocol::protocol_encode_state_delta(delta).size(), 2048U);
    changes += delta.changes().size();
  }
  // The exact sum shows that splitting neither lost a change nor sent one twice.
  EXPECT_EQ(changes, 121U);  // the connection and the 120 parameters
  for (std::uint32_t number = 1; number <= 120; ++number) EXPECT_EQ(value_at(state, address(1, number)), 0.75);
}

TEST(PluginReconnect, AChangedParameterSetReplacesTheInstance) {
  struct Case {
    const char* name;
    RegistrationSpec spec;
  };
  // A changed default counts as a different parameter set just as an added or removed parameter
  // does, even though the ids stay the same.
  const std::vector<Case> cases = {
      {"another default", {.changed_default = 0.25}},
      {"one parameter more", {.parameter_count = 3}},
      {"one parameter fewer", {.parameter_count = 1}},
  };
  for (const Case& c : cases) {
    AuthorityState state = fresh_state();
    ASSERT_EQ(source_register_or_reconnect(state, registration({})), true);
    ASSERT_TRUE(source_mark_instance_unavailable(state, instance(1)).has_value());
    const auto revision = state.store.state_revision();
    // True here, unlike a reconnect that only restores values: the instance is rebuilt from the
    // new registration.
    ASSERT_EQ(source_register_or_reconnect(state, registration(c.spec)), true) << c.name;
    EXPECT_EQ(state.store.state_revision(), revision + 1) << c.name;
    // Replacement takes one revision step but keeps no deltas, not even the one from marking the
    // instance unavailable, so a session cannot catch up across it by deltas.
    EXPECT_TRUE(state.store.retained_deltas().empty()) << c.name;
    // Looks up by instance id alone, which selects the descriptors of all its parameters. The
    // connection parameter adds one to the count: a spec of 3 parameters gives 4 descriptors, a
    // spec of 1 gives 2.
    const auto [begin, end] = state.descriptors.equal_range(instance(1));
    EXPECT_EQ(static_cast<std::size_t>(std::distance(begin, end)), c.spec.parameter_count + 1) << c.name;
    EXPECT_EQ(state.descriptors.at(address(1, 1)).fields().normalized_default, c.spec.changed_default) << c.name;
    EXPECT_TRUE(state.available_instances.contains(instance(1))) << c.name;
    EXPECT_TRUE(state_core::state_store_validate(state.store).has_value()) << c.name;
  }
}

TEST(PluginAvailability, MarkingSetsTheConnectionParameterOnce) {
  AuthorityState state = fresh_state();
  ASSERT_EQ(source_register_or_reconnect(state, registration({})), true);
  // Instance 2 has no connection parameter, so marking it later has no value to change.
  ASSERT_EQ(source_register_or_reconnect(state, registration({.instance_number = 2, .with_connection = false})), true);

  const auto marked = source_mark_instance_unavailable(state, instance(1));
  ASSERT_TRUE(marked.has_value());
  // The result is the revision the change started from: 0 here, while the store has moved on to 1.
  // An empty result means that no value changed.
  EXPECT_EQ(*marked, std::optional<state_core::StateRevision>{0});
  EXPECT_EQ(state.store.state_revision(), 1U);
  EXPECT_EQ(value_at(state, address(1, 0)), 0.0);
  EXPECT_FALSE(state.available_instances.contains(instance(1)));
  EXPECT_TRUE(state.instances.contains(instance(1)));

  EXPECT_EQ(source_mark_instance_unavailable(state, instance(1)).value(), std::nullopt);  // already marked
  EXPECT_EQ(source_mark_instance_unavailable(state, instance(9)).value(), std::nullopt);  // never registered
  EXPECT_EQ(source_mark_instance_unavailable(state, instance(2)).value(), std::nullopt);  // no connection parameter
  // Availability is dropped even though nothing was written to the store, so an empty result does
  // not mean that the call had no effect.
  EXPECT_FALSE(state.available_instances.contains(instance(2)));
  EXPECT_EQ(state.store.state_revision(), 1U);
}

TEST(PluginRetirement, RemovesTheInstanceAndWhatOnlyItUsed) {
  AuthorityState state = fresh_state();
  ASSERT_EQ(source_register_or_reconnect(state, registration({})), true);
  ASSERT_EQ(source_register_or_reconnect(state, registration({.instance_number = 2})), true);

  // Retiring has three outcomes: an error while the instance is available, false for an unknown
  // one, and true once it has been removed.
  const auto live = source_retire_instance(state, instance(1));
  ASSERT_FALSE(live.has_value());
  EXPECT_EQ(live.error().text(), "an available plugin instance cannot be retired");
  EXPECT_EQ(source_retire_instance(state, instance(9)).value(), false);

  ASSERT_TRUE(source_mark_instance_unavailable(state, instance(1)).has_value());
  ASSERT_EQ(source_retire_instance(state, instance(1)).value(), true);
  EXPECT_FALSE(state.instances.contains(instance(1)));
  EXPECT_FALSE(state.registered_instances.contains(instance(1)));
  EXPECT_EQ(state.descriptors.count(address(1, 1)), 0U);
  EXPECT_TRUE(state.sources.contains(kPluginSource));  // instance 2 still uses both
  EXPECT_TRUE(state.plugins.contains(kPlugin));

  ASSERT_TRUE(source_mark_instance_unavailable(state, instance(2)).has_value());
  ASSERT_EQ(source_retire_instance(state, instance(2)).value(), true);
  // Instance 2 was the last user of the source and the plugin, so both go with it. The fake source
  // has its own instance and stays.
  EXPECT_FALSE(state.sources.contains(kPluginSource));
  EXPECT_FALSE(state.plugins.contains(kPlugin));
  EXPECT_TRUE(state.sources.contains(state.fake_source_id));
  EXPECT_TRUE(state_core::state_store_validate(state.store).has_value());

  // The fake instance is never registered by a plugin, so it is never available and never retired
  // through a plugin's path; retiring it would leave its source in place.
  EXPECT_FALSE(state.registered_instances.contains(state.fake_instance_id));

  // After retirement the same instance registers as new, even with its parameters renumbered.
  RegistrationSpec renumbered{.parameter_count = 2};
  ASSERT_EQ(source_register_or_reconnect(state, registration(renumbered)), true);
  // The two markings took the store to revisions 1 and 2. Neither the retirements nor the new
  // registration added a step.
  EXPECT_EQ(state.store.state_revision(), 2U);
}

TEST(SessionBaselines, NumberHandlesInIdOrder) {
  AuthorityState state = fresh_state();
  // One byte under the minimum is refused, and the next call shows that exactly 2048 is accepted.
  const auto refused = source_build_session_baseline(state, kPluginSession, 2047);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text(), "negotiated payload limit 2047 is below the required 2048 bytes");

  const auto alone = source_build_session_baseline(state, kPluginSession, 2048).value();
  const auto& table = alone.session_setup.table();
  ASSERT_EQ(table.sources().size(), 1U);
  EXPECT_EQ(table.sources()[0].handle, 1U);
  ASSERT_EQ(table.instances().size(), 1U);
  EXPECT_EQ(table.instances()[0].source_handle, 1U);
  ASSERT_EQ(table.parameters().size(), 8U);
  // Handles start at 1 while the table is indexed from 0, hence the offset.
  for (std::uint32_t handle = 1; handle <= 8; ++handle) EXPECT_EQ(table.parameters()[handle - 1].handle, handle);
  EXPECT_EQ(alone.state_snapshot.parameters().size(), 8U);
  EXPECT_EQ(alone.capabilities.control().payload_bytes, 2048U);

  // The plugin source's id sorts after the fake source's, so it gets handle 2.
  ASSERT_EQ(source_register_or_reconnect(state, registration({})), true);
  // The last argument becomes the table's epoch. The limit is raised to 8192 for the larger
  // topology.
  const auto both = source_build_session_baseline(state, kPluginSession, 8192, 2).value();
  EXPECT_EQ(both.session_setup.table().epoch(), 2U);
  ASSERT_EQ(both.session_setup.table().sources().size(), 2U);
  EXPECT_EQ(both.session_setup.table().sources()[0].source_id, state.fake_source_id);
  EXPECT_EQ(both.session_setup.table().sources()[1].source_id, kPluginSource);
  EXPECT_EQ(both.session_setup.table().sources()[1].handle, 2U);
  // An instance refers to its source by handle, so this value must match the handle given to the
  // plugin source above.
  EXPECT_EQ(both.session_setup.table().instances()[1].source_handle, 2U);
  // The fake synth's 8 parameters, the plugin's 2 and its connection parameter.
  EXPECT_EQ(both.parameter_manifest.parameters().size(), 11U);
  // Baselines of two sessions differ only in the session id.
  const auto other = source_build_session_baseline(state, id(0x7f), 8192, 2).value();
  // Handles depend on the state and not on the session, so two sessions at the same state get
  // equal tables.
  EXPECT_EQ(other.session_setup.table().parameters(), both.session_setup.table().parameters());
  EXPECT_EQ(other.parameter_manifest, both.parameter_manifest);
  EXPECT_EQ(other.state_snapshot.parameters(), both.state_snapshot.parameters());
  EXPECT_NE(other.session_setup.table().session_id(), both.session_setup.table().session_id());
}

TEST(DisplayTextAnswers, OnlyTheFakeSourceFormats) {
  AuthorityState state = fresh_state();
  ASSERT_EQ(source_register_or_reconnect(state, registration({})), true);
  // A copy of the fields, changed and validated again at the end of the test to build a descriptor
  // without the display-text flag.
  auto read_only_fields = state.descriptors.at(address(1, 2)).fields();
  const auto fake_unison = ParameterAddress{state.fake_instance_id,
                                            protocol::protocol_parse_identity("54000000-0000-4000-8000-000000000002").value()};
  const auto fake_cutoff = ParameterAddress{state.fake_instance_id,
                                            protocol::protocol_parse_identity("54000000-0000-4000-8000-000000000001").value()};
  struct Case {
    const char* name;
    ParameterAddress at;
    double value;
    std::optional<std::string> text;  // nothing: no formatter
    std::string error;
  };
  // Three outcomes have to be told apart: a text, a success without text when the source has no
  // formatter, and an error for a bad request. The value 0.1 is refused rather than rounded to a
  // step, while 0.2 lies on the grid and gives a text.
  const std::vector<Case> cases = {
      {"fake cutoff", fake_cutoff, 0.25, "112 Hz", ""},
      {"fake unison on its grid", fake_unison, 0.2, "4 voices", ""},
      {"fake unison off its grid", fake_unison, 0.1, std::nullopt,
       "display-text request is outside the parameter value domain"},
      {"plugin parameter", address(1, 1), 0.5, std::nullopt, ""},
      {"unknown parameter", address(1, 9), 0.5, std::nullopt, "display-text request targets an unknown parameter"},
  };
  for (const Case& c : cases) {
    const auto answer = source_format_display_text(state, {c.at.instance_id, c.at.parameter_id, c.value});
    if (!c.error.empty()) {
      ASSERT_FALSE(answer.has_value()) << c.name;
      EXPECT_EQ(answer.error().text(), c.error) << c.name;
      continue;
    }
    // The message is built only if the assertion fails, so the error is not read from a successful
    // answer.
    ASSERT_TRUE(answer.has_value()) << c.name << ": " << answer.error().text();
    ASSERT_EQ(answer->has_value(), c.text.has_value()) << c.name;
    if (c.text) {
      EXPECT_EQ((*answer)->text, *c.text) << c.name;
      EXPECT_EQ((*answer)->address, c.at) << c.name;
      // The answer repeats the address and value it was asked about, so it can be matched to its
      // request.
      EXPECT_EQ((*answer)->normalized_value, c.value) << c.name;
    }
  }
  // Without the display-text flag there is nothing to format, whatever the value.
  read_only_fields.display_text = false;
  // With this stepped kind 0.3 falls between the steps. A success without text therefore shows
  // that the missing flag is honoured before the value is checked against the domain.
  read_only_fields.value_kind = protocol::SteppedKind{4};
  read_only_fields.normalized_default = 0.25;
  state.descriptors.insert_or_assign(address(1, 2), protocol::parameter_descriptor_validate(read_only_fields).value());
  const auto flagless = source_format_display_text(state, {instance(1), parameter(2), 0.3});
  ASSERT_TRUE(flagless.has_value());
  EXPECT_FALSE(flagless->has_value());
}

}  // namespace
}  // namespace brindlex::daemon
