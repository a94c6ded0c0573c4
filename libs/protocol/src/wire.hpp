/*
 * Turns proto3 reading results into payload errors and moves versions and identities between wire
 * and checked form. A decoder passes its bytes and size limit to read, collects raw fields through
 * the visitor, then converts them with to_version and to_identity, which do the validation.
 */
#pragma once
// Wire helpers that the payload codecs of this library share.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "brindlex/base/error.hpp"
#include "brindlex/proto3/reader.hpp"
#include "brindlex/proto3/writer.hpp"
#include "brindlex/protocol/payload_error.hpp"
#include "brindlex/protocol/version.hpp"

namespace brindlex::protocol::wire {

// The `Version` message as read, before its range check.
struct Version {
  // Kept at 32 bits so that 65536 reaches to_version and is refused there. A field absent from the
  // wire leaves 0.
  std::uint32_t major = 0;
  std::uint32_t minor = 0;
};

inline proto3::Status read_version(Version& out, proto3::Field& field) {
  switch (field.number()) {
    case 1: return field.read(out.major);
    case 2: return field.read(out.minor);
    // An unknown field number counts as success and leaves the output as it was.
    default: return {};
  }
}

template <class Sink>
void write_version(Sink& sink, std::uint32_t number, ProtocolVersion version) {
  sink.message(number, [&](auto& inner) {
    // Field numbers 1 and 2 must match those in read_version.
    inner.uint32(1, version.major);
    inner.uint32(2, version.minor);
  });
}

inline base::Result<ProtocolVersion, PayloadError> to_version(const Version& version) {
  auto checked = protocol_version_from_wire(version.major, version.minor);
  if (!checked) return std::unexpected(PayloadError::wrapping(PayloadError::Kind::invalid_version, checked.error().text()));
  return *checked;
}

// Reads a payload's fields, refusing an oversized payload before anything is decoded or allocated.
template <class Visit>
base::Result<void, PayloadError> read(std::span<const std::uint8_t> payload, std::size_t maximum, Visit&& visit) {
  // The limit is inclusive: a payload of exactly maximum bytes is read.
  if (payload.size() > maximum) return std::unexpected(PayloadError::too_large(payload.size(), maximum));
  if (auto status = proto3::read_message(payload, visit); !status) {
    return std::unexpected(PayloadError::malformed(status.error()));
  }
  return {};
}

inline base::Result<Identity, PayloadError> to_identity(std::span<const std::uint8_t> bytes, IdentityField field) {
  auto identity = Identity::from_bytes(bytes, field);
  if (!identity) return std::unexpected(PayloadError::identity(identity.error()));
  return *identity;
}

// The span owns nothing, so the identity must outlive its use.
inline std::span<const std::uint8_t> bytes_of(const Identity& identity) { return identity.bytes(); }

}  // namespace brindlex::protocol::wire
