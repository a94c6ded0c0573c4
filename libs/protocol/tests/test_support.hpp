/*
 * Gives the protocol tests ready-made identities, transports, descriptors and byte strings. The
 * builders unwrap their results with value(), so they are meant for valid input; tests of refusals
 * call the checked functions themselves.
 */
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string_view>
#include <vector>

#include "brindlex/protocol/identity.hpp"
#include "brindlex/protocol/transport.hpp"

namespace brindlex::protocol::testing {

inline Identity id(std::string_view text) { return protocol_parse_identity(text).value(); }

inline const Identity kSession = id("11111111-2222-4333-8444-555555555555");
inline const Identity kSource = id("66666666-7777-4888-9999-aaaaaaaaaaaa");

// Decompressed must be at least frame: a caller that raises frame above 8192 has to pass both.
inline NegotiatedTransport transport(std::uint16_t minor, std::uint32_t frame = 8192, std::uint32_t decompressed = 8192) {
  return negotiated_transport_new({1, minor}, WireCodec::Protobuf, Compression::None,
                                  check_transport_limits(frame, decompressed).value())
      .value();
}

inline std::vector<std::uint8_t> bytes_of(std::initializer_list<int> values) {
  std::vector<std::uint8_t> out;
  for (const int value : values) out.push_back(static_cast<std::uint8_t>(value));
  return out;
}

// A 4096-byte control payload, the largest allowed, holding one unknown field 31 of 4092 bytes and so
// nothing the decoder knows: it gets past the size check to the decoder's first field check.
inline std::vector<std::uint8_t> largest_control_payload() {
  // The key fa 01 is 250, which is field 31 with wire type 2, and the length fc 1f is 124 + 31 *
  // 128 = 4092. With these four bytes that makes 4096.
  std::vector<std::uint8_t> payload = bytes_of({0xfa, 0x01, 0xfc, 0x1f});
  payload.resize(4096, 0);
  return payload;
}

inline std::vector<std::uint8_t> concat(std::vector<std::uint8_t> left, const std::vector<std::uint8_t>& right) {
  left.insert(left.end(), right.begin(), right.end());
  return left;
}

}  // namespace brindlex::protocol::testing

#include "brindlex/protocol/descriptor.hpp"

namespace brindlex::protocol::testing {

// A valid continuous descriptor's fields.
inline ParameterDescriptorFields continuous_fields(const Identity& instance, const Identity& parameter,
                                                   std::string name = "Cutoff") {
  // The values are matched to the fields by position, so they must follow the order in which the
  // struct declares them.
  return ParameterDescriptorFields{instance,
                                   parameter,
                                   NativeParameterId{std::uint32_t{7}},
                                   std::move(name),
                                   std::nullopt,
                                   {},
                                   std::nullopt,
                                   0.5,
                                   ContinuousKind{},
                                   ParameterFlags{true, true, true, false},
                                   std::nullopt,
                                   false,
                                   ControlHint{},
                                   {}};
}

inline ParameterDescriptor descriptor(const Identity& instance, const Identity& parameter, std::string name = "Cutoff") {
  return parameter_descriptor_validate(continuous_fields(instance, parameter, std::move(name))).value();
}

// The identity whose 16 bytes are all `byte`, except the last, which is `last`.
inline Identity numbered(std::uint8_t byte, std::uint8_t last = 1) {
  // The field passed to from_bytes stays instance_id even where the result serves as a parameter
  // or session. Differing last bytes give distinct identities that sort by that byte.
  std::vector<std::uint8_t> bytes(16, byte);
  bytes[15] = last;
  return Identity::from_bytes(bytes, IdentityField::instance_id).value();
}

}  // namespace brindlex::protocol::testing
