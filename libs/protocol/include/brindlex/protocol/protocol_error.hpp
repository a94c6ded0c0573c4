#pragma once
// The protocol.error payload.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "brindlex/base/error.hpp"
#include "brindlex/protocol/identity.hpp"
#include "brindlex/protocol/version.hpp"

namespace brindlex::protocol {

// Carried unchanged between memory and wire; the named codes are the ones this system gives meaning.
enum class ProtocolErrorCode : std::uint16_t {
  version_unsupported = 2,    // version compatibility: lists the supported versions
  version_incompatible = 7,   // version compatibility: lists the supported versions
  message_refused = 10,       // every protocol.error this system sends
};

inline constexpr std::size_t kMaxProtocolErrorMessageBytes = 512;
inline constexpr std::size_t kMaxSupportedVersions = 16;

struct ProtocolErrorBuildError {
  enum class Kind : std::uint8_t {
    empty_message,
    message_contains_nul,
    message_too_long,
    too_many_supported_versions,
    versions_not_strictly_increasing,
    unpublished_supported_version,
    supported_versions_required,
  };
  Kind kind;
  std::size_t actual = 0;   // message_too_long, too_many_supported_versions
  std::size_t maximum = 0;  // message_too_long, too_many_supported_versions

  [[nodiscard]] std::string text() const;
  friend bool operator==(const ProtocolErrorBuildError&, const ProtocolErrorBuildError&) = default;
};

class ProtocolError {
 public:
  [[nodiscard]] ProtocolErrorCode code() const { return code_; }
  [[nodiscard]] const std::string& message() const { return message_; }
  [[nodiscard]] const std::optional<Identity>& related_message_id() const { return related_message_id_; }
  [[nodiscard]] bool last_heading() const { return last_heading_; }
  [[nodiscard]] const std::vector<ProtocolVersion>& supported_versions() const { return supported_versions_; }

 private:
  friend base::Result<ProtocolError, ProtocolErrorBuildError> protocol_error_new(ProtocolErrorCode, std::string,
                                                                                 std::optional<Identity>, bool,
                                                                                 std::vector<ProtocolVersion>);
  ProtocolError() = default;
  ProtocolErrorCode code_{};
  std::string message_;
  std::optional<Identity> related_message_id_;
  bool last_heading_ = false;
  std::vector<ProtocolVersion> supported_versions_;
};

// The message: not blank, no NUL, at most 512 bytes. The versions: at most 16, strictly
// increasing, never 0.0, and required for the version-compatibility codes 2 and 7.
base::Result<ProtocolError, ProtocolErrorBuildError> protocol_error_new(
    ProtocolErrorCode code, std::string message, std::optional<Identity> related_message_id, bool last_heading,
    std::vector<ProtocolVersion> supported_versions);

std::vector<std::uint8_t> protocol_encode_protocol_error(const ProtocolError& error);

}  // namespace brindlex::protocol
