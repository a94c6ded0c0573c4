/*
 * Compares the text of PayloadError values with exact strings. A single table pairs an error,
 * built through the class's factory functions and in places by setting a field afterwards, with
 * the sentence it must render, and one loop checks the pairs. No decoder runs here, so a failure
 * points at the rendering or the factories and not at payload parsing.
 */
#include "brindlex/protocol/payload_error.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace brindlex::protocol {
namespace {

// The decoders produce most variants (see their tests); this table pins every text, including the
// variants whose producers are other payloads' decoders.
TEST(PayloadError, RendersEveryVariant) {
  using Kind = PayloadError::Kind;
  // Takes the error by value and hands back the changed copy, so a row can attach a detail to a
  // factory result inside the initializer list. For some kinds the detail selects the wording:
  // unknown_gesture_phase with 9 renders "tag 9", while the same kind with the detail "hold"
  // renders the quoted name.
  auto with_detail = [](PayloadError error, std::string detail) {
    error.detail = std::move(detail);
    return error;
  };
  // Needs a named variable because the field is assigned after the factory call. The number is the
  // length found, 17, and the field supplies the name in front of it.
  PayloadError identity_length = PayloadError::of(Kind::identity_length, 17);
  identity_length.field = IdentityField::gesture_id;
  // Numbers fill the text in the order they are passed: of(unknown_value_kind, 1, 9) reads as
  // descriptor 1 and tag 9. Wrapping rows must print the given text unchanged, so single letters
  // are enough there. gesture_value has two wordings: one names the phase held in the detail, the
  // other, without a detail, is the cancel sentence.
  const std::vector<std::pair<PayloadError, std::string>> cases = {
      {PayloadError::too_large(4097, 4096), "structured payload is 4097 bytes; maximum is 4096"},
      {PayloadError::malformed(proto3::DecodeError{proto3::DecodeError::Kind::truncated_varint}),
       "malformed protobuf payload: truncated varint"},
      {PayloadError::of(Kind::missing_version), "negotiated version is required"},
      {PayloadError::of(Kind::missing_delivery_token), "compact delivery token is required"},
      {PayloadError::of(Kind::missing_causal_origin), "compact causal origin is required"},
      {with_detail(PayloadError::of(Kind::missing_capability_field), "control"), "capability field control is required"},
      {with_detail(PayloadError::of(Kind::missing_descriptor_field, 3), "flags"),
       "parameter descriptor 3 requires field flags"},
      {PayloadError::of(Kind::unknown_protocol_error_code, 99), "unknown protocol error code 99"},
      {PayloadError::wrapping(Kind::invalid_version, "protocol major version exceeds u16"),
       "protocol major version exceeds u16"},
      {with_detail(PayloadError::of(Kind::unknown_transport_tag, 2), "compression"), "unknown compression tag 2"},
      {PayloadError::wrapping(Kind::unknown_capability_tag, "inner"), "inner"},
      {PayloadError::of(Kind::unknown_gesture_phase, 9), "unknown gesture phase tag 9"},
      {with_detail(PayloadError::of(Kind::unknown_gesture_phase), "hold"), "unknown gesture phase 'hold'"},
      {PayloadError::of(Kind::zero_sequence), "message sequence must be non-zero"},
      {PayloadError::of(Kind::unknown_observation_cause, 4294967295), "unknown observation cause tag 4294967295"},
      {with_detail(PayloadError::of(Kind::unknown_observation_cause), "x"), "unknown observation cause 'x'"},
      {PayloadError::of(Kind::unknown_acknowledgement_status, 8), "unknown parameter acknowledgement status tag 8"},
      {with_detail(PayloadError::of(Kind::unknown_acknowledgement_status), "y"),
       "unknown parameter acknowledgement status 'y'"},
      {PayloadError::of(Kind::unknown_resume_mode, 5), "unknown state resume mode tag 5"},
      {PayloadError::of(Kind::unknown_resume_reason, 6), "unknown state resume reason tag 6"},
      {PayloadError::of(Kind::invalid_normalized_value), "payload contains an invalid normalized value"},
      {PayloadError::of(Kind::invalid_descriptor, 12), "parameter descriptor 12 is invalid"},
      {PayloadError::of(Kind::unknown_value_kind, 1, 9), "parameter descriptor 1 has unknown value-kind tag 9"},
      {PayloadError::of(Kind::unknown_display_text_tag, 2, 7), "parameter descriptor 2 has unknown display-text tag 7"},
      {identity_length, "gesture_id has 17 bytes; expected 16"},
      {PayloadError::identity(IdentityBytesError{IdentityBytesError::Kind::nil, IdentityField::plugin_id}),
       "invalid plugin_id: nil UUID is not a valid identity"},
      {PayloadError::wrapping(Kind::invalid_transport_limits, "a"), "a"},
      {PayloadError::wrapping(Kind::invalid_protocol_error, "b"), "b"},
      {PayloadError::wrapping(Kind::invalid_transport_offer, "c"), "c"},
      {PayloadError::wrapping(Kind::not_implemented, "d"), "d"},
      {PayloadError::wrapping(Kind::invalid_capabilities, "e"), "e"},
      {with_detail(PayloadError::of(Kind::gesture_value), "update"), "gesture phase update requires a normalized value"},
      {PayloadError::of(Kind::gesture_value), "cancel gesture must not carry a normalized value"},
      {PayloadError::of(Kind::revision_ahead_of_state), "parameter revision cannot exceed state revision"},
      {PayloadError::wrapping(Kind::invalid_acknowledgement, "f"), "f"},
      {PayloadError::wrapping(Kind::invalid_display_text, "g"), "g"},
      {PayloadError::wrapping(Kind::invalid_resume, "h"), "h"},
      {PayloadError::wrapping(Kind::invalid_state_sync, "i"), "i"},
      {PayloadError::wrapping(Kind::invalid_handle_table, "j"), "j"},
      {PayloadError::wrapping(Kind::invalid_manifest, "k"), "k"},
  };
  // A new kind has to be added to the table by hand, since nothing here counts the kinds.
  // EXPECT_EQ lets the remaining rows run after a mismatch.
  for (const auto& [error, text] : cases) EXPECT_EQ(error.text(), text);
}

}  // namespace
}  // namespace brindlex::protocol
