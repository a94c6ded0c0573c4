/*
 * Checks how session setup, parameter manifest and state snapshot chunks are joined into one
 * registration, and which error text a disagreement produces. The chunk helpers derive ids,
 * handles and names from a parameter index, so chunks for neighbouring index ranges fit together
 * without further setup. The matching tests hand whole sets of chunks to validate, which joins
 * each kind and then compares the joined results. The joiner tests feed chunks one at a time,
 * where the extra question is whether to wait, finish or refuse.
 */
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "brindlex/plugin_bridge/chunking.hpp"
#include "brindlex/plugin_bridge/registration.hpp"
#include "registration_support.hpp"

namespace brindlex::plugin_bridge {
namespace {

using namespace testing;

// Wraps a finished registration as one chunk of each kind. Nothing is left to disagree between
// chunks, so a test that swaps one part exercises the comparison of the joined parts.
RegistrationParts parts_of(const PluginBridgeRegistration& registration) {
  return {{registration.session()}, {registration.manifest()}, {registration.snapshot()}};
}

// The source and plugin names, and the source's handle, are what a chunk may get wrong beyond its instances.
struct SourceAndPlugin {
  // The instance assignments refer to the source by this number, so a test that changes it must
  // change the first field of those assignments as well.
  std::uint32_t source_handle = 1;
  std::string source_name = "Brindlex DAW";
  std::string plugin_name = "Brindlex Gain";
};

// Builds one setup chunk from explicit assignments. The .value() calls expect the chunk to be
// valid by itself, so what a test gets wrong must show only against the other chunks or the other
// parts.
SessionSetup setup_with(ProtocolVersion version, const Identity& session, std::uint32_t epoch,
                        std::vector<InstanceHandleAssignment> instances, std::vector<ParameterHandleAssignment> parameters,
                        std::vector<PluginInstanceManifestEntry> instance_entries, SourceAndPlugin outer = {}) {
  // An instance assignment holds source handle, instance handle and identity; a parameter
  // assignment holds instance handle, parameter handle and identity. The table is built first
  // because the manifest step takes it over.
  auto table = session_handle_table_new(version, session, epoch, {{outer.source_handle, kSource}}, std::move(instances),
                                        std::move(parameters))
                   .value();
  return session_manifest_validate(std::move(table), {*source_manifest_entry_new(kSource, outer.source_name)},
                                   {*plugin_manifest_entry_new(kPlugin, outer.plugin_name)}, std::move(instance_entries))
      .value();
}

PluginInstanceManifestEntry instance_entry(const Identity& instance = kInstance, std::string name = "Hosted synth") {
  return *plugin_instance_manifest_entry_new(instance, kSource, kPlugin, std::move(name));
}

// Session setup chunks carrying parameters [first, first + count) of a hosted registration.
SessionSetup setup_chunk(std::uint32_t first, std::uint32_t count, std::uint32_t epoch = 1,
                         const Identity& session = kSession, ProtocolVersion version = {1, 5}) {
  std::vector<ParameterHandleAssignment> parameters;
  for (std::uint32_t index = first; index < first + count; ++index) {
    // Handles start at 1 while indices start at 0, so index 2 gets handle 3. Hand-written chunks
    // below follow the same rule with {1, 3, identity(0x40, 2)}.
    parameters.push_back({1, index + 1, identity(0x40, index)});
  }
  return setup_with(version, session, epoch, {{1, 1, kInstance}}, std::move(parameters), {instance_entry()});
}

// Uses the same identity(0x40, index) as setup_chunk, so equal ranges describe equal parameters.
// The instance can be replaced to describe a parameter that belongs elsewhere.
ParameterManifest manifest_chunk(std::uint32_t first, std::uint32_t count, ProtocolVersion version = {1, 5},
                                 const Identity& instance = kInstance) {
  std::vector<ParameterDescriptor> descriptors;
  for (std::uint32_t index = first; index < first + count; ++index) {
    descriptors.push_back(stepped_descriptor(instance, identity(0x40, index), "p" + std::to_string(index)));
  }
  return parameter_manifest_new(version, std::move(descriptors)).value();
}

StateSnapshot snapshot_chunk(std::uint32_t first, std::uint32_t count, ProtocolVersion version = {1, 5},
                             const Identity& session = kSession, std::uint64_t revision = 0, double value = 0.5,
                             std::uint64_t entry_revision = 0) {
  std::vector<SnapshotParameter> entries;
  for (std::uint32_t index = first; index < first + count; ++index) {
    entries.push_back({kInstance, identity(0x40, index), value, entry_revision, entry_revision});
  }
  return state_snapshot_new(version, session, revision, std::move(entries)).value();
}

// The accepted starting point: four parameters, with each kind of message split into [0, 2) and
// [2, 4). A row in the table below replaces only what it wants to break.
RegistrationParts two_of_each() {
  return {{setup_chunk(0, 2), setup_chunk(2, 2)}, {manifest_chunk(0, 2), manifest_chunk(2, 2)},
          {snapshot_chunk(0, 2), snapshot_chunk(2, 2)}};
}

// kWrong is expected when a part is missing or the joined parts do not fit each other. kMismatch
// is expected when chunks of one kind contradict each other, and also for an entry with a wrong
// revision or an unacceptable value.
const std::string kWrong = "plugin bridge registration has the wrong bounded topology";
const std::string kMismatch = "plugin bridge registration does not match the published contract";

TEST(RegistrationMatching, RefusesEachDifferenceWithItsError) {
  const Identity other_session = identity(0x77);
  const Identity other_instance = identity(0x14);
  // A valid descriptor under the id of parameter 0, so its row can differ from an accepted
  // registration by the action kind and not by an unknown id.
  const auto action = parameter_descriptor_validate(ParameterDescriptorFields{
                          kInstance, identity(0x40, 0), NativeParameterId{std::uint32_t{1}}, "Trigger", std::nullopt, {},
                          std::nullopt, 0.0, ActionKind{}, ParameterFlags{false, true, false, false}, std::nullopt,
                          false, ControlHint{}, {}})
                          .value();
  // The error is a std::string and not a literal pointer, because some expected texts are put
  // together from identities at run time.
  struct Case {
    const char* name;
    std::function<void(RegistrationParts&)> change;
    std::string error;
  };
  // Rows run roughly in the order of the work: missing parts, chunks of one kind that disagree,
  // then joined parts that do not match. Rows that aim at the last stage replace the whole vector
  // with chunks that agree among themselves; otherwise the join would refuse first with another
  // text.
  const std::vector<Case> cases = {
      {"no session.setup", [](RegistrationParts& p) { p.setups.clear(); }, kWrong},
      {"no parameter.manifest", [](RegistrationParts& p) { p.manifests.clear(); }, kWrong},
      {"no state.snapshot", [](RegistrationParts& p) { p.snapshots.clear(); }, kWrong},
      {"first of several without an instance", [](RegistrationParts& p) {
         // The table names a source but no instance. As the first of several chunks it is the one
         // the others are compared with, and the answer is kWrong, not kMismatch.
         auto table = session_handle_table_new({1, 5}, kSession, 1, {{1, kSource}}, {}, {}).value();
         p.setups.front() =
             session_manifest_validate(std::move(table), {*source_manifest_entry_new(kSource, "Brindlex DAW")}, {}, {})
                 .value();
       }, kWrong},
      {"first of several without a source", [](RegistrationParts& p) {
         auto table = session_handle_table_new({1, 5}, kSession, 1, {}, {}, {}).value();
         p.setups.front() = session_manifest_validate(std::move(table), {}, {}, {}).value();
       }, kWrong},
      {"setup chunks disagree on version", [](RegistrationParts& p) { p.setups[1] = setup_chunk(2, 2, 1, kSession, {1, 4}); },
       kMismatch},
      {"setup chunks disagree on session", [&](RegistrationParts& p) { p.setups[1] = setup_chunk(2, 2, 1, other_session); },
       kMismatch},
      {"setup chunks disagree on epoch", [](RegistrationParts& p) { p.setups[1] = setup_chunk(2, 2, 7); }, kMismatch},
      {"setup chunk renames the instance", [](RegistrationParts& p) {
         // The chunk carries one parameter where two are needed, yet the result is kMismatch: the
         // changed name is noticed before the parameters are compared with the manifest.
         p.setups[1] = setup_with({1, 5}, kSession, 1, {{1, 1, kInstance}}, {{1, 3, identity(0x40, 2)}},
                                  {instance_entry(kInstance, "Renamed")});
       }, kMismatch},
      {"setup chunk renames the source", [](RegistrationParts& p) {
         p.setups[1] = setup_with({1, 5}, kSession, 1, {{1, 1, kInstance}}, {{1, 3, identity(0x40, 2)}}, {instance_entry()},
                                  {1, "Other DAW", "Brindlex Gain"});
       }, kMismatch},
      {"setup chunk renames the plugin", [](RegistrationParts& p) {
         p.setups[1] = setup_with({1, 5}, kSession, 1, {{1, 1, kInstance}}, {{1, 3, identity(0x40, 2)}}, {instance_entry()},
                                  {1, "Brindlex DAW", "Other plugin"});
       }, kMismatch},
      {"setup chunk moves the source handle", [](RegistrationParts& p) {
         // Source handle 2 appears both in the assignment and in the outer data, so the chunk is
         // consistent by itself and contradicts only the first chunk.
         p.setups[1] = setup_with({1, 5}, kSession, 1, {{2, 1, kInstance}}, {{1, 3, identity(0x40, 2)}}, {instance_entry()},
                                  {2, "Brindlex DAW", "Brindlex Gain"});
       }, kMismatch},
      {"setup chunk moves the instance handle", [](RegistrationParts& p) {
         // The parameter assignment must follow the instance to handle 2, or the chunk would refer
         // to an instance handle that it does not define.
         p.setups[1] = setup_with({1, 5}, kSession, 1, {{1, 2, kInstance}}, {{2, 3, identity(0x40, 2)}}, {instance_entry()});
       }, kMismatch},
      {"first of two with two instances", [&](RegistrationParts& p) {
         // With several chunks, a first one holding two instances already fails the join. A lone
         // chunk with two instances gets past the join and ends in kWrong, as the next test shows.
         p.setups.front() = setup_with({1, 5}, kSession, 1, {{1, 1, kInstance}, {1, 2, other_instance}},
                                       {{1, 1, identity(0x40, 0)}, {1, 2, identity(0x40, 1)}},
                                       {instance_entry(), instance_entry(other_instance, "Other")});
       }, kMismatch},
      {"empty setup chunk", [](RegistrationParts& p) { p.setups[1] = setup_chunk(2, 0); }, kMismatch},
      {"handle pair repeated across chunks", [](RegistrationParts& p) {
         // Pair (1, 2) already belongs to parameter index 1 in the first chunk. Here it comes back
         // for index 2, so the ids are unique and only the handles collide.
         p.setups[1] = setup_with({1, 5}, kSession, 1, {{1, 1, kInstance}},
                                  {{1, 2, identity(0x40, 2)}, {1, 4, identity(0x40, 3)}}, {instance_entry()});
       }, kMismatch},
      {"parameter id repeated across chunks", [](RegistrationParts& p) {
         // The reverse collision: handle 3 is free, but the id of index 1 was already assigned
         // under handle 2.
         p.setups[1] = setup_with({1, 5}, kSession, 1, {{1, 1, kInstance}},
                                  {{1, 3, identity(0x40, 1)}, {1, 4, identity(0x40, 3)}}, {instance_entry()});
       }, kMismatch},
      {"joined table too large", [](RegistrationParts& p) { p.setups = {setup_chunk(0, 40000), setup_chunk(40000, 30000)}; },
       "invalid plugin bridge contract: handle table Parameters contains 70000 entries; maximum is 65536"},
      {"manifest chunks disagree on version", [](RegistrationParts& p) { p.manifests[1] = manifest_chunk(2, 2, {1, 4}); }, kMismatch},
      {"empty manifest chunk", [](RegistrationParts& p) { p.manifests[1] = manifest_chunk(2, 0); }, kMismatch},
      {"manifest chunks overlap", [](RegistrationParts& p) { p.manifests[1] = manifest_chunk(1, 3); },
       "invalid plugin bridge contract: parameter manifest duplicates " + kInstance.text() + ":" +
           identity(0x40, 1).text()},
      {"snapshot chunks disagree on version", [](RegistrationParts& p) { p.snapshots[1] = snapshot_chunk(2, 2, {1, 4}); }, kMismatch},
      {"snapshot chunks disagree on session", [&](RegistrationParts& p) { p.snapshots[1] = snapshot_chunk(2, 2, {1, 5}, other_session); },
       kMismatch},
      {"snapshot chunks disagree on revision", [](RegistrationParts& p) { p.snapshots[1] = snapshot_chunk(2, 2, {1, 5}, kSession, 1); },
       kMismatch},
      {"empty snapshot chunk", [](RegistrationParts& p) { p.snapshots[1] = snapshot_chunk(2, 0); }, kMismatch},
      {"snapshot chunks reversed", [](RegistrationParts& p) { std::swap(p.snapshots[0], p.snapshots[1]); },
       "invalid plugin bridge contract: state sync address " + kInstance.text() + ":" + identity(0x40, 0).text() +
           " is duplicated or out of canonical order"},
      {"table at 1.4", [](RegistrationParts& p) {
         // Both chunks move to 1.4 together, so they agree and the join succeeds; the refusal
         // comes from the comparison with the other parts.
         p.setups = {setup_chunk(0, 2, 1, kSession, {1, 4}), setup_chunk(2, 2, 1, kSession, {1, 4})};
       }, kWrong},
      {"manifest at 1.4", [](RegistrationParts& p) { p.manifests = {manifest_chunk(0, 4, {1, 4})}; }, kWrong},
      {"snapshot at 1.4", [](RegistrationParts& p) {
         p.snapshots = {snapshot_chunk(0, 4, {1, 4})};
       }, kWrong},
      {"snapshot of another session", [&](RegistrationParts& p) { p.snapshots = {snapshot_chunk(0, 4, {1, 5}, other_session)}; }, kWrong},
      {"snapshot at revision 1", [](RegistrationParts& p) { p.snapshots = {snapshot_chunk(0, 4, {1, 5}, kSession, 1)}; }, kWrong},
      {"assignments for other parameters", [](RegistrationParts& p) { p.setups = {setup_chunk(0, 3)}; }, kWrong},
      {"descriptor of another instance", [&](RegistrationParts& p) {
         // 3 + 1 = 4 descriptors, so the count is right and only the owner of the last one is
         // wrong.
         p.manifests = {manifest_chunk(0, 3), manifest_chunk(3, 1, {1, 5}, other_instance)};
       }, kWrong},
      {"action descriptor", [&](RegistrationParts& p) {
         // All three parts shrink to one parameter, so the counts agree at 1 and the action kind
         // is left as the reason.
         p.setups = {setup_chunk(0, 1)};
         p.manifests = {parameter_manifest_new({1, 5}, {action}).value()};
         p.snapshots = {snapshot_chunk(0, 1, {1, 5}, kSession, 0, 0.0)};
       }, kWrong},
      {"fewer entries than descriptors", [](RegistrationParts& p) { p.snapshots = {snapshot_chunk(0, 3)}; }, kWrong},
      {"entry for a parameter not described", [](RegistrationParts& p) {
         // 3 + 1 = 4 entries match the number of descriptors, so a comparison of counts would
         // pass; index 9 has to be looked up to be refused.
         p.snapshots = {snapshot_chunk(0, 3), snapshot_chunk(9, 1)};
       }, kWrong},
      {"non-zero entry revision", [](RegistrationParts& p) {
         // The snapshot itself stays at revision 0, and a single field of one entry is changed.
         // That shows the entries are checked one by one, not just the snapshot header.
         std::vector<SnapshotParameter> entries;
         for (std::uint32_t i = 0; i < 4; ++i) entries.push_back({kInstance, identity(0x40, i), 0.5, 0, 0});
         entries[2].parameter_revision = 3;
         p.snapshots = {state_snapshot_new({1, 5}, kSession, 0, entries).value()};
       }, kMismatch},
      {"value off the grid", [](RegistrationParts& p) { p.snapshots = {snapshot_chunk(0, 4, {1, 5}, kSession, 0, 0.3)}; }, kMismatch},
  };
  for (const auto& c : cases) {
    // Fresh parts for each row, since the change edits them in place and validate consumes them.
    RegistrationParts parts = two_of_each();
    c.change(parts);
    const auto result = validate(std::move(parts));
    // An assertion and not an expectation, because the next line reads the error, which exists
    // only on failure.
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_EQ(result.error().text(), c.error) << c.name;
  }

  // Chunks are never empty, so only a direct call can bring a manifest without descriptors.
  const auto whole = validate(two_of_each()).value();
  EXPECT_EQ(check_registration_topology(whole.session(), parameter_manifest_new({1, 5}, {}).value(), whole.snapshot())
                .error()
                .text(),
            kWrong);
}

// Manifest chunks may arrive in either order and give an equal registration. Snapshot chunks may
// not: the table above refuses them when reversed, because their addresses must keep the canonical
// order.
TEST(RegistrationMatching, JoinsChunksInAnyManifestOrder) {
  // Built without the chunk helpers above, so the comparisons below show that joining yields the
  // same manifest and parameter table as a registration made in one piece.
  const auto reference = hosted_registration(4);
  const auto joined = validate(two_of_each()).value();
  RegistrationParts reversed = two_of_each();
  std::swap(reversed.manifests[0], reversed.manifests[1]);
  EXPECT_EQ(validate(std::move(reversed)).value(), joined);
  EXPECT_EQ(joined.manifest(), reference.manifest());
  EXPECT_EQ(joined.session().table().parameters(), reference.session().table().parameters());

  // One chunk holding two instances passes the joins and fails the topology.
  const Identity other = identity(0x14);
  RegistrationParts two_instances = parts_of(reference);
  // The four parameters stay under instance handle 1, and the second instance is simply added.
  // Manifest and snapshot come unchanged from the reference, so the extra instance is the only
  // difference.
  two_instances.setups = {setup_with({1, 5}, kSession, 1, {{1, 1, kInstance}, {1, 2, other}},
                                     {{1, 1, identity(0x40, 0)}, {1, 2, identity(0x40, 1)},
                                      {1, 3, identity(0x40, 2)}, {1, 4, identity(0x40, 3)}},
                                     {instance_entry(), instance_entry(other, "Other")})};
  EXPECT_EQ(validate(std::move(two_instances)).error().text(), kWrong);

  // A "Plugin Connection" value of 0.5 does not match; 0.0 does.
  const auto own = build_plugin_bridge_registration(kSession, kInstance, "B", 0.5).value();
  // This is a copy, so own keeps its values and can be split into parts again for the second
  // attempt.
  auto entries = own.snapshot().parameters();
  entries[0].normalized_value = 0.5;
  RegistrationParts half = parts_of(own);
  half.snapshots = {state_snapshot_new({1, 5}, kSession, 0, entries).value()};
  EXPECT_EQ(validate(std::move(half)).error().text(), kMismatch);
  entries[0].normalized_value = 0.0;
  RegistrationParts off = parts_of(own);
  off.snapshots = {state_snapshot_new({1, 5}, kSession, 0, entries).value()};
  EXPECT_TRUE(validate(std::move(off)).has_value());
  // The gain accepts both ends of its range and a value in between such as 0.37, unlike the
  // connection value above, where 0.5 is refused.
  for (const double gain : {0.0, 0.37, 1.0}) {
    EXPECT_TRUE(validate(parts_of(build_plugin_bridge_registration(identity(0x30), identity(0x31), "B", gain).value()))
                    .has_value());
  }
}

// The error text of a joiner step, or a note that the step did not fail.
std::string error_of(const PluginRegistrationJoiner::Step& step) { return step ? "(no error)" : step.error().text(); }

// The joiner took the chunk and waits for more.
bool waits(const PluginRegistrationJoiner::Step& step) { return step.has_value() && !step->has_value(); }

// A step has three outcomes: an error, success without a registration (keep waiting), or success
// with one. Each block uses its own joiner, since chunks pile up inside it.
TEST(RegistrationJoiner, ValidatesOnlyOnceTheSnapshotCoversTheDescriptors) {
  const auto registration = validate(two_of_each()).value();
  {
    PluginRegistrationJoiner joiner;
    // A lone session.setup used to meet "entries == descriptors" at 0 = 0; it must wait.
    EXPECT_TRUE(waits(joiner.add_session_setup(setup_chunk(0, 2))));
    EXPECT_TRUE(waits(joiner.add_session_setup(setup_chunk(2, 2))));
    EXPECT_TRUE(waits(joiner.add_parameter_manifest(manifest_chunk(0, 4))));
    // Three entries for four descriptors: the joiner waits for the missing one instead of treating
    // the gap as an error, as validate does with a complete set.
    EXPECT_TRUE(waits(joiner.add_state_snapshot(snapshot_chunk(0, 3))));
    const auto done = joiner.add_state_snapshot(snapshot_chunk(3, 1));
    // The outer result has to be tested before the optional inside it, and both before the double
    // dereference below.
    ASSERT_TRUE(done.has_value() && done->has_value());
    EXPECT_EQ(**done, registration);
    // Once the registration has been handed out, the joiner refuses further chunks, even an exact
    // repeat of the last one.
    EXPECT_FALSE(joiner.add_state_snapshot(snapshot_chunk(3, 1)).has_value());
  }
  {
    // Here the snapshot comes first and is empty, which shows that the kinds may arrive in any
    // order and that zero entries do not complete anything.
    PluginRegistrationJoiner joiner;
    EXPECT_TRUE(waits(joiner.add_state_snapshot(state_snapshot_new({1, 5}, kSession, 0, {}).value())));
    EXPECT_TRUE(waits(joiner.add_session_setup(setup_chunk(0, 4))));
    EXPECT_TRUE(waits(joiner.add_parameter_manifest(manifest_chunk(0, 2))));
    // Three entries for two descriptors: an overshooting peer is refused, not waited for.
    EXPECT_EQ(error_of(joiner.add_state_snapshot(snapshot_chunk(0, 3))), kWrong);
  }
  {
    // A second session.setup chunk settles whether the chunks repeat one source, plugin and
    // instance; the joiner refuses at once instead of keeping chunks that can never join.
    PluginRegistrationJoiner joiner;
    EXPECT_TRUE(waits(joiner.add_session_setup(setup_chunk(0, 2))));
    auto renamed = setup_with({1, 5}, kSession, 1, {{1, 1, kInstance}}, {{1, 3, identity(0x40, 2)}},
                              {instance_entry(kInstance, "Renamed")});
    EXPECT_EQ(error_of(joiner.add_session_setup(std::move(renamed))), kMismatch);
    // A lone chunk without a source is accepted for the moment; the second chunk brings the
    // refusal, with the same text that validate gives for such a first chunk.
    PluginRegistrationJoiner sourceless;
    auto table = session_handle_table_new({1, 5}, kSession, 1, {}, {}, {}).value();
    EXPECT_TRUE(waits(sourceless.add_session_setup(session_manifest_validate(std::move(table), {}, {}, {}).value())));
    EXPECT_EQ(error_of(sourceless.add_session_setup(setup_chunk(0, 2))), kWrong);
    // The same delay applies to two instances in the first chunk: it waits, then fails as soon as
    // another setup chunk has to be joined to it.
    PluginRegistrationJoiner two_instances;
    EXPECT_TRUE(waits(two_instances
                     .add_session_setup(setup_with({1, 5}, kSession, 1, {{1, 1, kInstance}, {1, 2, identity(0x14)}},
                                                   {{1, 1, identity(0x40, 0)}},
                                                   {instance_entry(), instance_entry(identity(0x14), "Other")}))));
    EXPECT_EQ(error_of(two_instances.add_session_setup(setup_chunk(1, 1))), kMismatch);
  }
  {
    // Each chunk is below the limit of 65536, but 40000 + 30000 = 70000 is not. The refusal comes
    // on the second chunk, with no setup or snapshot present, so an endless stream of descriptors
    // is not stored while waiting.
    PluginRegistrationJoiner joiner;
    EXPECT_TRUE(waits(joiner.add_parameter_manifest(manifest_chunk(0, 40000))));
    EXPECT_EQ(error_of(joiner.add_parameter_manifest(manifest_chunk(40000, 30000))),
              "invalid plugin bridge contract: parameter manifest contains 70000 descriptors; maximum is 65536");
  }
  {
    // Setup chunks are bounded in the same way, and the text equals the one that validate gives
    // for the oversized table above.
    PluginRegistrationJoiner joiner;
    EXPECT_TRUE(waits(joiner.add_session_setup(setup_chunk(0, 40000))));
    EXPECT_EQ(error_of(joiner.add_session_setup(setup_chunk(40000, 30000))),
              "invalid plugin bridge contract: handle table Parameters contains 70000 entries; maximum is 65536");
  }
}

}  // namespace
}  // namespace brindlex::plugin_bridge
