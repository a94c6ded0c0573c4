/*
 * Converts protocol versions and message types between their wire, text and enum forms, and
 * decides whether a message type may be used at a given version. One constant table ties a type to
 * its name and to the lowest minor version that allows it, and lookups by type, code or name scan
 * that same table. Version text passes through the same range check as numbers read from the wire.
 * Errors are returned as values holding a kind and its data, and become sentences when text() is
 * called.
 */
#include "brindlex/base/error.hpp"
#include "brindlex/protocol/version.hpp"

#include <array>
#include <algorithm>

namespace brindlex::protocol {
namespace {

struct MessageTypeInfo {
  MessageType type;
  std::string_view name;
  // Counted under major version 1, which message_type_minimum_version adds.
  std::uint16_t minimum_minor;
};

// The size is spelled out, so a new message type needs both a row and a higher count. An extra row
// alone does not compile, and a higher count alone leaves a value-initialized entry with an empty
// name.
constexpr std::array<MessageTypeInfo, 18> kMessageTypes{{
    {MessageType::TransportOffer, "transport.offer", 0},
    {MessageType::TransportAccept, "transport.accept", 0},
    {MessageType::ProtocolError, "protocol.error", 0},
    {MessageType::SessionSetup, "session.setup", 2},
    {MessageType::ParameterManifest, "parameter.manifest", 0},
    {MessageType::ParameterCommand, "parameter.command", 0},
    {MessageType::ParameterUpdate, "parameter.update", 0},
    {MessageType::ParameterAcknowledgement, "parameter.acknowledgement", 1},
    {MessageType::ParameterObservation, "parameter.observation", 1},
    {MessageType::ParameterDisplayTextRequest, "parameter.display_text.request", 5},
    {MessageType::ParameterDisplayTextResponse, "parameter.display_text.response", 5},
    {MessageType::StateSnapshot, "state.snapshot", 2},
    {MessageType::StateDelta, "state.delta", 2},
    {MessageType::StateResume, "state.resume", 4},
    {MessageType::StateResumePlan, "state.resume.plan", 4},
    {MessageType::Capabilities, "capabilities", 3},
    {MessageType::Telemetry, "telemetry", 0},
    {MessageType::DocumentUpdate, "document.update", 0},
}};

// Returns a reference into static storage, so the name view that message_type_name hands out stays
// valid for the whole run.
const MessageTypeInfo& info(MessageType type) {
  for (const auto& entry : kMessageTypes) {
    if (entry.type == type) return entry;
  }
  return kMessageTypes.front();  // unreachable for a valid MessageType
}

// Digits only; a number beyond 32 bits saturates, so that it is reported as too large.
std::optional<std::uint32_t> parse_number(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    // Clamping after each digit keeps the product within 64 bits however long the text is:
    // "4294967296" is held at 4294967295, and a further 9 gives 42949672959 before it is clamped
    // again.
    value = std::min<std::uint64_t>(value * 10 + static_cast<std::uint64_t>(c - '0'), 0xffffffffU);
  }
  return static_cast<std::uint32_t>(value);
}

}  // namespace

std::string ProtocolVersion::text() const { return std::to_string(major) + "." + std::to_string(minor); }

std::string ProtocolVersionError::text() const {
  switch (kind) {
    case Kind::missing_separator: return "protocol version must have major.minor form";
    case Kind::invalid_major: return "protocol major version is invalid";
    case Kind::invalid_minor: return "protocol minor version is invalid";
    case Kind::not_canonical: return "protocol version is not in canonical form";
    case Kind::major_too_large: return "protocol major version exceeds u16";
    case Kind::minor_too_large: return "protocol minor version exceeds u16";
  }
  return {};
}

