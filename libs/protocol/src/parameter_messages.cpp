/*
 * Converts parameter commands, observations, acknowledgements and display-text messages to and
 * from protobuf payloads, and names their enum values as text. Each decoder first copies raw
 * fields into plain locals, then turns them into checked identities, phases and values, and
 * returns the first failure as a PayloadError. The display-text request and response share one
 * field decoder. Acknowledgements are encoded here but not decoded; they are built through
 * parameter_acknowledgement_new, which enforces the rules that tie phase, status and revisions
 * together. The encoders check nothing, so the field numbers in each encoder and decoder pair must
 * stay equal.
 */
#include "brindlex/base/error.hpp"
#include "brindlex/protocol/parameter_messages.hpp"

#include <limits>

#include "brindlex/protocol/descriptor.hpp"
#include "wire.hpp"

namespace brindlex::protocol {
namespace {

std::unexpected<PayloadError> invalid_value() {
  return std::unexpected(PayloadError::of(PayloadError::Kind::invalid_normalized_value));
}

// Raw command fields before checking. The spans own nothing, so the bytes behind them must stay
// alive until the identities are built. The value is optional because a cancel has to arrive
// without one, and a plain double could not tell an absent value from 0.0. A phase or revision
// left out of the payload reads as 0.
struct CommandMessage {
  std::span<const std::uint8_t> instance_id;
  std::span<const std::uint8_t> parameter_id;
  std::span<const std::uint8_t> gesture_id;
  std::uint32_t phase = 0;
  std::optional<double> normalized_value;
  std::uint64_t expected_revision = 0;
};

// Here the value is a plain double, so an omitted field and an explicit 0.0 look the same, as
// proto3 has it for fields without presence. An omitted cause stays 0, which the decoder refuses.
struct ObservationMessage {
  std::span<const std::uint8_t> instance_id;
  std::span<const std::uint8_t> parameter_id;
  double normalized_value = 0.0;
  std::uint32_t cause = 0;
};

}  // namespace

// An enum value outside the listed ones gives an empty view rather than a failure; the other two
// text functions below do the same. The command decoder puts this name into its error detail.
std::string_view gesture_phase_text(GesturePhase phase) {
  switch (phase) {
    case GesturePhase::begin: return "begin";
    case GesturePhase::update: return "update";
    case GesturePhase::end: return "end";
    case GesturePhase::cancel: return "cancel";
  }
  return {};
}

std::string_view observation_cause_text(ObservationCause cause) {
  switch (cause) {
    case ObservationCause::command_echo: return "command_echo";
    case ObservationCause::plugin_editor: return "plugin_editor";
    case ObservationCause::host_automation: return "host_automation";
    case ObservationCause::host_other: return "host_other";
  }
  return {};
}

std::string_view acknowledgement_status_text(AcknowledgementStatus status) {
  switch (status) {
    case AcknowledgementStatus::forwarded: return "forwarded";
    case AcknowledgementStatus::applied: return "applied";
    case AcknowledgementStatus::rejected_revision: return "rejected_revision";
    case AcknowledgementStatus::rejected_invalid_value: return "rejected_invalid_value";
    case AcknowledgementStatus::rejected_busy: return "rejected_busy";
    case AcknowledgementStatus::superseded_by_host: return "superseded_by_host";
    case AcknowledgementStatus::rejected_unavailable: return "rejected_unavailable";
  }
  return {};
}

// Checks run in a fixed order: wire format and size, the three identities, the phase, the value
// itself, and last whether phase and value belong together. A payload with several faults
// therefore reports the earliest of these.
base::Result<ParameterCommand, PayloadError> protocol_decode_parameter_command(std::span<const std::uint8_t> payload) {
  CommandMessage message;
  auto decoded = wire::read(payload, kMaxControlPayloadBytes, [&](proto3::Field& field) -> proto3::Status {
    switch (field.number()) {
      case 1: return field.read(message.instance_id);
      case 2: return field.read(message.parameter_id);
      case 3: return field.read(message.gesture_id);
      case 4: return field.read(message.phase);
      case 5: return field.read(message.normalized_value);
      case 6: return field.read(message.expected_revision);
      default: return {};
    }
  });
  if (!decoded) return std::unexpected(decoded.error());
  auto instance_id = wire::to_identity(message.instance_id, IdentityField::instance_id);
  if (!instance_id) return std::unexpected(instance_id.error());
  auto parameter_id = wire::to_identity(message.parameter_id, IdentityField::parameter_id);
  if (!parameter_id) return std::unexpected(parameter_id.error());
  auto gesture_id = wire::to_identity(message.gesture_id, IdentityField::gesture_id);
  if (!gesture_id) return std::unexpected(gesture_id.error());
  const std::optional<GesturePhase> read_phase = gesture_phase_from_number(message.phase);
  // The raw number goes into the error, so the message can show which phase was received.
  if (!read_phase) return std::unexpected(PayloadError::of(PayloadError::Kind::unknown_gesture_phase, message.phase));
  const GesturePhase phase = *read_phase;
  // An absent value is skipped here; whether it may be absent depends on the phase and is settled
  // in the next check.
  if (message.normalized_value && !protocol_check_normalized_value(*message.normalized_value)) return invalid_value();
  // Both sides equal means a mismatch. Cancel with a value is true == true and fails; begin
  // without one is false == false and fails. Cancel without a value and begin, update or end with
  // one compare unequal and pass.
  if ((phase == GesturePhase::cancel) == message.normalized_value.has_value()) {
    PayloadError error = PayloadError::of(PayloadError::Kind::gesture_value);
    // An empty detail is the signal for the cancel case: PayloadError::text() picks between its
    // two sentences by it. The detail must therefore be set for the other phases and left empty
    // for cancel.
    if (phase != GesturePhase::cancel) error.detail = gesture_phase_text(phase);
    return std::unexpected(error);
  }
  return ParameterCommand{*instance_id, *parameter_id, *gesture_id, phase, message.normalized_value,
                          message.expected_revision};
}

std::vector<std::uint8_t> protocol_encode_parameter_command(const ParameterCommand& command) {
  return proto3::encode([&](auto& sink) {
    sink.bytes(1, wire::bytes_of(command.instance_id));
    sink.bytes(2, wire::bytes_of(command.parameter_id));
    sink.bytes(3, wire::bytes_of(command.gesture_id));
    sink.enumeration(4, static_cast<std::int32_t>(gesture_phase_number(command.phase)));
    // Passes the optional itself, so a value of 0.0 can be kept apart from no value. The decoder
    // depends on that difference to tell a complete update from one that lacks its value.
    sink.optional_float64(5, command.normalized_value);
    sink.uint64(6, command.expected_revision);
  });
}

// Follows the command decoder without gesture or revision: wire format, the two identities, the
// value, then the cause. The value is checked on each call, since an omitted one has already
// become 0.0.
base::Result<ParameterObservation, PayloadError> protocol_decode_parameter_observation(
    std::span<const std::uint8_t> payload) {
  ObservationMessage message;
  auto decoded = wire::read(payload, kMaxControlPayloadBytes, [&](proto3::Field& field) -> proto3::Status {
    switch (field.number()) {
      case 1: return field.read(message.instance_id);
      case 2: return field.read(message.parameter_id);
      case 3: return field.read(message.normalized_value);
      case 4: return field.read(message.cause);
      default: return {};
    }
  });
  if (!decoded) return std::unexpected(decoded.error());
  auto instance_id = wire::to_identity(message.instance_id, IdentityField::instance_id);
  if (!instance_id) return std::unexpected(instance_id.error());
  auto parameter_id = wire::to_identity(message.parameter_id, IdentityField::parameter_id);
  if (!parameter_id) return std::unexpected(parameter_id.error());
  if (!protocol_check_normalized_value(message.normalized_value)) return invalid_value();
  // The number must be checked before the cast at the return, because the cast itself accepts any
  // number. A missing cause (0) and a cause of 5 are both refused, and the error carries the
  // number.
  if (message.cause < 1 || message.cause > 4) {
    return std::unexpected(PayloadError::of(PayloadError::Kind::unknown_observation_cause, message.cause));
  }
  return ParameterObservation{*instance_id, *parameter_id, message.normalized_value,
                              static_cast<ObservationCause>(message.cause)};
}

std::vector<std::uint8_t> protocol_encode_parameter_observation(const ParameterObservation& observation) {
  return proto3::encode([&](auto& sink) {
    sink.bytes(1, wire::bytes_of(observation.instance_id));
    sink.bytes(2, wire::bytes_of(observation.parameter_id));
    sink.float64(3, observation.normalized_value);
    sink.enumeration(4, static_cast<std::int32_t>(observation.cause));
  });
}

std::string AcknowledgementError::text() const {
  switch (kind) {
    case Kind::requested_value_required:
      return "acknowledgement phase " + std::string(gesture_phase_text(phase)) + " requires requested_value";
    case Kind::cancel_has_requested_value: return "cancel acknowledgement cannot carry requested_value";
    case Kind::parameter_revision_ahead_of_state: return "acknowledgement parameter revision exceeds state revision";
    case Kind::forwarded_revision_mismatch: return "forwarded acknowledgement must retain the expected parameter revision";
    case Kind::applied_revision_mismatch:
      return "applied acknowledgement revision must equal or immediately follow expected revision";
    case Kind::rejected_revision_still_matches:
      return "revision rejection requires a different authoritative parameter revision";
  }
  return {};
}

// The way in this file to obtain a ParameterAcknowledgement. The rules common to all statuses come
// first: cancel has no requested value, other phases have one, and the parameter revision is not
// above the state revision. The rules for single statuses follow. An error is returned before any
// object is made, so a returned acknowledgement has passed them all.
base::Result<ParameterAcknowledgement, AcknowledgementError> parameter_acknowledgement_new(
    const Identity& instance_id, const Identity& parameter_id, const Identity& gesture_id, GesturePhase phase,
    AcknowledgementStatus status, std::optional<double> requested_value, double authoritative_value,
    std::uint64_t expected_revision, std::uint64_t parameter_revision, std::uint64_t state_revision) {
  using Kind = AcknowledgementError::Kind;
  if (phase == GesturePhase::cancel && requested_value) {
    return std::unexpected(AcknowledgementError{Kind::cancel_has_requested_value});
  }
  if (phase != GesturePhase::cancel && !requested_value) {
    // The phase is passed along because the text names it; the other errors here need just their
    // kind.
    return std::unexpected(AcknowledgementError{Kind::requested_value_required, phase});
  }
  // Equality is allowed: parameter revision 7 with state revision 7 passes, while 7 with state
  // revision 6 is refused.
  if (parameter_revision > state_revision) {
    return std::unexpected(AcknowledgementError{Kind::parameter_revision_ahead_of_state});
  }
  switch (status) {
    case AcknowledgementStatus::forwarded:
      // A forwarded command has not changed the parameter yet as far as this message tells, so the
      // revision must still be the one the sender expected.
      if (parameter_revision != expected_revision) {
        return std::unexpected(AcknowledgementError{Kind::forwarded_revision_mismatch});
      }
      break;
    case AcknowledgementStatus::applied: {
      // Nothing wraps: at the largest revision only equality passes.
      const bool follows =
          expected_revision < std::numeric_limits<std::uint64_t>::max() && parameter_revision == expected_revision + 1;
      // With an expected revision of 9, the values 9 and 10 pass, while 8 and 11 are refused.
      if (parameter_revision != expected_revision && !follows) {
        return std::unexpected(AcknowledgementError{Kind::applied_revision_mismatch});
      }
      break;
    }
    case AcknowledgementStatus::rejected_revision:
      // A rejection for a stale revision makes sense only if the revisions differ. With 9
      // expected, 12 or 3 passes and 9 is refused.
      if (parameter_revision == expected_revision) {
        return std::unexpected(AcknowledgementError{Kind::rejected_revision_still_matches});
      }
      break;
    // The remaining statuses, such as rejected_busy or superseded_by_host, put no demand on how
    // the two revisions relate; the check against the state revision above still holds for them.
    default: break;
  }
  // The constructor takes just the identities, and the other fields are set one by one. A new
  // field must be assigned here as well as encoded below, or it keeps its initial value.
  ParameterAcknowledgement acknowledgement(instance_id, parameter_id, gesture_id);
  acknowledgement.phase_ = phase;
  acknowledgement.status_ = status;
  acknowledgement.requested_value_ = requested_value;
  acknowledgement.authoritative_value_ = authoritative_value;
  acknowledgement.expected_revision_ = expected_revision;
  acknowledgement.parameter_revision_ = parameter_revision;
  acknowledgement.state_revision_ = state_revision;
  return acknowledgement;
}

// Takes the finished type and not loose values, so the rules of parameter_acknowledgement_new need
// no second check here.
std::vector<std::uint8_t> protocol_encode_parameter_acknowledgement(const ParameterAcknowledgement& acknowledgement) {
  return proto3::encode([&](auto& sink) {
    sink.bytes(1, wire::bytes_of(acknowledgement.instance_id()));
    sink.bytes(2, wire::bytes_of(acknowledgement.parameter_id()));
    sink.bytes(3, wire::bytes_of(acknowledgement.gesture_id()));
    sink.enumeration(4, static_cast<std::int32_t>(gesture_phase_number(acknowledgement.phase())));
    sink.enumeration(5, static_cast<std::int32_t>(acknowledgement.status()));
    // A cancel has no requested value, so the optional is passed on as it is and its absence can
    // reach the receiver.
    sink.optional_float64(6, acknowledgement.requested_value());
    // A NaN is not 0.0, so it is written, as the field's rule says.
    sink.float64(7, acknowledgement.authoritative_value());
    sink.uint64(8, acknowledgement.expected_revision());
    sink.uint64(9, acknowledgement.parameter_revision());
    sink.uint64(10, acknowledgement.state_revision());
  });
}

namespace {

// The fields a display-text request and its response share, decoded and checked in the request's
// order; the response's text (field 4) is read where `text` is given.
base::Result<DisplayTextRequest, PayloadError> decode_display_text_fields(std::span<const std::uint8_t> payload,
                                                                          std::string_view* text) {
  // These locals are not part of the result. An identity left out of the payload stays an empty
  // span and goes to wire::to_identity like any other bytes, and a value left out stays 0.0.
  std::span<const std::uint8_t> instance;
  std::span<const std::uint8_t> parameter;
  double value = 0.0;
  auto decoded = wire::read(payload, kMaxControlPayloadBytes, [&](proto3::Field& field) -> proto3::Status {
    switch (field.number()) {
      case 1: return field.read(instance);
      case 2: return field.read(parameter);
      case 3: return field.read(value);
      // With a null pointer, field 4 is passed over just like an unknown field, so a request that
      // happens to carry text still decodes.
      case 4: return text != nullptr ? field.read(*text) : proto3::Status{};
      default: return {};
    }
  });
  if (!decoded) return std::unexpected(decoded.error());
  auto instance_id = wire::to_identity(instance, IdentityField::instance_id);
  if (!instance_id) return std::unexpected(instance_id.error());
  auto parameter_id = wire::to_identity(parameter, IdentityField::parameter_id);
  if (!parameter_id) return std::unexpected(parameter_id.error());
  if (!protocol_check_normalized_value(value)) return invalid_value();
  return DisplayTextRequest{*instance_id, *parameter_id, value};
}

}  // namespace

// The null pointer makes the shared decoder ignore the text field; otherwise a request obeys the
// same rules as the first three fields of a response.
base::Result<DisplayTextRequest, PayloadError> protocol_decode_display_text_request(
    std::span<const std::uint8_t> payload) {
  return decode_display_text_fields(payload, nullptr);
}

// Fields 1 to 3 match the request's numbers, which is what lets one decoder read both messages. A
// changed number has to change in the request, the response and the shared decoder together.
std::vector<std::uint8_t> protocol_encode_display_text_response(const DisplayTextResponse& response) {
  return proto3::encode([&](auto& sink) {
    sink.bytes(1, wire::bytes_of(response.instance_id));
    sink.bytes(2, wire::bytes_of(response.parameter_id));
    sink.float64(3, response.normalized_value);
    sink.string(4, response.display_text);
  });
}

std::vector<std::uint8_t> protocol_encode_display_text_request(const DisplayTextRequest& request) {
  return proto3::encode([&](auto& sink) {
    sink.bytes(1, wire::bytes_of(request.instance_id));
    sink.bytes(2, wire::bytes_of(request.parameter_id));
    sink.float64(3, request.normalized_value);
  });
}

// The text is checked after the shared fields, so a bad identity or value is reported before bad
// text. If field 4 is missing, the view stays empty and goes through the same validation as a text
// that was sent.
base::Result<DisplayTextResponse, PayloadError> protocol_decode_display_text_response(
    std::span<const std::uint8_t> payload) {
  std::string_view text;
  auto fields = decode_display_text_fields(payload, &text);
  if (!fields) return std::unexpected(fields.error());
  if (auto valid = parameter_display_text_validate(text); !valid) {
    return std::unexpected(PayloadError::wrapping(PayloadError::Kind::invalid_display_text, valid.error().text()));
  }
  // The text is copied into a string here because the view does not own its characters, while the
  // response may outlive the payload.
  return DisplayTextResponse{fields->instance_id, fields->parameter_id, fields->normalized_value, std::string(text)};
}

}  // namespace brindlex::protocol
