// libprotobuf reads our state and parameter payloads, and we read what it writes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "brindlex/protocol/parameter_messages.hpp"
#include "brindlex/protocol/resume.hpp"
#include "brindlex/protocol/state.hpp"
#include "live_topology.pb.h"
#include "test_support.hpp"

namespace brindlex::protocol {
namespace {

namespace v1 = brindlex::protocol::v1;
using testing::kSession;
using testing::kSource;
using testing::numbered;

std::vector<std::uint8_t> as_bytes(const std::string& text) { return {text.begin(), text.end()}; }
std::string as_string(const Identity& id) { return {id.bytes().begin(), id.bytes().end()}; }

template <class Message>
Message parse(const std::vector<std::uint8_t>& bytes) {
  Message message;
  EXPECT_TRUE(message.ParseFromArray(bytes.data(), static_cast<int>(bytes.size())));
  return message;
}

TEST(StateOracle, SnapshotsAndBatchesAgreeBothWays) {
  const Identity instance = numbered(0x20);
  const auto snapshot = state_snapshot_new({1, 5}, kSession, 9,
                                           {{instance, numbered(0x40, 1), 0.0, 0, 0}, {instance, numbered(0x40, 2), 0.75, 3, 9}})
                            .value();
  const auto ours = protocol_encode_state_snapshot(snapshot);
  auto theirs = parse<v1::StateSnapshot>(ours);
  ASSERT_EQ(theirs.parameters_size(), 2);
  EXPECT_EQ(theirs.parameters(1).normalized_value(), 0.75);
  EXPECT_EQ(theirs.parameters(1).state_revision(), 9U);
  EXPECT_EQ(as_bytes(theirs.SerializeAsString()), ours);
  theirs.mutable_parameters(1)->set_normalized_value(0.5);
  EXPECT_EQ(protocol_decode_state_snapshot(as_bytes(theirs.SerializeAsString()))->parameters()[1].normalized_value, 0.5);

  const std::vector<StateDelta> run = {
      state_delta_new({1, 5}, kSession, 9, 10, {{instance, numbered(0x40, 1), 0.25, 0, 1}}).value(),
      state_delta_new({1, 5}, kSession, 10, 11, {{instance, numbered(0x40, 1), 0.5, 1, 2}}).value()};
  const auto batch = protocol_encode_update_batch(state_delta_coalesce(run).value());
  const auto their_batch = parse<v1::StateDeltaBatch>(batch);
  EXPECT_EQ(their_batch.base_revision(), 9U);
  EXPECT_EQ(their_batch.state_revision(), 11U);
  ASSERT_EQ(their_batch.changes_size(), 1);
  EXPECT_EQ(their_batch.changes(0).previous_parameter_revision(), 0U);
  EXPECT_EQ(their_batch.changes(0).change_revision(), 11U);
  EXPECT_EQ(as_bytes(their_batch.SerializeAsString()), batch);
}

TEST(StateOracle, ParameterMessagesAgreeBothWays) {
  const Identity instance = numbered(0x20);
  const Identity parameter = numbered(0x40);
  const Identity gesture = numbered(0x50);
  const ParameterCommand begin{instance, parameter, gesture, GesturePhase::begin, 0.0, 0};
  const auto ours = protocol_encode_parameter_command(begin);
  auto theirs = parse<v1::ParameterCommand>(ours);
  EXPECT_TRUE(theirs.has_normalized_value());
  EXPECT_EQ(theirs.phase(), v1::GESTURE_PHASE_BEGIN);
  EXPECT_EQ(as_bytes(theirs.SerializeAsString()), ours);
  theirs.set_phase(v1::GESTURE_PHASE_CANCEL);
  theirs.clear_normalized_value();
  theirs.set_expected_revision(12);
  const auto cancel = protocol_decode_parameter_command(as_bytes(theirs.SerializeAsString())).value();
  EXPECT_EQ(cancel.phase, GesturePhase::cancel);
  EXPECT_FALSE(cancel.normalized_value.has_value());
  EXPECT_EQ(cancel.expected_revision, 12U);

  const auto ack = parameter_acknowledgement_new(instance, parameter, gesture, GesturePhase::update,
                                                 AcknowledgementStatus::applied, 0.5, 0.5, 3, 4, 20)
                       .value();
  const auto ack_bytes = protocol_encode_parameter_acknowledgement(ack);
  const auto their_ack = parse<v1::ParameterAcknowledgement>(ack_bytes);
  EXPECT_EQ(their_ack.status(), v1::ACKNOWLEDGEMENT_STATUS_APPLIED);
  EXPECT_EQ(their_ack.requested_value(), 0.5);
  EXPECT_EQ(their_ack.state_revision(), 20U);
  EXPECT_EQ(as_bytes(their_ack.SerializeAsString()), ack_bytes);

  const auto plan = state_resume_plan_new({{1, 5}, numbered(0x70), kSource, kSession, 0, 3, StateResumeMode::deltas,
                                           StateResumeReason::retained, 3})
                        .value();
  const auto plan_bytes = protocol_encode_state_resume_plan(plan);
  const auto their_plan = parse<v1::StateResumePlan>(plan_bytes);
  EXPECT_TRUE(their_plan.has_requested_revision());
  EXPECT_EQ(their_plan.requested_revision(), 0U);
  EXPECT_EQ(their_plan.previous_session_id(), as_string(kSession));
  EXPECT_EQ(their_plan.mode(), v1::STATE_RESUME_MODE_DELTAS);
  EXPECT_EQ(their_plan.reason(), v1::STATE_RESUME_REASON_RETAINED);
  EXPECT_EQ(their_plan.delivery_count(), 3U);
  EXPECT_EQ(as_bytes(their_plan.SerializeAsString()), plan_bytes);
}

TEST(StateOracle, DeltasObservationsResumesAndDisplayTextsAgreeBothWays) {
  const Identity instance = numbered(0x20);
  const Identity parameter = numbered(0x40);

  // A one-revision delta reads as a batch whose entries carry no change revision.
  const auto delta = state_delta_new({1, 5}, kSession, 9, 10, {{instance, parameter, 0.25, 0, 1}}).value();
  const auto delta_bytes = protocol_encode_state_delta(delta);
  const auto their_delta = parse<v1::StateDelta>(delta_bytes);
  EXPECT_EQ(their_delta.state_revision(), 10U);
  ASSERT_EQ(their_delta.changes_size(), 1);
  EXPECT_EQ(their_delta.changes(0).parameter_revision(), 1U);
  EXPECT_EQ(as_bytes(their_delta.SerializeAsString()), delta_bytes);
  const auto as_batch = parse<v1::StateDeltaBatch>(delta_bytes);
  EXPECT_EQ(as_batch.changes(0).parameter_revision(), 1U);
  EXPECT_EQ(as_batch.changes(0).change_revision(), 0U);

  const ParameterObservation observation{instance, parameter, 0.0, ObservationCause::host_automation};
  const auto observation_bytes = protocol_encode_parameter_observation(observation);
  auto their_observation = parse<v1::ParameterObservation>(observation_bytes);
  EXPECT_EQ(their_observation.cause(), v1::OBSERVATION_CAUSE_HOST_AUTOMATION);
  EXPECT_EQ(as_bytes(their_observation.SerializeAsString()), observation_bytes);
  their_observation.set_normalized_value(1.0);
  their_observation.set_cause(v1::OBSERVATION_CAUSE_COMMAND_ECHO);
  const auto echoed = protocol_decode_parameter_observation(as_bytes(their_observation.SerializeAsString())).value();
  EXPECT_EQ(echoed.normalized_value, 1.0);
  EXPECT_EQ(echoed.cause, ObservationCause::command_echo);

  // Explicit presence: a revision of 0 that libprotobuf marks present is a lineage, its absence is none.
  v1::StateResumeRequest request;
  request.mutable_protocol_version()->set_major(1);
  request.mutable_protocol_version()->set_minor(5);
  EXPECT_EQ(protocol_decode_state_resume(as_bytes(request.SerializeAsString())).value(),
            (StateResumeRequest{{1, 5}, std::nullopt}));
  request.set_previous_session_id(as_string(kSession));
  request.set_source_id(as_string(kSource));
  request.set_state_revision(0);
  EXPECT_EQ(protocol_decode_state_resume(as_bytes(request.SerializeAsString())).value(),
            (StateResumeRequest{{1, 5}, ResumeLineage{kSession, kSource, 0}}));
  request.clear_source_id();
  EXPECT_EQ(protocol_decode_state_resume(as_bytes(request.SerializeAsString())).error().text(),
            "previous session, source, and revision must be all present or all absent");

  v1::ParameterDisplayTextRequest text_request;
  text_request.set_instance_id(as_string(instance));
  text_request.set_parameter_id(as_string(parameter));
  text_request.set_normalized_value(0.75);
  EXPECT_EQ(protocol_decode_display_text_request(as_bytes(text_request.SerializeAsString())).value(),
            (DisplayTextRequest{instance, parameter, 0.75}));
  const DisplayTextResponse response{instance, parameter, 0.0, "-inf dB"};
  const auto response_bytes = protocol_encode_display_text_response(response);
  const auto their_response = parse<v1::ParameterDisplayTextResponse>(response_bytes);
  EXPECT_EQ(their_response.normalized_value(), 0.0);
  EXPECT_EQ(their_response.display_text(), "-inf dB");
  EXPECT_EQ(as_bytes(their_response.SerializeAsString()), response_bytes);
}

}  // namespace
}  // namespace brindlex::protocol
