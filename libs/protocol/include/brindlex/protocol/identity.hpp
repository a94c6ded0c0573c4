#pragma once
// Identities, parameter addresses, normalized values and the identities derived from others.

#include <compare>
#include <cstring>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "brindlex/base/error.hpp"
#include "brindlex/base/uuid.hpp"

namespace brindlex::protocol {

struct IdentityError {
  enum class Kind : std::uint8_t { invalid, nil };
  Kind kind;

  [[nodiscard]] std::string text() const;
  friend bool operator==(const IdentityError&, const IdentityError&) = default;
};

// Names the field whose identity failed, in error texts.
enum class IdentityField : std::uint8_t {
  session_id = 0,
  source_id = 1,
  message_id = 2,
  origin_source_id = 3,
  origin_message_id = 4,
  related_message_id = 5,
  instance_id = 6,
  plugin_id = 7,
  parameter_id = 8,
  gesture_id = 9,
};
std::string_view identity_field_name(IdentityField field);

// Why a bytes field is not an identity: a length other than 16, or 16 zero bytes.
struct IdentityBytesError {
  enum class Kind : std::uint8_t { length, nil };
  Kind kind;
  IdentityField field;
  std::size_t length = 0;

  [[nodiscard]] std::string text() const;
  friend bool operator==(const IdentityBytesError&, const IdentityBytesError&) = default;
};

// A UUID that is never nil, compared as its 16 bytes.
class Identity {
 public:
  static base::Result<Identity, IdentityError> make(const base::Uuid& uuid);
  // Inline: every frame and payload checks several identities on the way in.
  static base::Result<Identity, IdentityBytesError> from_bytes(std::span<const std::uint8_t> bytes,
                                                                 IdentityField field) {
    if (bytes.size() != 16) return std::unexpected(IdentityBytesError{IdentityBytesError::Kind::length, field, bytes.size()});
    base::Uuid::Bytes copy;
    std::memcpy(copy.data(), bytes.data(), copy.size());
    std::uint64_t low = 0;
    std::uint64_t high = 0;
    std::memcpy(&low, copy.data(), 8);
    std::memcpy(&high, copy.data() + 8, 8);
    if ((low | high) == 0) return std::unexpected(IdentityBytesError{IdentityBytesError::Kind::nil, field, 16});
    return Identity(base::Uuid(copy));
  }

  [[nodiscard]] const base::Uuid& uuid() const { return uuid_; }
  [[nodiscard]] const base::Uuid::Bytes& bytes() const { return uuid_.bytes(); }
  // Lower-case hyphenated text.
  [[nodiscard]] std::string text() const { return uuid_.to_string(); }

  friend auto operator<=>(const Identity&, const Identity&) = default;

 private:
  explicit Identity(const base::Uuid& uuid) : uuid_(uuid) {}
  base::Uuid uuid_;
};

// Any standard UUID text form (32 digits, hyphenated, braced, "urn:uuid:"), either case.
base::Result<Identity, IdentityError> protocol_parse_identity(std::string_view text);

struct ParameterAddress {
  Identity instance_id;
  Identity parameter_id;

  // instance id ":" parameter id
  [[nodiscard]] std::string text() const;
  friend auto operator<=>(const ParameterAddress&, const ParameterAddress&) = default;
};

struct NormalizedValueError {
  enum class Kind : std::uint8_t { not_finite, out_of_range };
  Kind kind;
  double value = 0.0;

  [[nodiscard]] std::string text() const;
};

// Finite and within [0.0, 1.0]; -0.0 is accepted.
base::Result<double, NormalizedValueError> protocol_check_normalized_value(double value);

// The namespaces of the two derived identities; every deliverable uses these same values.
inline constexpr base::Uuid kMessageIdNamespace{base::Uuid::Bytes{
    0x35, 0x66, 0xfe, 0xcf, 0x58, 0xc2, 0x43, 0xbb, 0x9a, 0x6a, 0x8c, 0xf0, 0x94, 0x70, 0x87, 0x48}};
inline constexpr base::Uuid kPluginFingerprintNamespace{base::Uuid::Bytes{
    0xe2, 0xee, 0x7e, 0xbf, 0xa5, 0x8d, 0x5f, 0x92, 0xae, 0xbb, 0x8d, 0xa0, 0x68, 0x75, 0x2f, 0x9c}};

// Version 5 over the session id, the source id and the big-endian sequence.
Identity protocol_derive_message_id(const Identity& session_id, const Identity& source_id, std::uint64_t sequence);

struct PluginFingerprintError {
  enum class Kind : std::uint8_t { empty_adapter_namespace, empty_native_identity };
  Kind kind;

  [[nodiscard]] std::string text() const;
  friend bool operator==(const PluginFingerprintError&, const PluginFingerprintError&) = default;
};

// Version 5 of (version 5 of the fingerprint namespace over the adapter namespace) over the native
// identity. Empty means zero bytes: white space is a name like any other.
base::Result<Identity, PluginFingerprintError> plugin_fingerprint_new(std::string_view adapter_namespace,
                                                                       std::string_view native_identity);

}  // namespace brindlex::protocol

template <>
struct std::hash<brindlex::protocol::Identity> {
  std::size_t operator()(const brindlex::protocol::Identity& identity) const noexcept {
    return std::hash<brindlex::base::Uuid>{}(identity.uuid());
  }
};
