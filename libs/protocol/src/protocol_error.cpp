/*
 * Builds, describes and encodes the error message that one side of the protocol sends to the
 * other. protocol_error_new checks the message text and the advertised versions and is the step
 * that fills a ProtocolError; the encoder then writes it without further checks. A refused input
 * gives a ProtocolErrorBuildError, which is about the construction and is not itself sent by this
 * code.
 */
#include "brindlex/base/error.hpp"
#include "brindlex/protocol/protocol_error.hpp"

#include <algorithm>

#include "brindlex/base/text.hpp"
#include "wire.hpp"

namespace brindlex::protocol {

std::string ProtocolErrorBuildError::text() const {
  switch (kind) {
    case Kind::empty_message: return "protocol error message cannot be blank";
    case Kind::message_contains_nul: return "protocol error message cannot contain NUL";
    case Kind::message_too_long:
      return "protocol error message is " + std::to_string(actual) + " bytes; maximum is " + std::to_string(maximum);
    case Kind::too_many_supported_versions:
      return "protocol error advertises " + std::to_string(actual) + " versions; maximum is " +
             std::to_string(maximum);
    case Kind::versions_not_strictly_increasing:
      return "supported protocol versions must be unique and strictly increasing";
    case Kind::unpublished_supported_version: return "foundation protocol version 0.0 cannot be advertised";
    case Kind::supported_versions_required: return "version compatibility errors must advertise supported versions";
  }
  return {};
}

// Returns the first rule that fails: message text, number of versions, their order, version 0.0,
// and last the code that needs a list. The string and the list are taken by value and moved into
// the result.
base::Result<ProtocolError, ProtocolErrorBuildError> protocol_error_new(
    ProtocolErrorCode code, std::string message, std::optional<Identity> related_message_id, bool last_heading,
    std::vector<ProtocolVersion> supported_versions) {
  using Kind = ProtocolErrorBuildError::Kind;
  if (base::is_blank(message)) return std::unexpected(ProtocolErrorBuildError{Kind::empty_message});
  if (base::contains_nul(message)) return std::unexpected(ProtocolErrorBuildError{Kind::message_contains_nul});
  if (message.size() > kMaxProtocolErrorMessageBytes) {
    return std::unexpected(
        ProtocolErrorBuildError{Kind::message_too_long, message.size(), kMaxProtocolErrorMessageBytes});
  }
  if (supported_versions.size() > kMaxSupportedVersions) {
    return std::unexpected(ProtocolErrorBuildError{Kind::too_many_supported_versions, supported_versions.size(),
                                                   kMaxSupportedVersions});
  }
  // Starts at 1 to compare each entry with the one before it, so an empty list or a single version
  // passes without a comparison.
  for (std::size_t index = 1; index < supported_versions.size(); ++index) {
    // Demanding strictly less refuses repeats as well as descents: 1.0, 1.2, 1.2 fails at index 2,
    // and 1.2, 1.0 fails at index 1.
    if (!(supported_versions[index - 1] < supported_versions[index])) {
      return std::unexpected(ProtocolErrorBuildError{Kind::versions_not_strictly_increasing});
    }
  }
  if (std::find(supported_versions.begin(), supported_versions.end(), ProtocolVersion{0, 0}) !=
      supported_versions.end()) {
    return std::unexpected(ProtocolErrorBuildError{Kind::unpublished_supported_version});
  }
  // An error about versions is of use to the receiver only if it says which versions would work,
  // so these two codes need at least one. For other codes an empty list is fine.
  if ((code == ProtocolErrorCode::version_unsupported || code == ProtocolErrorCode::version_incompatible) &&
      supported_versions.empty()) {
    return std::unexpected(ProtocolErrorBuildError{Kind::supported_versions_required});
  }
  ProtocolError error;
  error.code_ = code;
  error.message_ = std::move(message);
  error.related_message_id_ = related_message_id;
  error.last_heading_ = last_heading;
  error.supported_versions_ = std::move(supported_versions);
  return error;
}

std::vector<std::uint8_t> protocol_encode_protocol_error(const ProtocolError& error) {
  return proto3::encode([&](auto& sink) {
    sink.enumeration(1, static_cast<std::int32_t>(error.code()));
    sink.string(2, error.message());
    // The related message is optional; without one, field 3 is left out altogether.
    if (error.related_message_id()) sink.bytes(3, wire::bytes_of(*error.related_message_id()));
    sink.boolean(4, error.last_heading());
    // Each version becomes its own record of field 5, in the strictly increasing order checked
    // above.
    for (const auto version : error.supported_versions()) wire::write_version(sink, 5, version);
  });
}

}  // namespace brindlex::protocol
