// The client-delivery and plugin-command writers, fed from in-memory queues into a recording sink.

#include "brindlex/daemon/live_topology/live_topology_writers.hpp"

#include <gtest/gtest.h>

#include <deque>

#include "authority_fixture.hpp"
#include "brindlex/protocol/protocol_error.hpp"

namespace brindlex::daemon {
namespace {

using namespace testing;
using protocol::MessageType;

// An origin unrelated to the session's own source. Finding it in a written frame shows that the
// writer passed on the delivery's origin and did not make the frame its own root.
const Origin kOrigin{id(0x03), id(0x04)};

// Builds the agreed transport directly, without a handshake. The writers encode with it and the
// recording sink decodes with it, so both sides must keep using the same values.
protocol::NegotiatedTransport negotiated() {
  const auto limits = protocol::check_transport_limits(8192, 8192).value();
  return protocol::negotiated_transport_new({1, 5}, protocol::WireCodec::Protobuf, protocol::Compression::None, limits)
      .value();
}

// The barrier must be configured first and then shown the message types in this order; only after
// the resume plan does it count as complete. A failed EXPECT is reported but the barrier is still
// returned.
RecoveryBarrier complete_barrier() {
  RecoveryBarrier barrier;
  EXPECT_TRUE(configure_recovery_barrier(barrier, protocol::StateResumeMode::deltas, 0));
  for (auto type : {MessageType::SessionSetup, MessageType::ParameterManifest, MessageType::Capabilities,
                    MessageType::StateResumePlan}) {
    EXPECT_TRUE(check_recovery_barrier(barrier, type));
  }
  EXPECT_TRUE(barrier.complete());
  return barrier;
}

ClientDelivery refusal(std::string text) {
  return ProtocolErrorDelivery{
      protocol::protocol_error_new(protocol::ProtocolErrorCode::message_refused, std::move(text), std::nullopt, false, {})
          .value(),
      kOrigin};
}

// The delta leads from 1 to 2, and its single change carries the same pair. The session must be
// the one whose writer sends it.
ClientDelivery one_delta(const Identity& session) {
  return StateDeltaDelivery{
      protocol::state_delta_new({1, 5}, session, 1, 2, {{instance(1), parameter(1), 0.5, 1, 2}}).value(), kOrigin};
}

// Frames are kept decoded, so a frame that does not decode under the negotiated transport fails
// the test at the send. The sender captures this object's address, so the object must stay in
// place while the sender is in use.
struct Written {
  std::vector<protocol::MessageEnvelope> frames;
  std::optional<std::size_t> fail_at;  // the send of this index fails

  BinarySender sender() {
    return [this](std::span<const std::uint8_t> bytes) -> base::Result<void, std::string> {
      // The count is compared before the frame is stored, so a failed frame is not recorded. With
      // fail_at 1, the first send is kept and the second fails, as would any send after it,
      // because the count then stays at 1.
      if (fail_at && frames.size() == *fail_at) return std::unexpected(std::string("socket gone"));
      frames.push_back(protocol::protocol_decode_frame(bytes, negotiated()).value());
      return {};
    };
  }
  std::vector<MessageType> types() const {
    std::vector<MessageType> out;
    for (const auto& frame : frames) out.push_back(frame.message_type);
    return out;
  }
};

// An empty optional means that nothing is left, which is a success and distinct from an error. The
// queue is held by reference, so it must outlive the source, and tests can look at what remains in
// it.
DeliverySource from(std::deque<ClientDelivery>& queue) {
  return [&queue]() -> base::Result<std::optional<ClientDelivery>, AuthorityError> {
    if (queue.empty()) return std::optional<ClientDelivery>{};
    auto next = std::move(queue.front());
    queue.pop_front();
    return std::optional<ClientDelivery>{std::move(next)};
  };
}

TEST(ClientDeliveryWriter, DrainsTheQueueInOrderUnderTheDeliveriesOrigins) {
  auto session = LiveTopologySession::make(8192).value();
  const auto state = build_authority_state().value();
  // The baseline is built for this session's id and within the logical payload maximum, which the
  // writer's frames must also respect.
  auto baseline = source_build_session_baseline(state, session.session_id(), kLogicalPayloadMaximum).value();
  std::deque<ClientDelivery> queue;
  queue.push_back(refusal("first"));
  queue.push_back(TopologyDelivery{std::move(baseline), kOrigin});
  queue.push_back(one_delta(session.session_id()));
  Written written;
  ASSERT_TRUE(write_client_deliveries(written.sender(), session, negotiated(), complete_barrier(), from(queue)));
  EXPECT_TRUE(queue.empty());
  const auto types = written.types();
  // One refusal, at least three baseline frames and one delta. The exact length of the baseline is
  // left open, so the checks below look only at both ends and at the baseline's first frame.
  ASSERT_GE(types.size(), 5U);
  EXPECT_EQ(types.front(), MessageType::ProtocolError);
  EXPECT_EQ(types[1], MessageType::SessionSetup);
  EXPECT_EQ(types.back(), MessageType::StateDelta);
  EXPECT_EQ(written.frames.front().origin, kOrigin);
  EXPECT_EQ(written.frames.back().origin, kOrigin);
  // Numbers must run on without a gap across deliveries, including inside the baseline, which is
  // one delivery but several frames.
  for (std::size_t index = 1; index < written.frames.size(); ++index) {
    EXPECT_EQ(written.frames[index].sequence, written.frames[index - 1].sequence + 1) << index;
  }

  // An empty queue writes nothing.
  Written none;
  ASSERT_TRUE(write_client_deliveries(none.sender(), session, negotiated(), complete_barrier(), from(queue)));
  EXPECT_TRUE(none.frames.empty());
}

TEST(ClientDeliveryWriter, StopsAtTheFirstFailure) {
  auto session = LiveTopologySession::make(8192).value();
  struct Case {
    std::string name;
    std::vector<ClientDelivery> queued;
    bool barrier_complete;
    std::optional<std::size_t> fail_at;
    std::size_t written;
    std::string failure;
  };
  // The number before the failure text is how many frames must have left. In the first two cases
  // that is 1: the second delivery fails, and the third is never sent.
  const std::vector<Case> cases{
      {"a delta before the baseline; what came before it still leaves",
       {refusal("a"), one_delta(session.session_id()), refusal("b")}, false, std::nullopt, 1,
       "state delta is forbidden until the complete recovery baseline is sent"},
      {"the send fails", {refusal("a"), refusal("b"), refusal("c")}, true, 1, 1, "socket gone"},
      {"the longest protocol.error message leaves",
       {refusal("a"), refusal(std::string(512, 'x'))}, true, std::nullopt, 2, ""},
  };
  for (const auto& test : cases) {
    std::deque<ClientDelivery> queue(test.queued.begin(), test.queued.end());
    Written written{{}, test.fail_at};
    // A default barrier has seen none of the recovery messages, so it refuses a delta while still
    // letting a protocol error through.
    const auto barrier = test.barrier_complete ? complete_barrier() : RecoveryBarrier{};
    const auto result = write_client_deliveries(written.sender(), session, negotiated(), barrier, from(queue));
    EXPECT_EQ(written.frames.size(), test.written) << test.name;
    if (test.failure.empty()) {
      EXPECT_TRUE(result.has_value()) << test.name;
    } else {
      ASSERT_FALSE(result.has_value()) << test.name;
      EXPECT_EQ(result.error(), test.failure) << test.name;
    }
  }

  // A source failure is reported by its text.
  Written written;
  // This source fails on its first call, so the writer has an error to report before it has
  // anything to send.
  const auto failed = write_client_deliveries(written.sender(), session, negotiated(), complete_barrier(), [] {
    return base::Result<std::optional<ClientDelivery>, AuthorityError>(
        std::unexpected(AuthorityError::of(AuthorityError::Kind::worker_stopped)));
  });
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), AuthorityError::of(AuthorityError::Kind::worker_stopped).text());
}

