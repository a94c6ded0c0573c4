// The recovery baseline's order: the barrier's table of accepted and refused frames, and the
// frames a recovery baseline is encoded into.

#include "brindlex/daemon/live_topology/recovery.hpp"

#include <gtest/gtest.h>

namespace brindlex::daemon {
namespace {

using protocol::MessageType;
constexpr auto kSetup = MessageType::SessionSetup;
constexpr auto kManifest = MessageType::ParameterManifest;
constexpr auto kCapabilities = MessageType::Capabilities;
constexpr auto kPlan = MessageType::StateResumePlan;
constexpr auto kSnapshot = MessageType::StateSnapshot;
constexpr auto kDelta = MessageType::StateDelta;

// Each case sets up a fresh barrier, feeds it frames one by one and stops at the first refusal.
// The loop leaves in `last` either that refusal or the result of the final frame, so one check
// after it serves both kinds of case.
TEST(RecoveryBarrier, AcceptsExactlyTheBaselineOrder) {
  struct Case {
    std::string name;
    protocol::StateResumeMode mode;
    // How many state frames must follow the plan. With 2 the barrier wants two of them after the
    // plan; with 0 the plan itself completes it.
    std::uint32_t count;
    std::vector<MessageType> frames;
    std::string failure;  // of the last frame; empty: all pass and the barrier is complete
  };
  // The message names one expected type even where several would pass: after a manifest it names
  // capabilities, though the first case shows that a second manifest is accepted there too. The
  // texts are compared whole, so a change of wording must be made here as well.
  const Case cases[] = {
      {"two of each, then the states", protocol::StateResumeMode::snapshot, 2,
       {kSetup, kSetup, kManifest, kManifest, kCapabilities, kPlan, kSnapshot, kSnapshot}, ""},
      {"one state too many", protocol::StateResumeMode::snapshot, 1,
       {kSetup, kManifest, kCapabilities, kPlan, kSnapshot, kSnapshot},
       "unexpected recovery delivery state.snapshot after the selected range"},
      {"setup after a manifest", protocol::StateResumeMode::snapshot, 0, {kSetup, kManifest, kSetup},
       "baseline order expected capabilities, received session.setup"},
      {"capabilities before any manifest", protocol::StateResumeMode::snapshot, 0, {kSetup, kCapabilities},
       "baseline order expected parameter.manifest, received capabilities"},
      {"no setup first", protocol::StateResumeMode::snapshot, 0, {kManifest},
       "baseline order expected session.setup, received parameter.manifest"},
      {"a count of 0 ends at the plan", protocol::StateResumeMode::deltas, 0, {kSetup, kManifest, kCapabilities, kPlan}, ""},
      {"deltas mode wants deltas", protocol::StateResumeMode::deltas, 2, {kSetup, kManifest, kCapabilities, kPlan, kSnapshot},
       "state recovery expected state.delta, received state.snapshot"},
      {"the plan after capabilities", protocol::StateResumeMode::deltas, 1, {kSetup, kManifest, kCapabilities, kDelta},
       "baseline order expected state.resume.plan, received state.delta"},
  };
  for (const auto& test : cases) {
    RecoveryBarrier barrier;
    ASSERT_TRUE(configure_recovery_barrier(barrier, test.mode, test.count)) << test.name;
    base::Result<void, LiveTopologyError> last;
    for (const auto type : test.frames) {
      last = check_recovery_barrier(barrier, type);
      if (!last) break;
    }
    if (test.failure.empty()) {
      // GoogleTest evaluates the streamed text only when the expectation fails, so error() is not
      // called on a successful result.
      EXPECT_TRUE(last.has_value()) << test.name << ": " << last.error().text();
      // An accepted last frame does not show that the baseline has ended, so completion is asked
      // for separately.
      EXPECT_TRUE(barrier.complete()) << test.name;
    } else {
      ASSERT_FALSE(last.has_value()) << test.name;
      EXPECT_EQ(last.error().text(), test.failure) << test.name;
    }
  }
}

TEST(RecoveryBarrier, IsConfiguredOnceAndNotUsedBefore) {
  RecoveryBarrier barrier;
  EXPECT_EQ(check_recovery_barrier(barrier, kSetup).error().text(), "state recovery barrier was not configured");
  ASSERT_TRUE(configure_recovery_barrier(barrier, protocol::StateResumeMode::snapshot, 1));
  // The second call differs from the first in both mode and count, so the checks below can show
  // that a refused call leaves both as they were.
  const auto again = configure_recovery_barrier(barrier, protocol::StateResumeMode::deltas, 5);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().text(), "state recovery barrier was already configured");
  EXPECT_EQ(barrier.mode, RecoveryBarrier::Mode::snapshot);
  EXPECT_EQ(barrier.expected_count, 1U);
}

// Joins the encoder to the barrier: the barrier is configured with the state count that the
// encoder reports, then given the encoder's frames. A count that disagreed with the frames would
// either refuse one or leave the barrier incomplete.
TEST(RecoveryBaseline, EncodesTheFramesTheBarrierAcceptsWithTheirStateCount) {
  auto session = LiveTopologySession::make(8192).value();
  const auto state = build_authority_state().value();
  const auto limits = protocol::check_transport_limits(8192, 8192).value();
  const AcceptedClientTransport accepted{
      session.source_id(),
      protocol::negotiated_transport_new({1, 5}, protocol::WireCodec::Protobuf, protocol::Compression::None, limits)
          .value()};
  // The baseline is built for this session's id. Encoding it under another session is refused,
  // which the end of the test relies on.
  auto baseline = source_build_session_baseline(state, session.session_id(), kRequiredPayloadLimit).value();
  const protocol::StateResumePlan plan{{1, 5},
                                       session.session_id(),
                                       session.source_id(),
                                       std::nullopt,
                                       std::nullopt,
                                       baseline.state_snapshot.state_revision(),
                                       protocol::StateResumeMode::snapshot,
                                       protocol::StateResumeReason::fresh,
                                       0};
  RecoveryBaseline recovery{plan, std::move(baseline), {}};
  for (const auto mode : {protocol::StateResumeMode::snapshot, protocol::StateResumeMode::deltas}) {
    recovery.plan.mode = mode;
    // Both modes encode through the same session, so the second pass goes on from the sequence the
    // first one left. The start is therefore read again before each encoding.
    const std::uint64_t first_sequence = session.next_sequence();
    const auto encoded = encode_recovery_baseline(session, accepted, recovery).value();
    const bool snapshot = mode == protocol::StateResumeMode::snapshot;
    EXPECT_EQ(encoded.recovery_frame_count, snapshot ? 1U : 0U);
    RecoveryBarrier barrier;
    ASSERT_TRUE(configure_recovery_barrier(barrier, mode, encoded.recovery_frame_count));
    for (std::size_t index = 0; index < encoded.frames.size(); ++index) {
      const auto& frame = encoded.frames[index];
      ASSERT_TRUE(check_recovery_barrier(barrier, frame.message_type)) << index;
      const auto envelope = protocol::protocol_decode_frame(frame.bytes, accepted.negotiated).value();
      EXPECT_EQ(envelope.sequence, first_sequence + index);
      EXPECT_EQ(envelope.origin, (protocol::MessageOrigin{envelope.source_id, envelope.message_id}));
    }
    EXPECT_TRUE(barrier.complete());
    // The barrier needs a setup, a manifest, capabilities and a plan, so four frames without
    // states means exactly one of each; the snapshot makes the fifth.
    EXPECT_EQ(encoded.frames.size(), snapshot ? 5U : 4U);
  }

  auto other = LiveTopologySession::make(8192).value();
  const auto foreign = encode_recovery_baseline(other, accepted, recovery);
  ASSERT_FALSE(foreign.has_value());
  EXPECT_EQ(foreign.error().text(), "fake-source baseline failed: source baseline belongs to a different runtime session");
  // A refused encoding must use up no sequence number: the next one is still 1.
  EXPECT_EQ(other.next_sequence(), 1U);
}

}  // namespace
}  // namespace brindlex::daemon
