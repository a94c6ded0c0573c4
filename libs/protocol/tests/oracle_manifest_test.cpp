// libprotobuf's generated classes read our manifests, session setups and capabilities, and we read theirs.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "brindlex/protocol/capabilities.hpp"
#include "brindlex/protocol/manifest.hpp"
#include "brindlex/protocol/session.hpp"
#include "live_topology.pb.h"
#include "test_support.hpp"

namespace brindlex::protocol {
namespace {

namespace v1 = brindlex::protocol::v1;
using testing::numbered;

std::vector<std::uint8_t> as_bytes(const std::string& text) { return {text.begin(), text.end()}; }

TEST(ManifestOracle, ManifestAgreesBothWays) {
  auto enumerated = testing::continuous_fields(numbered(1), numbered(2));
  enumerated.native_id = std::string("mode");
  enumerated.short_name = "Md";
  enumerated.module_path = {"Osc"};
  enumerated.value_kind = EnumeratedKind{{parameter_choice_new(0.0, "Saw").value(), parameter_choice_new(0.5, "Sq").value(),
                                          parameter_choice_new(1.0, "Tri").value()}};
  enumerated.normalized_default = 0.5;
  enumerated.display_text = true;
  enumerated.control_hint = *control_hint_parse("selector");
  enumerated.semantic_tags = {"shape"};
  auto stepped = testing::continuous_fields(numbered(1), numbered(3));
  stepped.value_kind = SteppedKind{12};
  stepped.normalized_default = 0.25;
  stepped.unit = "st";
  stepped.native_range = NativeValueRange{-24.0, 0.0};  // a maximum of 0 is left out and reads back as 0
  const auto manifest = parameter_manifest_new({1, 5}, {parameter_descriptor_validate(stepped).value(),
                                                        parameter_descriptor_validate(enumerated).value()})
                            .value();
  const auto ours = protocol_encode_parameter_manifest(manifest);

  v1::ParameterManifest theirs;
  ASSERT_TRUE(theirs.ParseFromArray(ours.data(), static_cast<int>(ours.size())));
  ASSERT_EQ(theirs.parameters_size(), 2);
  const auto& first = theirs.parameters(0);
  EXPECT_EQ(first.native_id().text(), "mode");
  EXPECT_EQ(first.short_name(), "Md");
  EXPECT_FALSE(first.has_unit());
  EXPECT_EQ(first.value_kind().kind(), 3U);
  ASSERT_EQ(first.value_kind().choices_size(), 3);
  EXPECT_EQ(first.value_kind().choices(0).normalized_value(), 0.0);
  EXPECT_EQ(first.value_kind().choices(2).label(), "Tri");
  EXPECT_EQ(first.display_text(), 1U);
  EXPECT_EQ(first.control_hint(), "selector");
  EXPECT_FALSE(first.has_native_range());
  const auto& second = theirs.parameters(1);
  EXPECT_EQ(second.native_id().u32(), 7U);
  EXPECT_EQ(second.value_kind().step_count(), 12U);
  EXPECT_EQ(second.unit(), "st");
  EXPECT_TRUE(second.flags().automatable());
  ASSERT_TRUE(second.has_native_range());
  EXPECT_EQ(second.native_range().minimum(), -24.0);
  EXPECT_EQ(second.native_range().maximum(), 0.0);
  EXPECT_EQ(as_bytes(theirs.SerializeAsString()), ours);

  theirs.mutable_parameters(1)->set_name("Renamed");
  const auto decoded = protocol_decode_parameter_manifest(as_bytes(theirs.SerializeAsString())).value();
  EXPECT_EQ(decoded.parameters()[1].fields().name, "Renamed");
  EXPECT_EQ(decoded.parameters()[0], manifest.parameters()[0]);
  EXPECT_EQ(decoded.parameters()[1].fields().native_range, (NativeValueRange{-24.0, 0.0}));
  EXPECT_FALSE(decoded.parameters()[0].fields().native_range.has_value());
}

TEST(ManifestOracle, SessionSetupAndCapabilitiesReadAsWritten) {
  const auto source = numbered(1);
  const auto instance = numbered(2);
  const auto plugin = numbered(3);
  const auto table = session_handle_table_new({1, 5}, testing::kSession, 1, {{1, source}}, {{1, 1, instance}},
                                              {{1, 1, numbered(4)}, {1, 2, numbered(5)}})
                         .value();
  const auto setup = session_manifest_validate(table, {*source_manifest_entry_new(source, "Plugin")},
                                               {*plugin_manifest_entry_new(plugin, "Synth")},
                                               {*plugin_instance_manifest_entry_new(instance, source, plugin, "Synth 1")})
                         .value();
  const auto ours = protocol_encode_session_setup(setup);
  v1::SessionHandleTable theirs;
  ASSERT_TRUE(theirs.ParseFromArray(ours.data(), static_cast<int>(ours.size())));
  EXPECT_EQ(theirs.epoch(), 1U);
  ASSERT_EQ(theirs.parameters_size(), 2);
  EXPECT_EQ(theirs.parameters(1).handle(), 2U);
  EXPECT_EQ(theirs.instance_manifest(0).name(), "Synth 1");
  EXPECT_EQ(as_bytes(theirs.SerializeAsString()), ours);
  EXPECT_EQ(protocol_decode_session_setup(as_bytes(theirs.SerializeAsString())).value(), setup);

  const auto profile =
      capability_profile_new({1, 4}, 2, {CapabilityFeature::SessionBoundHandles}, {}, *control_capabilities_new(1, 2, 3),
                             *parameter_update_capabilities_new(0, 0, 9, {2}), {}, {}, {false, true, false, true})
          .value();
  const auto capabilities = protocol_encode_capabilities(profile);
  v1::Capabilities their_capabilities;
  ASSERT_TRUE(their_capabilities.ParseFromArray(capabilities.data(), static_cast<int>(capabilities.size())));
  EXPECT_EQ(their_capabilities.required_features(0), 2U);
  EXPECT_TRUE(their_capabilities.has_telemetry());
  EXPECT_EQ(their_capabilities.parameter_updates().changes_per_message(), 9U);
  EXPECT_TRUE(their_capabilities.flags().fourth());
  EXPECT_EQ(as_bytes(their_capabilities.SerializeAsString()), capabilities);
}

}  // namespace
}  // namespace brindlex::protocol