TEST(ClientDeliveryWriter, RefusesAnOversizeDeltaBatchByItsSize) {
  auto session = LiveTopologySession::make(8192).value();
  std::vector<protocol::StateDelta> deltas;
  // The 200 deltas form an unbroken chain, 1 to 2, 2 to 3 and so on. Each changes a different
  // parameter, so no later value can replace an earlier one when they are coalesced.
  for (std::uint64_t base = 1; base <= 200; ++base) {
    deltas.push_back(protocol::state_delta_new({1, 5}, session.session_id(), base, base + 1,
                                               {{instance(1), parameter(static_cast<std::uint32_t>(base)), 0.5, base,
                                                 base + 1}})
                         .value());
  }
  auto batch = protocol::state_delta_coalesce(deltas).value();
  // Measured before the batch is moved into the queue, because the expected error text quotes this
  // exact size.
  const auto size = protocol::protocol_encode_update_batch(batch).size();
  // Without this guard, a more compact encoding could bring the batch under the limit and the
  // refusal would no longer be exercised.
  ASSERT_GT(size, kLogicalPayloadMaximum);
  std::deque<ClientDelivery> queue;
  queue.push_back(CoalescedStateDeltaDelivery{std::move(batch), kOrigin});
  Written written;
  const auto result = write_client_deliveries(written.sender(), session, negotiated(), complete_barrier(), from(queue));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "state.delta payload is " + std::to_string(size) + " bytes; logical maximum is 2048");
  // The size is checked before anything is sent, so not even a part of the batch reaches the sink.
  EXPECT_TRUE(written.frames.empty());
}

TEST(PluginCommandWriter, SendsEachCommandWithItsOriginAndStopsAtAFailure) {
  auto session = LiveTopologySession::make(8192).value();
  const std::optional<protocol::ParameterCommand> command{
      protocol::ParameterCommand{instance(1), parameter(1), id(0x07), GesturePhase::begin, 0.25, 3}};
  // The same command is queued twice under different origins, so only the origin can tell the two
  // frames apart.
  std::deque<QueuedPluginCommand> queue{{*command, kOrigin}, {*command, Origin{id(0x05), id(0x06)}}};
  const auto source = [&queue]() -> base::Result<std::optional<QueuedPluginCommand>, AuthorityError> {
    if (queue.empty()) return std::optional<QueuedPluginCommand>{};
    auto next = queue.front();
    queue.pop_front();
    return std::optional<QueuedPluginCommand>{next};
  };
  Written written;
  ASSERT_TRUE(write_plugin_commands(written.sender(), session, negotiated(), source));
  ASSERT_EQ(written.types(), (std::vector<MessageType>{MessageType::ParameterCommand, MessageType::ParameterCommand}));
  EXPECT_EQ(written.frames[0].origin, kOrigin);
  EXPECT_EQ(written.frames[1].origin, (Origin{id(0x05), id(0x06)}));
  EXPECT_EQ(protocol::protocol_decode_parameter_command(written.frames[0].payload).value(), *command);

  // The first run emptied the queue, and the source still refers to it, so one new command is
  // enough for the failing run.
  queue.push_back({*command, kOrigin});
  // Index 0 makes the very first send fail, and the sender's own text must come back unchanged.
  Written failing{{}, 0};
  const auto failed = write_plugin_commands(failing.sender(), session, negotiated(), source);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "socket gone");
}

}  // namespace
}  // namespace brindlex::daemon
