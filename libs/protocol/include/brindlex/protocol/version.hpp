#pragma once
// Protocol versions, message types and the gate that admits a message type under a version.

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "brindlex/base/error.hpp"

namespace brindlex::protocol {

struct ProtocolVersion {
  std::uint16_t major = 0;
  std::uint16_t minor = 0;

  // "major.minor", both in decimal.
  [[nodiscard]] std::string text() const;
  friend constexpr auto operator<=>(const ProtocolVersion&, const ProtocolVersion&) = default;
};

// The newest version this system speaks.
inline constexpr ProtocolVersion kNewestProtocolVersion{1, 5};

struct ProtocolVersionError {
  enum class Kind : std::uint8_t {
    missing_separator,
    invalid_major,
    invalid_minor,
    not_canonical,
    major_too_large,
    minor_too_large,
  };
  Kind kind;

  [[nodiscard]] std::string text() const;
  friend bool operator==(const ProtocolVersionError&, const ProtocolVersionError&) = default;
};

// From the two 32-bit numbers of a `Version` message or of the envelope.
base::Result<ProtocolVersion, ProtocolVersionError> protocol_version_from_wire(std::uint32_t major,
                                                                                std::uint32_t minor);
// From the text "major.minor" in its canonical form (no sign, no leading zeros).
base::Result<ProtocolVersion, ProtocolVersionError> protocol_version_parse(std::string_view text);

enum class MessageType : std::uint16_t {
  TransportOffer = 1,
  TransportAccept = 2,
  ProtocolError = 3,
  SessionSetup = 4,
  ParameterManifest = 100,
  ParameterCommand = 101,
  ParameterUpdate = 102,
  ParameterAcknowledgement = 103,
  ParameterObservation = 104,
  ParameterDisplayTextRequest = 105,
  ParameterDisplayTextResponse = 106,
  StateSnapshot = 110,
  StateDelta = 111,
  StateResume = 112,
  StateResumePlan = 113,
  Capabilities = 120,
  Telemetry = 200,
  DocumentUpdate = 300,
};

struct MessageTypeError {
  enum class Kind : std::uint8_t { unknown_tag, unknown_name };
  Kind kind;
  std::uint32_t code = 0;  // unknown_tag
  std::string name;        // unknown_name

  [[nodiscard]] std::string text() const;
  friend bool operator==(const MessageTypeError&, const MessageTypeError&) = default;
};

base::Result<MessageType, MessageTypeError> message_type_from_code(std::uint32_t code);
base::Result<MessageType, MessageTypeError> message_type_from_name(std::string_view name);
constexpr std::uint32_t message_type_code(MessageType type) { return static_cast<std::uint32_t>(type); }
// The dotted name ("state.snapshot").
std::string_view message_type_name(MessageType type);
// The first version that has the type.
ProtocolVersion message_type_minimum_version(MessageType type);

struct CompatibilityError {
  enum class Kind : std::uint8_t { wrong_protocol, unsupported_version, message_unavailable_in_version };
  Kind kind;
  std::string protocol;                      // wrong_protocol
  ProtocolVersion version;                   // unsupported_version, message_unavailable_in_version
  MessageType message_type = MessageType::TransportOffer;  // message_unavailable_in_version
  ProtocolVersion minimum_version;           // message_unavailable_in_version

  [[nodiscard]] std::string text() const;
  friend bool operator==(const CompatibilityError&, const CompatibilityError&) = default;
};

// The version gate: versions 1.0 to 1.5 exist, and each type needs its minimum.
base::Result<void, CompatibilityError> protocol_check_message_version(MessageType type, ProtocolVersion version);

}  // namespace brindlex::protocol
