/*
 * Checks the registrations that the plugin bridge makes, both for the plugin itself and for a
 * hosted plugin assembled from entries. The first test follows one registration through handles,
 * descriptors and snapshot, then builds a second from other inputs to show which parts stay fixed.
 * The refusal test runs broken builders and compares exact error texts, which also pins the order
 * of some checks. The remaining tests compare descriptors, fixed identities and error wording with
 * literal values.
 */
#include "brindlex/base/error.hpp"
#include "brindlex/plugin_bridge/registration.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <vector>

#include "registration_support.hpp"

namespace brindlex::plugin_bridge {
namespace {

using namespace testing;

TEST(PluginBridgeContract, BuildsThePluginsOwnRegistration) {
  const auto registration = build_plugin_bridge_registration(kSession, kInstance, "Brindlex 1", 0.25).value();
  const auto& session = registration.session();
  const auto& table = session.table();
  EXPECT_EQ(table.protocol_version(), (ProtocolVersion{1, 5}));
  EXPECT_EQ(table.epoch(), 1U);
  EXPECT_EQ(table.session_id(), kSession);
  ASSERT_EQ(session.source_manifest().size(), 1U);
  EXPECT_EQ(session.source_manifest().front().name(), "Brindlex DAW");
  EXPECT_EQ(session.source_manifest().front().source_id().text(), "61000000-0000-4000-8000-000000000001");
  ASSERT_EQ(session.plugin_manifest().size(), 1U);
  EXPECT_EQ(session.plugin_manifest().front().name(), "Brindlex Gain");
  EXPECT_EQ(session.plugin_manifest().front().plugin_id().text(), "62000000-0000-4000-8000-000000000001");
  ASSERT_EQ(session.instance_manifest().size(), 1U);
  EXPECT_EQ(session.instance_manifest().front().name(), "Brindlex 1");
  EXPECT_EQ(registration_instance_id(registration), kInstance);
  EXPECT_EQ(table.sources(), (std::vector<SourceHandleAssignment>{{1, *plugin_bridge_source_id()}}));
  EXPECT_EQ(table.instances(), (std::vector<InstanceHandleAssignment>{{1, 1, kInstance}}));
  // The two parameters are numbered 1 and 2 in manifest order, so a change of that order would
  // renumber them.
  EXPECT_EQ(table.parameters(), (std::vector<ParameterHandleAssignment>{{1, 1, *connection_parameter_id()},
                                                                        {1, 2, *gain_parameter_id()}}));
  const auto& parameters = registration.manifest().parameters();
  ASSERT_EQ(parameters.size(), 2U);
  EXPECT_EQ(parameters[0].fields().name, "Plugin Connection");
  EXPECT_EQ(parameters[1].fields().name, "Gain");
  // Ten elevenths is where 0 lies in the range from -60 to 6 that the gain descriptor carries: (0
  // + 60) / 66. The comparison is exact, so the builder must arrive at the same double.
  EXPECT_EQ(parameters[1].fields().normalized_default, 10.0 / 11.0);
  EXPECT_EQ(std::get<std::string>(parameters[0].fields().native_id), "brindlex.connection");
  EXPECT_EQ(registration.snapshot().state_revision(), 0U);
  // The gain passed to the builder ends up in the snapshot, while the descriptor keeps its own
  // default; the connection parameter reports 1.0.
  EXPECT_EQ(registration.snapshot().parameters(),
            (std::vector<SnapshotParameter>{{kInstance, *connection_parameter_id(), 1.0, 0, 0},
                                            {kInstance, *gain_parameter_id(), 0.25, 0, 0}}));

  // Nothing random or time-based may enter a registration: the same four arguments have to give an
  // equal object.
  EXPECT_EQ(build_plugin_bridge_registration(kSession, kInstance, "Brindlex 1", 0.25).value(), registration);
  const auto other = build_plugin_bridge_registration(identity(0x20), identity(0x21), "Brindlex 2", 0.5).value();
  EXPECT_EQ(other.manifest().parameters()[1].fields().name, "Gain");
  EXPECT_EQ(other.session().plugin_manifest(), session.plugin_manifest());
  EXPECT_EQ(other.session().source_manifest(), session.source_manifest());
  EXPECT_EQ(other.session().table().sources(), table.sources());
  EXPECT_EQ(other.session().table().epoch(), table.epoch());
  ASSERT_EQ(other.manifest().parameters().size(), parameters.size());
  for (std::size_t index = 0; index < parameters.size(); ++index) {
    // Works on a copy, because the instance id is the one field that may differ. Once it is set
    // back to kInstance, a single comparison covers the remaining fields.
    auto fields = other.manifest().parameters()[index].fields();
    EXPECT_EQ(fields.instance_id, identity(0x21));
    fields.instance_id = kInstance;
    EXPECT_EQ(fields, parameters[index].fields()) << index;
    EXPECT_EQ(other.session().table().parameters()[index].handle, table.parameters()[index].handle);
    EXPECT_EQ(other.snapshot().parameters()[index].parameter_id, registration.snapshot().parameters()[index].parameter_id);
  }

  // With one step the connection takes 0 and 1 but not 0.5; the gain is continuous and takes a
  // value such as 0.123.
  EXPECT_TRUE(parameter_descriptor_accepts_value(parameters[0], 0.0));
  EXPECT_TRUE(parameter_descriptor_accepts_value(parameters[0], 1.0));
  EXPECT_FALSE(parameter_descriptor_accepts_value(parameters[0], 0.5));
  EXPECT_TRUE(parameter_descriptor_accepts_value(parameters[1], 0.123));
}

TEST(PluginBridgeContract, RefusesWhatTheDaemonWouldRefuse) {
  // Built ahead of the table so that the descriptor is known to be valid by itself: the refusal
  // further down then comes from the registration, which takes no action parameter.
  const auto action = parameter_descriptor_validate(ParameterDescriptorFields{
                          kInstance, identity(0x41), NativeParameterId{std::uint32_t{1}}, "Trigger", std::nullopt, {},
                          std::nullopt, 0.0, ActionKind{}, ParameterFlags{false, true, false, false}, std::nullopt,
                          false, ControlHint{}, {}})
                          .value();
  struct Case {
    const char* name;
    std::function<base::Result<PluginBridgeRegistration, PluginBridgeError>()> build;
    std::string error;
  };
  // Two rows settle the order of checks by breaking two rules at once. A blank name with a NaN
  // gain reports the name, and a blank name with no entries reports the topology, so the missing
  // entries are noticed before the name.
  const std::vector<Case> cases = {
      {"blank instance name", [] { return build_plugin_bridge_registration(kSession, kInstance, "  ", 0.5); },
       "invalid plugin bridge contract: instance name cannot be blank"},
      {"NaN gain", [] { return build_plugin_bridge_registration(kSession, kInstance, "B", std::nan("")); },
       "invalid plugin bridge contract: normalized value must be finite"},
      {"blank instance name before a NaN gain",
       [] { return build_plugin_bridge_registration(kSession, kInstance, "", std::nan("")); },
       "invalid plugin bridge contract: instance name cannot be blank"},
      {"gain above 1", [] { return build_plugin_bridge_registration(kSession, kInstance, "B", 1.5); },
       "invalid plugin bridge contract: normalized value 1.5 is outside [0.0, 1.0]"},
      {"no entries first", [] { return assemble_plugin_registration(hosted_topology(" "), {}); },
       "plugin bridge registration has the wrong bounded topology"},
      {"duplicate parameter", [] {
         // The copied entry has the same instance and parameter id as the first, and the message
         // names that pair. The standard allows push_back of an element of the same vector even
         // when the storage grows.
         auto entries = hosted_entries(2);
         entries.push_back(entries.front());
         return assemble_plugin_registration(hosted_topology("H"), std::move(entries));
       }, "invalid plugin bridge contract: parameter manifest duplicates " + kInstance.text() + ":" +
              identity(0x40, 0).text()},
      {"one parameter id under two instances", [] {
         // Either descriptor is valid alone, but a registration covers a single instance, and
         // identity(0x14) is not the one in the topology.
         std::vector<RegistrationEntry> entries;
         entries.emplace_back(stepped_descriptor(kInstance, identity(0x40), "a"), 0.5);
         entries.emplace_back(stepped_descriptor(identity(0x14), identity(0x40), "b"), 0.5);
         return assemble_plugin_registration(hosted_topology("H"), std::move(entries));
       }, "plugin bridge registration has the wrong bounded topology"},
      {"descriptor of another instance", [] {
         std::vector<RegistrationEntry> entries;
         entries.emplace_back(stepped_descriptor(identity(0x14), identity(0x40), "a"), 0.5);
         return assemble_plugin_registration(hosted_topology("H"), std::move(entries));
       }, "plugin bridge registration has the wrong bounded topology"},
      {"action parameter", [&] {
         // The value equals the descriptor's default of 0.0, so the kind of the parameter is what
         // gets refused.
         std::vector<RegistrationEntry> entries;
         entries.emplace_back(action, 0.0);
         return assemble_plugin_registration(hosted_topology("H"), std::move(entries));
       }, "plugin bridge registration has the wrong bounded topology"},
      {"value off the grid", [] {
         // Steps of 0.25 leave no place for 0.3. The value lies within [0, 1], so the failure
         // shows up as a contract mismatch, not as a range error.
         auto entries = hosted_entries(1);
         entries.front().second = 0.3;
         return assemble_plugin_registration(hosted_topology("H"), std::move(entries));
       }, "plugin bridge registration does not match the published contract"},
  };
  for (const auto& c : cases) {
    const auto result = c.build();
    // error() may be called only on a failed result, so an accepted case ends the test here; a
    // wrong text lets the other cases run.
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_EQ(result.error().text(), c.error) << c.name;
  }
}

TEST(PluginBridgeContract, PublishesBothParametersFieldByField) {
  const Identity connection_id = *connection_parameter_id();
  const Identity gain_id = *gain_parameter_id();
  // Compares the whole field set at once. The list ends before the native range, which therefore
  // takes its default, whereas the gain below supplies one.
  EXPECT_EQ(connection_parameter_descriptor(kInstance, connection_id).value().fields(),
            (ParameterDescriptorFields{kInstance, connection_id, NativeParameterId{std::string("brindlex.connection")},
                                       "Plugin Connection", "Connected", {"Bridge"}, "brindlex.connection.available",
                                       1.0, SteppedKind{1}, ParameterFlags{true, false, false, false}, std::nullopt,
                                       false, ControlHint{ControlHint::Kind::toggle, {}},
                                       {"connection", "availability"}}));
  EXPECT_EQ(gain_parameter_descriptor(kInstance, gain_id).value().fields(),
            (ParameterDescriptorFields{kInstance, gain_id, NativeParameterId{std::string("gain")}, "Gain", "Gain",
                                       {"Output"}, "audio.output.gain", 10.0 / 11.0, ContinuousKind{},
                                       ParameterFlags{true, true, true, false}, "dB", false,
                                       ControlHint{ControlHint::Kind::rotary, {}}, {"gain", "output"},
                                       NativeValueRange{-60.0, 6.0}}));
  EXPECT_EQ(connection_id.text(), "64000000-0000-4000-8000-000000000001");
  EXPECT_EQ(plugin_bridge_source_id()->text(), "61000000-0000-4000-8000-000000000001");
}

TEST(PluginBridgeContract, ErrorTextsAndFixedIdentities) {
  // The free function and the text() method follow the same wording. The arguments are message
  // type, actual size and allowed size, in that order; with the sizes swapped the text would
  // report 2048 bytes against a maximum of 2100.
  EXPECT_EQ(plugin_bridge_error_display(PluginBridgeError::too_large(MessageType::ParameterManifest, 2100, 2048)),
            "parameter.manifest payload is 2100 bytes; negotiated logical maximum is 2048");
  EXPECT_EQ(PluginBridgeError::too_large(MessageType::SessionSetup, 3000, 2048).text(),
            "session.setup payload is 3000 bytes; negotiated logical maximum is 2048");
  EXPECT_EQ(PluginBridgeError::invalid("x").text(), "invalid plugin bridge contract: x");
  EXPECT_EQ(plugin_bridge_plugin_id()->text(), "62000000-0000-4000-8000-000000000001");
  EXPECT_EQ(gain_parameter_id()->text(), "64000000-0000-4000-8000-000000000002");
  const auto gain = gain_parameter_descriptor(kInstance, *gain_parameter_id()).value();
  EXPECT_EQ(gain.fields().unit, std::optional<std::string>("dB"));
  EXPECT_EQ(gain.fields().control_hint.kind, ControlHint::Kind::rotary);
  const auto connection = connection_parameter_descriptor(kInstance, *connection_parameter_id()).value();
  EXPECT_EQ(connection.fields().flags, (ParameterFlags{true, false, false, false}));
  EXPECT_EQ(connection.fields().semantic_tags, (std::vector<std::string>{"connection", "availability"}));
}

}  // namespace
}  // namespace brindlex::plugin_bridge
