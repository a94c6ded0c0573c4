/*
 * Turns payload failures into readable sentences and offers small factories that build them. A
 * PayloadError is one flat record of kind, two numbers, an identity field and a detail string, and
 * the kind decides which of these have meaning. The decoders create errors through the factories,
 * and text() later reads back the same slots. A factory and the matching case in text() must
 * therefore agree on what each slot holds.
 */
#include "brindlex/protocol/payload_error.hpp"

namespace brindlex::protocol {
namespace {

std::string decimal(std::uint64_t value) { return std::to_string(value); }

// Prefers the name if there is one and falls back to the number. For "gesture phase" with code 7
// and no name the result is "unknown gesture phase tag 7"; with the name x it is "unknown gesture
// phase 'x'".
std::string tag_text(std::string_view what, std::uint64_t code, const std::string& name) {
  if (!name.empty()) return "unknown " + std::string(what) + " '" + name + "'";
  return "unknown " + std::string(what) + " tag " + decimal(code);
}

}  // namespace

// The same number means different things by kind: a size for payload_too_large, a descriptor's
// position for the descriptor kinds, a byte count for identity_length, a received tag for the
// unknown kinds. The second number is a maximum or a tag.
std::string PayloadError::text() const {
  switch (kind) {
    case Kind::payload_too_large:
      return "structured payload is " + decimal(number) + " bytes; maximum is " + decimal(second);
    case Kind::malformed_payload: return "malformed protobuf payload: " + detail;
    case Kind::missing_version: return "negotiated version is required";
    case Kind::missing_delivery_token: return "compact delivery token is required";
    case Kind::missing_causal_origin: return "compact causal origin is required";
    case Kind::missing_capability_field: return "capability field " + detail + " is required";
    case Kind::missing_descriptor_field:
      return "parameter descriptor " + decimal(number) + " requires field " + detail;
    case Kind::unknown_protocol_error_code: return "unknown protocol error code " + decimal(number);
    case Kind::unknown_transport_tag: return "unknown " + detail + " tag " + decimal(number);
    case Kind::unknown_gesture_phase: return tag_text("gesture phase", number, detail);
    case Kind::zero_sequence: return "message sequence must be non-zero";
    case Kind::unknown_observation_cause: return tag_text("observation cause", number, detail);
    case Kind::unknown_acknowledgement_status:
      return tag_text("parameter acknowledgement status", number, detail);
    case Kind::unknown_resume_mode: return "unknown state resume mode tag " + decimal(number);
    case Kind::unknown_resume_reason: return "unknown state resume reason tag " + decimal(number);
    case Kind::invalid_normalized_value: return "payload contains an invalid normalized value";
    case Kind::invalid_descriptor: return "parameter descriptor " + decimal(number) + " is invalid";
    case Kind::unknown_value_kind:
      return "parameter descriptor " + decimal(number) + " has unknown value-kind tag " + decimal(second);
    case Kind::unknown_display_text_tag:
      return "parameter descriptor " + decimal(number) + " has unknown display-text tag " + decimal(second);
    case Kind::identity_length:
      return std::string(identity_field_name(field)) + " has " + decimal(number) + " bytes; expected 16";
    case Kind::invalid_identity: return "invalid " + std::string(identity_field_name(field)) + ": " + detail;
    case Kind::gesture_value:
      // An empty detail stands for cancel; otherwise the detail is the name of the phase that
      // lacks its value.
      if (detail.empty()) return "cancel gesture must not carry a normalized value";
      return "gesture phase " + detail + " requires a normalized value";
    case Kind::revision_ahead_of_state: return "parameter revision cannot exceed state revision";
    // For these kinds the detail is already the whole message, usually text from another error
    // type put there by wrapping(). A new wrapped kind belongs in this group.
    case Kind::invalid_version:
    case Kind::unknown_capability_tag:
    case Kind::invalid_transport_limits:
    case Kind::invalid_protocol_error:
    case Kind::invalid_transport_offer:
    case Kind::not_implemented:
    case Kind::invalid_capabilities:
    case Kind::invalid_acknowledgement:
    case Kind::invalid_display_text:
    case Kind::invalid_resume:
    case Kind::invalid_state_sync:
    case Kind::invalid_handle_table:
    case Kind::invalid_manifest: return detail;
  }
  return detail;
}

// Both numbers are byte counts, with the actual size first. Swapping them would still compile but
// reverse the sentence.
PayloadError PayloadError::too_large(std::size_t size, std::size_t maximum) {
  return PayloadError{Kind::payload_too_large, size, maximum, {}, {}};
}

PayloadError PayloadError::malformed(const proto3::DecodeError& error) {
  return PayloadError{Kind::malformed_payload, 0, 0, {}, error.text()};
}

// A wrong length keeps the received byte count. Any other identity failure is reported with the
// text for a nil identity, so a new kind in IdentityBytesError would need a branch of its own
// here.
PayloadError PayloadError::identity(const IdentityBytesError& error) {
  if (error.kind == IdentityBytesError::Kind::length) {
    return PayloadError{Kind::identity_length, error.length, 0, error.field, {}};
  }
  return PayloadError{Kind::invalid_identity, 0, 0, error.field, IdentityError{IdentityError::Kind::nil}.text()};
}

// Keeps just the text of the inner error; its kind and numbers are not available to callers
// afterwards.
PayloadError PayloadError::wrapping(Kind kind, std::string text) {
  return PayloadError{kind, 0, 0, {}, std::move(text)};
}

// Leaves field and detail empty. A caller whose kind needs a detail sets it afterwards, as the
// command decoder does for gesture_value.
PayloadError PayloadError::of(Kind kind, std::uint64_t number, std::uint64_t second) {
  return PayloadError{kind, number, second, {}, {}};
}

}  // namespace brindlex::protocol