base::Result<ProtocolVersion, ProtocolVersionError> protocol_version_from_wire(std::uint32_t major,
                                                                                std::uint32_t minor) {
  // Both checks must come before the casts, which would turn 65536 into 0. With both numbers too
  // large, the major is the one reported.
  if (major > 0xffff) return std::unexpected(ProtocolVersionError{ProtocolVersionError::Kind::major_too_large});
  if (minor > 0xffff) return std::unexpected(ProtocolVersionError{ProtocolVersionError::Kind::minor_too_large});
  return ProtocolVersion{static_cast<std::uint16_t>(major), static_cast<std::uint16_t>(minor)};
}

base::Result<ProtocolVersion, ProtocolVersionError> protocol_version_parse(std::string_view text) {
  using Kind = ProtocolVersionError::Kind;
  const auto dot = text.find('.');
  // Exactly one dot is required, so "1" and "1.2.3" both end here. ".5" and "1." get past this
  // test and fail below, because parse_number refuses an empty text.
  if (dot == std::string_view::npos || text.find('.', dot + 1) != std::string_view::npos) {
    return std::unexpected(ProtocolVersionError{Kind::missing_separator});
  }
  const auto major = parse_number(text.substr(0, dot));
  if (!major) return std::unexpected(ProtocolVersionError{Kind::invalid_major});
  const auto minor = parse_number(text.substr(dot + 1));
  if (!minor) return std::unexpected(ProtocolVersionError{Kind::invalid_minor});
  auto version = protocol_version_from_wire(*major, *minor);
  if (!version) return version;
  // Printing the result and comparing it with the input catches leading zeros, which parse_number
  // accepts: "1.05" parses as 1.5, whose text differs.
  if (version->text() != text) return std::unexpected(ProtocolVersionError{Kind::not_canonical});
  return version;
}

std::string MessageTypeError::text() const {
  if (kind == Kind::unknown_tag) return "unknown message type tag " + std::to_string(code);
  return "unknown message type '" + name + "'";
}

base::Result<MessageType, MessageTypeError> message_type_from_code(std::uint32_t code) {
  for (const auto& entry : kMessageTypes) {
    // The code is matched against the table instead of being cast to the enum, so a number without
    // a row comes back as unknown_tag with that number in the error.
    if (message_type_code(entry.type) == code) return entry.type;
  }
  return std::unexpected(MessageTypeError{MessageTypeError::Kind::unknown_tag, code, {}});
}

base::Result<MessageType, MessageTypeError> message_type_from_name(std::string_view name) {
  for (const auto& entry : kMessageTypes) {
    if (entry.name == name) return entry.type;
  }
  return std::unexpected(MessageTypeError{MessageTypeError::Kind::unknown_name, 0, std::string(name)});
}

std::string_view message_type_name(MessageType type) { return info(type).name; }

ProtocolVersion message_type_minimum_version(MessageType type) { return {1, info(type).minimum_minor}; }

std::string CompatibilityError::text() const {
  switch (kind) {
    case Kind::wrong_protocol: return "expected protocol 'brindlex', found '" + protocol + "'";
    case Kind::unsupported_version: return "unsupported protocol version " + version.text();
    case Kind::message_unavailable_in_version:
      return "message type " + std::string(message_type_name(message_type)) + " requires protocol " +
             minimum_version.text() + " or newer, not " + version.text();
  }
  return {};
}

base::Result<void, CompatibilityError> protocol_check_message_version(MessageType type, ProtocolVersion version) {
  // A version newer than this library knows is refused whatever the message type. Past this point
  // the major is 1 on both sides, so comparing minors is enough.
  if (version.major != 1 || version.minor > kNewestProtocolVersion.minor) {
    CompatibilityError error{CompatibilityError::Kind::unsupported_version, {}, version, type, {}};
    return std::unexpected(error);
  }
  const auto minimum = message_type_minimum_version(type);
  // For StateResume at 1.2 the minimum is 1.4, and 2 < 4 gives "message type state.resume requires
  // protocol 1.4 or newer, not 1.2".
  if (version.minor < minimum.minor) {
    return std::unexpected(
        CompatibilityError{CompatibilityError::Kind::message_unavailable_in_version, {}, version, type, minimum});
  }
  return {};
}

}  // namespace brindlex::protocol
