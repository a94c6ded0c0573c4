/*
 * Checks the complete registration of the fake source, the capabilities it advertises and the
 * authority fingerprints. The first test builds a registration from the authority seed, sends its
 * parts through the protocol's encoders and decoders, then inspects handles, names and baseline
 * values. The second follows the payload bound from the caller into the profile and the errors.
 * Numbers such as rates and versions are written out, so changing an advertised limit means
 * changing it here as well.
 */
#include "brindlex/fake_source/registration.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "brindlex/protocol/session.hpp"

namespace brindlex::fake_source {
namespace {

// Parsed once during static initialization and shared by the tests, which only read it.
const protocol::Identity kSession = protocol::protocol_parse_identity("11111111-2222-4333-8444-555555555555").value();

TEST(FakeSourceRegistration, TheRegistrationRoundTripsThroughTheProtocol) {
  const auto registration = fake_source_new(kAuthorityFakeSeed, kSession, kPayloadBound);
  ASSERT_TRUE(registration.has_value()) << registration.error().text();
  const auto& setup = registration->session_setup;
  // Encoding and decoding must give back an equal object, so a field that equality compares cannot
  // get lost on the way. The manifest and the snapshot go through the same check below.
  EXPECT_EQ(protocol::protocol_decode_session_setup(protocol::protocol_encode_session_setup(setup)).value(), setup);
  const auto& manifest = registration->parameter_manifest;
  EXPECT_EQ(protocol::protocol_decode_parameter_manifest(protocol::protocol_encode_parameter_manifest(manifest)).value(),
            manifest);
  const auto& snapshot = registration->baseline_snapshot;
  EXPECT_EQ(protocol::protocol_decode_state_snapshot(protocol::protocol_encode_state_snapshot(snapshot)).value(),
            snapshot);

  const auto& table = setup.table();
  EXPECT_EQ(table.epoch(), 1U);
  EXPECT_EQ(table.session_id(), kSession);
  ASSERT_EQ(table.sources().size(), 1U);
  EXPECT_EQ(table.sources()[0].handle, 1U);
  EXPECT_EQ(table.sources()[0].source_id.text(), kFakeSourceIdText);
  ASSERT_EQ(table.instances().size(), 1U);
  // The ID is taken from the table itself, so this line tests just the two handles; the next one
  // tests the ID.
  EXPECT_EQ(table.instances()[0], (protocol::InstanceHandleAssignment{1, 1, table.instances()[0].instance_id}));
  EXPECT_EQ(table.instances()[0].instance_id.text(), kFakeInstanceIdText);
  ASSERT_EQ(table.parameters().size(), 8U);
  // Handles count from 1 while the list counts from 0, so handle 3 is at index 2 and belongs to
  // the parameter whose ID ends in 3.
  for (std::uint32_t handle = 1; handle <= 8; ++handle) {
    const auto& assignment = table.parameters()[handle - 1];
    EXPECT_EQ(assignment.instance_handle, 1U);
    EXPECT_EQ(assignment.handle, handle);
    EXPECT_EQ(assignment.parameter_id.text(), "54000000-0000-4000-8000-00000000000" + std::to_string(handle));
  }
  EXPECT_EQ(setup.source_manifest().at(0).name(), kFakeSourceName);
  EXPECT_EQ(setup.plugin_manifest().at(0).name(), kFakePluginName);
  EXPECT_EQ(setup.instance_manifest().at(0).name(), kFakeInstanceName);
  EXPECT_EQ(setup.instance_manifest().at(0).plugin_id().text(), kFakePluginIdText);
  // Written as a literal and not as kNewestProtocolVersion, so raising that constant makes this
  // fail and has to be a deliberate change.
  EXPECT_EQ(manifest.protocol_version(), (protocol::ProtocolVersion{1, 5}));
  EXPECT_EQ(manifest.parameters().size(), 8U);

  EXPECT_EQ(snapshot.state_revision(), 0U);
  ASSERT_EQ(snapshot.parameters().size(), 8U);
  // Snapshot entries are in table order: index 2 is the waveform and index 0 the filter cutoff.
  EXPECT_EQ(snapshot.parameters()[2].normalized_value, 0.5);  // Waveform "Saw" for seed 424242
  EXPECT_EQ(snapshot.parameters()[0].normalized_value, 49946 / 65535.0);
}

TEST(FakeSourceRegistration, CapabilitiesFollowThePayloadBound) {
  struct Case {
    std::uint32_t bound;
    std::uint32_t payload_bytes;
  };
  // One bound at the limit, one above it that is cut down to 2048, and one below it that is kept
  // as given.
  for (const Case& c : {Case{2048, 2048}, Case{8192, 2048}, Case{1000, 1000}}) {
    const auto profile = fake_source_capabilities(c.bound);
    ASSERT_TRUE(profile.has_value()) << profile.error().text();
    EXPECT_EQ(profile->control().payload_bytes, c.payload_bytes) << c.bound;
  }
  // Zero is not raised to a default. The message carries both the model prefix and the label of
  // the part that failed.
  const auto zero = fake_source_capabilities(0);
  ASSERT_FALSE(zero.has_value());
  EXPECT_EQ(zero.error().text(),
            "invalid fake-synth model: control traffic capabilities: control payload bytes must be non-zero");

  using protocol::CapabilityFeature;
  const auto profile = fake_source_capabilities(kPayloadBound).value();
  EXPECT_EQ(profile.protocol_version(), (protocol::ProtocolVersion{1, 5}));
  EXPECT_EQ(profile.role(), 2);
  EXPECT_TRUE(profile.required_features().empty());
  // The vectors are compared in order, so rearranging the advertised features fails even when the
  // set is the same.
  EXPECT_EQ(profile.optional_features(),
            (std::vector{CapabilityFeature::SourceFormattedDisplayText, CapabilityFeature::SessionBoundHandles,
                         CapabilityFeature::IntermediateParameterUpdates, CapabilityFeature::LatestOnlyTelemetry,
                         CapabilityFeature::StaggeredIntermediateUpdates}));
  EXPECT_EQ(profile.control().bytes_per_second, 32768U);
  EXPECT_EQ(profile.control().messages_per_second, 120U);
  EXPECT_EQ(profile.parameter_updates().per_parameter_rate(), 30U);
  EXPECT_EQ(profile.parameter_updates().aggregate_rate(), 120U);
  EXPECT_EQ(profile.parameter_updates().changes_per_message(), 32U);
  EXPECT_EQ(profile.parameter_updates().visualization_quantizations(), (std::vector<std::uint8_t>{1, 2, 3}));
  EXPECT_EQ(profile.telemetry().mode, 1);
  EXPECT_EQ(profile.telemetry().updates_per_second, 20U);
  EXPECT_EQ(profile.telemetry().channels, 2U);
  EXPECT_EQ(profile.audio().setup, 0);
  EXPECT_EQ(profile.flags(), (protocol::CapabilityFlags{true, true, true, true}));
  // The bound also fails the whole registration.
  EXPECT_FALSE(fake_source_new(kAuthorityFakeSeed, kSession, 0).has_value());
}

// The same identity and suffix must give the same fingerprint on repeated calls, and a different
// suffix, including an empty one, must give another.
TEST(FakeSourceRegistration, AuthorityFingerprintsAreStableAndDistinct) {
  const auto plugin = protocol::protocol_parse_identity(kFakePluginIdText).value();
  const auto first = authority_plugin_fingerprint(plugin, kFakePluginFingerprintSuffix).value();
  EXPECT_EQ(authority_plugin_fingerprint(plugin, kFakePluginFingerprintSuffix).value(), first);
  EXPECT_NE(authority_plugin_fingerprint(plugin, kRegisteredPluginFingerprintSuffix).value(), first);
  EXPECT_NE(authority_plugin_fingerprint(plugin, "").value(), first);  // the identity bytes alone suffice
  // Version 5 UUIDs are derived from a namespace and a name by hashing, which is why no random
  // part can make two calls differ.
  EXPECT_EQ(first.uuid().version(), 5);
  const auto model_fingerprint =
      protocol::plugin_fingerprint_new(kFakeFingerprintNamespace, kFakeFingerprintNativeIdentity).value();
  EXPECT_NE(first, model_fingerprint);
  // The model's store records the plugin under the fingerprint made from the fake namespace and
  // native identity, not under the authority fingerprint tested above.
  EXPECT_EQ(build_fake_synth_model(0).value().store.identity().plugins.at(plugin).fingerprint, model_fingerprint);
}

}  // namespace
}  // namespace brindlex::fake_source
