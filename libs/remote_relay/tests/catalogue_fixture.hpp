#pragma once
// Descriptors, manifests and hex chunks of one published instance, built with the protocol model's
// own functions, for the catalogue's tests, benchmark and fuzz target.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "brindlex/base/hex.hpp"
#include "brindlex/protocol/descriptor.hpp"
#include "brindlex/protocol/manifest.hpp"
#include "brindlex/remote_relay/catalogue.hpp"

namespace brindlex::remote_relay::catalogue_fixture {

// Sixteen bytes of `tag` ending in `number` (big-endian), so numbers order the ids.
inline protocol::Identity id(std::uint8_t tag, std::uint32_t number) {
  std::vector<std::uint8_t> bytes(16, tag);
  for (std::size_t index = 0; index < 4; ++index) {
    bytes[12 + index] = static_cast<std::uint8_t>(number >> (24 - 8 * index));
  }
  return protocol::Identity::from_bytes(bytes, protocol::IdentityField::parameter_id).value();
}

inline const protocol::Identity kInstance = id(0xab, 1);
inline const protocol::Identity kOtherInstance = id(0xab, 2);
inline const CatalogueIdentity kIdentity{id(0xa1, 1).uuid(), kInstance.uuid(), id(0xc3, 1).uuid()};
inline constexpr protocol::ProtocolVersion kVersion{1, 5};
inline constexpr protocol::ParameterFlags kReadWrite{true, true, false, false};

// Native ids of one varint width, so that a descriptor's size depends on its name alone.
inline constexpr std::uint32_t kNativeIdBase = 0x10000000;

// Parameter `number` of the instance; its name is padded with "x" to `name_bytes` to size it.
inline protocol::ParameterDescriptor descriptor(std::uint32_t number, protocol::ParameterFlags flags = kReadWrite,
                                                std::size_t name_bytes = 6,
                                                const protocol::Identity& instance = kInstance) {
  std::string name = "P" + std::to_string(number);
  if (name.size() < name_bytes) name.append(name_bytes - name.size(), 'x');
  return protocol::parameter_descriptor_validate(
             protocol::ParameterDescriptorFields{instance, id(0xde, number), protocol::NativeParameterId{kNativeIdBase + number}, name,
                                                 std::nullopt, {"Main"}, std::nullopt, 0.25,
                                                 protocol::ContinuousKind{}, flags, std::nullopt, false,
                                                 protocol::ControlHint{}, {}})
      .value();
}

// Parameters first .. first + count - 1.
inline std::vector<protocol::ParameterDescriptor> descriptors(std::uint32_t first, std::uint32_t count,
                                                              std::size_t name_bytes = 6) {
  std::vector<protocol::ParameterDescriptor> out;
  for (std::uint32_t number = first; number < first + count; ++number) {
    out.push_back(descriptor(number, kReadWrite, name_bytes));
  }
  return out;
}

inline protocol::ParameterManifest manifest(std::vector<protocol::ParameterDescriptor> list,
                                            protocol::ProtocolVersion version = kVersion) {
  return protocol::parameter_manifest_new(version, std::move(list)).value();
}

inline std::string chunk(std::vector<protocol::ParameterDescriptor> list, protocol::ProtocolVersion version = kVersion) {
  return base::hex_encode(protocol::protocol_encode_parameter_manifest(manifest(std::move(list), version)));
}

// `count` chunks of `per_chunk` consecutive parameters from parameter 1 on.
inline std::vector<std::string> chunks(std::uint32_t count, std::uint32_t per_chunk, std::size_t name_bytes = 6) {
  std::vector<std::string> out;
  for (std::uint32_t index = 0; index < count; ++index) {
    out.push_back(chunk(descriptors(1 + index * per_chunk, per_chunk, name_bytes)));
  }
  return out;
}

// The name length that makes a manifest of one descriptor encode to exactly `bytes` bytes.
inline std::size_t name_bytes_for_single_manifest(std::size_t bytes) {
  // Away from the varint length steps each name byte adds one encoded byte.
  const std::size_t probe = bytes / 2;
  const std::size_t probed = protocol::protocol_encode_parameter_manifest(manifest({descriptor(1, kReadWrite, probe)})).size();
  return probe + (bytes - probed);
}

}  // namespace brindlex::remote_relay::catalogue_fixture
