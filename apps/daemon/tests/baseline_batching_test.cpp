// Cutting the fake synth's topology into payloads under a bound: every chunk within it, nothing
// dropped or reordered, each chunk a complete message, and a unit too large for any chunk refused.

#include "brindlex/daemon/live_topology/baseline_batching.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace brindlex::daemon {
namespace {

using protocol::MessageType;

SessionBaseline fake_synth_baseline() {
  const auto state = build_authority_state().value();
  const auto session = protocol::protocol_parse_identity("7c000000-0000-4000-8000-00000000000c").value();
  return source_build_session_baseline(state, session, kRequiredPayloadLimit).value();
}

TEST(BaselineBatching, AWholeMessageWithinTheBoundIsOnePayloadUnchanged) {
  const auto baseline = fake_synth_baseline();
  const auto snapshot = batch_state_snapshot(baseline.state_snapshot, 2048).value();
  ASSERT_EQ(snapshot.size(), 1U);
  EXPECT_EQ(snapshot[0], protocol::protocol_encode_state_snapshot(baseline.state_snapshot));
  const auto setup = batch_session_setup(baseline, 2048).value();
  ASSERT_EQ(setup.size(), 1U);
  EXPECT_EQ(setup[0], protocol::protocol_encode_session_setup(baseline.session_setup));
}

TEST(BaselineBatching, TightBoundsGiveCompleteChunksThatKeepEveryUnitInOrder) {
  const auto baseline = fake_synth_baseline();
  // A session setup chunk repeats its instance's source, plugin and manifest entries, so its
  // smallest chunk is larger than a snapshot's.
  const std::size_t whole_snapshot = protocol::protocol_encode_state_snapshot(baseline.state_snapshot).size();
  const std::size_t whole_setup = protocol::protocol_encode_session_setup(baseline.session_setup).size();
  for (const double share : {0.3, 0.5, 0.8}) {
    const auto snapshot_bound = static_cast<std::uint32_t>(static_cast<double>(whole_snapshot) * share);
    const auto setup_bound = std::max<std::uint32_t>(320, static_cast<std::uint32_t>(static_cast<double>(whole_setup) * share));
    SCOPED_TRACE(share);
    const std::uint32_t bound = snapshot_bound;
    auto snapshots = batch_state_snapshot(baseline.state_snapshot, bound);
    ASSERT_TRUE(snapshots.has_value()) << snapshots.error().text();
    EXPECT_GT(snapshots->size(), 1U);
    std::vector<protocol::SnapshotParameter> entries;
    for (const auto& payload : *snapshots) {
      EXPECT_LE(payload.size(), bound);
      const auto chunk = protocol::protocol_decode_state_snapshot(payload).value();
      EXPECT_FALSE(chunk.parameters().empty());
      EXPECT_EQ(chunk.state_revision(), baseline.state_snapshot.state_revision());
      entries.insert(entries.end(), chunk.parameters().begin(), chunk.parameters().end());
    }
    EXPECT_EQ(entries, baseline.state_snapshot.parameters());

    auto setups = batch_session_setup(baseline, setup_bound);
    ASSERT_TRUE(setups.has_value()) << setups.error().text();
    EXPECT_GT(setups->size(), 1U);
    std::vector<protocol::ParameterHandleAssignment> assignments;
    for (const auto& payload : *setups) {
      EXPECT_LE(payload.size(), setup_bound);
      const auto chunk = protocol::protocol_decode_session_setup(payload).value();
      EXPECT_FALSE(chunk.table().instances().empty()) << "each chunk names the instances of its parameters";
      EXPECT_EQ(chunk.table().epoch(), baseline.session_setup.table().epoch());
      assignments.insert(assignments.end(), chunk.table().parameters().begin(), chunk.table().parameters().end());
    }
    EXPECT_EQ(assignments, baseline.session_setup.table().parameters());
  }
  auto manifests = batch_parameter_manifest(baseline.parameter_manifest, 1200);
  ASSERT_TRUE(manifests.has_value()) << manifests.error().text();
  std::vector<protocol::ParameterDescriptor> descriptors;
  for (const auto& payload : *manifests) {
    EXPECT_LE(payload.size(), 1200U);
    const auto chunk = protocol::protocol_decode_parameter_manifest(payload).value();
    descriptors.insert(descriptors.end(), chunk.parameters().begin(), chunk.parameters().end());
  }
  EXPECT_EQ(descriptors, baseline.parameter_manifest.parameters());
}

TEST(BaselineBatching, AUnitThatFitsNoChunkIsRefusedWithItsSize) {
  const auto baseline = fake_synth_baseline();
  const auto snapshot = batch_state_snapshot(baseline.state_snapshot, 20);
  ASSERT_FALSE(snapshot.has_value());
  EXPECT_EQ(snapshot.error().kind, LiveTopologyError::Kind::payload_too_large);
  EXPECT_EQ(snapshot.error().received, MessageType::StateSnapshot);
  EXPECT_EQ(snapshot.error().maximum, 20U);
  EXPECT_GT(snapshot.error().bytes, 20U);
  EXPECT_EQ(snapshot.error().text().rfind("state.snapshot payload is ", 0), 0U) << snapshot.error().text();
  const auto manifest = batch_parameter_manifest(baseline.parameter_manifest, 100);
  ASSERT_FALSE(manifest.has_value());
  EXPECT_EQ(manifest.error().received, MessageType::ParameterManifest);
  const auto setup = batch_session_setup(baseline, 50);
  ASSERT_FALSE(setup.has_value());
  EXPECT_EQ(setup.error().received, MessageType::SessionSetup);
}

TEST(TopologyFrames, AreTheThreeBatchesInOrderWithConsecutiveSequencesForThisSessionOnly) {
  auto session = LiveTopologySession::make(8192).value();
  const auto state = build_authority_state().value();
  const auto baseline = source_build_session_baseline(state, session.session_id(), kRequiredPayloadLimit).value();
  const auto transport = protocol::negotiated_transport_new({1, 5}, protocol::WireCodec::Protobuf,
                                                            protocol::Compression::None,
                                                            protocol::check_transport_limits(8192, 8192).value())
                             .value();
  const auto frames = encode_topology_frames(session, baseline, transport).value();
  ASSERT_EQ(frames.size(), 3U) << "the fake synth's topology fits one payload of each kind";
  const MessageType order[] = {MessageType::SessionSetup, MessageType::ParameterManifest, MessageType::StateSnapshot};
  for (std::size_t index = 0; index < frames.size(); ++index) {
    EXPECT_EQ(frames[index].message_type, order[index]);
    const auto envelope = protocol::protocol_decode_frame(frames[index].bytes, transport).value();
    EXPECT_EQ(envelope.sequence, index + 1);
    EXPECT_EQ(envelope.origin, (protocol::MessageOrigin{envelope.source_id, envelope.message_id}));
  }

  auto other = LiveTopologySession::make(8192).value();
  const auto foreign = encode_topology_frames(other, baseline, transport);
  ASSERT_FALSE(foreign.has_value());
  EXPECT_EQ(foreign.error().text(), "fake-source baseline failed: topology belongs to another session");
  EXPECT_EQ(other.next_sequence(), 1U) << "nothing was framed";
}

}  // namespace
}  // namespace brindlex::daemon
