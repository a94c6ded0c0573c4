#pragma once
// The one error of every payload decoder and of the conversions the payloads share.

#include <cstdint>
#include <string>
#include <string_view>

#include "brindlex/proto3/error.hpp"
#include "brindlex/protocol/identity.hpp"

namespace brindlex::protocol {

// Maximum sizes that decoders check before they decode.
inline constexpr std::size_t kMaxControlPayloadBytes = 4096;
inline constexpr std::size_t kMaxStructuredPayloadBytes = 4194304;

struct PayloadError {
  enum class Kind : std::uint8_t {
    payload_too_large,
    malformed_payload,
    missing_version,
    missing_delivery_token,
    missing_causal_origin,
    missing_capability_field,
    missing_descriptor_field,
    unknown_protocol_error_code,
    invalid_version,
    unknown_transport_tag,
    unknown_capability_tag,
    unknown_gesture_phase,
    zero_sequence,
    unknown_observation_cause,
    unknown_acknowledgement_status,
    unknown_resume_mode,
    unknown_resume_reason,
    invalid_normalized_value,
    invalid_descriptor,
    unknown_value_kind,
    unknown_display_text_tag,
    identity_length,
    invalid_identity,
    invalid_transport_limits,
    invalid_protocol_error,
    invalid_transport_offer,
    not_implemented,
    invalid_capabilities,
    gesture_value,
    revision_ahead_of_state,
    invalid_acknowledgement,
    invalid_display_text,
    invalid_resume,
    invalid_state_sync,
    invalid_handle_table,
    invalid_manifest,
  };

  Kind kind;
  // payload_too_large: the size; tag errors: the code; descriptor errors: the descriptor index.
  std::uint64_t number = 0;
  // payload_too_large: the maximum; unknown_value_kind and unknown_display_text_tag: the code.
  std::uint64_t second = 0;
  IdentityField field = IdentityField::session_id;  // identity_length, invalid_identity
  // malformed_payload: the decoder's description; missing_*_field: the field name;
  // unknown_transport_tag: "wire codec" or "compression"; the code-or-text tag errors: the text
  // when a name was refused (empty when a code was); gesture_value: the phase text, empty for
  // cancel; wrapping variants: the wrapped error's text, unchanged.
  std::string detail;

  [[nodiscard]] std::string text() const;

  static PayloadError too_large(std::size_t size, std::size_t maximum);
  static PayloadError malformed(const proto3::DecodeError& error);
  static PayloadError identity(const IdentityBytesError& error);
  // A variant that carries another error: its text is kept as it is.
  static PayloadError wrapping(Kind kind, std::string text);
  static PayloadError of(Kind kind, std::uint64_t number = 0, std::uint64_t second = 0);
};

}  // namespace brindlex::protocol
