/*
 * Creates and checks the identities, derived identifiers and normalized values that messages
 * carry. Identities pass through `Identity::make`, whether they are parsed from text or derived by
 * hashing. The derived ones are version-5 UUIDs, so equal inputs give equal identities on every
 * machine. Failures come back as small error values whose `text` methods build the wording.
 */
#include "brindlex/base/error.hpp"
#include "brindlex/protocol/identity.hpp"

#include <array>
#include <cmath>

#include "brindlex/base/byte_order.hpp"
#include "brindlex/base/number_text.hpp"

namespace brindlex::protocol {

std::string IdentityError::text() const {
  return kind == Kind::nil ? "nil UUID is not a valid identity" : "identity must be a valid UUID";
}

std::string_view identity_field_name(IdentityField field) {
  // These names go into error texts; the two origin fields use a dotted path to tell them from the
  // envelope's own fields.
  switch (field) {
    case IdentityField::session_id: return "session_id";
    case IdentityField::source_id: return "source_id";
    case IdentityField::message_id: return "message_id";
    case IdentityField::origin_source_id: return "origin.source_id";
    case IdentityField::origin_message_id: return "origin.message_id";
    case IdentityField::related_message_id: return "related_message_id";
    case IdentityField::instance_id: return "instance_id";
    case IdentityField::plugin_id: return "plugin_id";
    case IdentityField::parameter_id: return "parameter_id";
    case IdentityField::gesture_id: return "gesture_id";
  }
  return {};
}

std::string IdentityBytesError::text() const {
  const std::string name(identity_field_name(field));
  if (kind == Kind::length) return name + " has " + std::to_string(length) + " bytes; expected 16";
  // Apart from a wrong length, a nil UUID is the only failure worded here, so the sentence is
  // borrowed from `IdentityError`.
  return "invalid " + name + ": " + IdentityError{IdentityError::Kind::nil}.text();
}

base::Result<Identity, IdentityError> Identity::make(const base::Uuid& uuid) {
  // Refusing nil here lets the derivation functions below dereference the result directly.
  if (uuid.is_nil()) return std::unexpected(IdentityError{IdentityError::Kind::nil});
  return Identity(uuid);
}

base::Result<Identity, IdentityError> protocol_parse_identity(std::string_view text) {
  const auto uuid = base::Uuid::parse(text, base::UuidForms::all);
  // Unreadable text is `invalid`, while a well-formed nil UUID gets past this line and is refused
  // by `Identity::make` as `nil`.
  if (!uuid) return std::unexpected(IdentityError{IdentityError::Kind::invalid});
  return Identity::make(*uuid);
}

std::string ParameterAddress::text() const { return instance_id.text() + ":" + parameter_id.text(); }

std::string NormalizedValueError::text() const {
  if (kind == Kind::not_finite) return "normalized value must be finite";
  return "normalized value " + base::plain_decimal_text(value) + " is outside [0.0, 1.0]";
}

base::Result<double, NormalizedValueError> protocol_check_normalized_value(double value) {
  // Finiteness is tested first, so infinity is reported as `not_finite` and not as merely out of
  // range.
  if (!std::isfinite(value)) return std::unexpected(NormalizedValueError{NormalizedValueError::Kind::not_finite, value});
  // Both ends are allowed: 0.0 and 1.0 pass, 1.01 does not.
  if (!(value >= 0.0 && value <= 1.0)) {
    return std::unexpected(NormalizedValueError{NormalizedValueError::Kind::out_of_range, value});
  }
  return value;
}

Identity protocol_derive_message_id(const Identity& session_id, const Identity& source_id, std::uint64_t sequence) {
  // The hashed name is 16 bytes of session, 16 of source and 8 of sequence, 40 in total. Changing
  // the order or width would change every derived identity.
  std::array<std::uint8_t, 40> name{};
  std::copy(session_id.bytes().begin(), session_id.bytes().end(), name.begin());
  std::copy(source_id.bytes().begin(), source_id.bytes().end(), name.begin() + 16);
  // Big-endian order is fixed so that the result does not depend on the host's byte order.
  base::write_be(name, 32, sequence);
  // A version-5 UUID has its version bits set, so it is never nil.
  return *Identity::make(base::Uuid::v5(kMessageIdNamespace, name));
}

std::string PluginFingerprintError::text() const {
  return kind == Kind::empty_adapter_namespace ? "plugin fingerprint adapter namespace cannot be empty"
                                               : "plugin fingerprint native identity cannot be empty";
}

base::Result<Identity, PluginFingerprintError> plugin_fingerprint_new(std::string_view adapter_namespace,
                                                                       std::string_view native_identity) {
  // When both arguments are empty, the namespace error is the one returned.
  if (adapter_namespace.empty()) {
    return std::unexpected(PluginFingerprintError{PluginFingerprintError::Kind::empty_adapter_namespace});
  }
  if (native_identity.empty()) {
    return std::unexpected(PluginFingerprintError{PluginFingerprintError::Kind::empty_native_identity});
  }
  // Hashing in two steps keeps the boundary between the inputs. Joined as plain text, "ab" with
  // "c" and "a" with "bc" would be the same name; here they start from different adapter
  // namespaces.
  const auto adapter = base::Uuid::v5(kPluginFingerprintNamespace, adapter_namespace);
  return *Identity::make(base::Uuid::v5(adapter, native_identity));
}

}  // namespace brindlex::protocol
