/*
 * Builds the frames that bring a client up to date and checks that such frames go out in the right
 * order. The order is session setups, manifests, capabilities, the resume plan, and then either
 * snapshots or retained deltas. The encoder reports how many state frames it made, which is the
 * count the barrier needs when it is configured. The barrier then has to see each message type
 * once per frame, in sending order, because each accepted check can move it forward.
 */
#include "brindlex/daemon/live_topology/recovery.hpp"

#include <limits>
#include <utility>

#include "brindlex/daemon/live_topology/baseline_batching.hpp"

namespace brindlex::daemon {
namespace {

using protocol::MessageType;

LiveTopologyError order_error(LiveTopologyError::Kind kind, MessageType expected, MessageType received) {
  auto error = LiveTopologyError::of(kind);
  error.expected = expected;
  error.received = received;
  return error;
}

}  // namespace

base::Result<void, LiveTopologyError> configure_recovery_barrier(RecoveryBarrier& barrier,
                                                                 protocol::StateResumeMode mode,
                                                                 std::uint32_t recovery_frame_count) {
  // A barrier is configured once, before any message is checked. A second call would change the
  // expected count under a recovery already in progress.
  if (barrier.mode != RecoveryBarrier::Mode::unconfigured || barrier.phase != 0 || barrier.manifest_seen) {
    return std::unexpected(LiveTopologyError::of(LiveTopologyError::Kind::recovery_barrier_already_configured));
  }
  // Any mode other than deltas is treated as a snapshot.
  barrier.mode = mode == protocol::StateResumeMode::deltas ? RecoveryBarrier::Mode::deltas
                                                            : RecoveryBarrier::Mode::snapshot;
  barrier.expected_count = recovery_frame_count;
  return {};
}

// Accepts the next message type or returns an error and leaves the barrier as it was. For example,
// setup, setup, manifest, capabilities, plan and two snapshots pass when the mode is snapshot and
// the expected count is 2; a third snapshot is refused.
base::Result<void, LiveTopologyError> check_recovery_barrier(RecoveryBarrier& barrier, MessageType type) {
  using Kind = LiveTopologyError::Kind;
  if (barrier.mode == RecoveryBarrier::Mode::unconfigured) {
    return std::unexpected(LiveTopologyError::of(Kind::recovery_barrier_not_configured));
  }
  switch (barrier.phase) {
    case 0:
      if (type != MessageType::SessionSetup) {
        return std::unexpected(order_error(Kind::baseline_order, MessageType::SessionSetup, type));
      }
      barrier.phase = 1;
      return {};
    case 1:
      // Setups may repeat until the first manifest arrives. After that only more manifests or the
      // capabilities are accepted.
      if (type == MessageType::SessionSetup && !barrier.manifest_seen) return {};
      if (type == MessageType::ParameterManifest) {
        barrier.manifest_seen = true;
        return {};
      }
      // Goes straight to phase 3, where the resume plan is due, because the capabilities have just
      // been seen.
      if (type == MessageType::Capabilities && barrier.manifest_seen) {
        barrier.phase = 3;
        return {};
      }
      return std::unexpected(order_error(
          Kind::baseline_order, barrier.manifest_seen ? MessageType::Capabilities : MessageType::ParameterManifest,
          type));
    case 2:
    case 3: {
      const MessageType expected = barrier.phase == 2 ? MessageType::Capabilities : MessageType::StateResumePlan;
      if (type != expected) return std::unexpected(order_error(Kind::baseline_order, expected, type));
      ++barrier.phase;
      return {};
    }
    default:
      break;
  }
  // Reached once the plan has been accepted. With an expected count of 0, the first state message
  // is already one too many.
  if (barrier.sent_count >= barrier.expected_count) {
    auto error = LiveTopologyError::of(Kind::unexpected_recovery_delivery);
    error.received = type;
    return std::unexpected(error);
  }
  const MessageType state =
      barrier.mode == RecoveryBarrier::Mode::snapshot ? MessageType::StateSnapshot : MessageType::StateDelta;
  if (type != state) return std::unexpected(order_error(Kind::recovery_order, state, type));
  ++barrier.sent_count;
  return {};
}

base::Result<RecoveryFrames, LiveTopologyError> encode_recovery_baseline(LiveTopologySession& session,
                                                                         const AcceptedClientTransport& accepted,
                                                                         const RecoveryBaseline& recovery) {
  const SessionBaseline& baseline = recovery.baseline;
  if (baseline.session_setup.table().session_id() != session.session_id() ||
      baseline.state_snapshot.session_id() != session.session_id()) {
    return std::unexpected(LiveTopologyError::of(LiveTopologyError::Kind::baseline_failed,
                                                 "source baseline belongs to a different runtime session"));
  }
  // The limit comes from the capabilities being sent, so the batches are cut to the payload size
  // that the client is told about.
  const std::uint32_t maximum = baseline.capabilities.control().payload_bytes;
  std::vector<std::pair<MessageType, std::vector<std::uint8_t>>> items;
  auto setups = batch_session_setup(baseline, maximum);
  if (!setups) return std::unexpected(setups.error());
  for (auto& payload : *setups) items.emplace_back(MessageType::SessionSetup, std::move(payload));
  auto manifests = batch_parameter_manifest(baseline.parameter_manifest, maximum);
  if (!manifests) return std::unexpected(manifests.error());
  for (auto& payload : *manifests) items.emplace_back(MessageType::ParameterManifest, std::move(payload));
  items.emplace_back(MessageType::Capabilities, protocol::protocol_encode_capabilities(baseline.capabilities));
  items.emplace_back(MessageType::StateResumePlan, protocol::protocol_encode_state_resume_plan(recovery.plan));
  std::size_t state_items = 0;
  if (recovery.plan.mode == protocol::StateResumeMode::snapshot) {
    auto snapshots = batch_state_snapshot(baseline.state_snapshot, maximum);
    if (!snapshots) return std::unexpected(snapshots.error());
    for (auto& payload : *snapshots) items.emplace_back(MessageType::StateSnapshot, std::move(payload));
    // Moving the payloads out empties the elements but keeps the list's length, so the count is
    // still right here.
    state_items = snapshots->size();
  } else {
    // Retained deltas are sent as they are, never re-cut.
    for (const auto& delta : recovery.retained_deltas) {
      items.emplace_back(MessageType::StateDelta, protocol::protocol_encode_state_delta(delta));
    }
    state_items = recovery.retained_deltas.size();
  }
  if (state_items > std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(LiveTopologyError::of(LiveTopologyError::Kind::baseline_failed,
                                                 "recovery frame count does not fit u32: " + std::to_string(state_items)));
  }
  // The whole list is checked before the first frame is encoded, so an oversized item fails
  // without using the session. This matters most for retained deltas, which are not cut to the
  // limit.
  for (const auto& [type, payload] : items) {
    if (payload.size() > maximum) {
      auto error = LiveTopologyError::of(LiveTopologyError::Kind::payload_too_large);
      error.received = type;
      error.bytes = payload.size();
      error.maximum = maximum;
      return std::unexpected(error);
    }
  }
  RecoveryFrames result;
  // Counts the state frames alone. With 2 setups, 3 manifests, capabilities, a plan and 4
  // snapshots, there are 11 frames but the count is 4. The range check above makes the cast
  // lossless.
  result.recovery_frame_count = static_cast<std::uint32_t>(state_items);
  for (auto& [type, payload] : items) {
    auto frame = session.encode_application_frame(type, std::move(payload), accepted.negotiated);
    if (!frame) return std::unexpected(frame.error());
    result.frames.push_back(std::move(*frame));
  }
  return result;
}

}  // namespace brindlex::daemon
