/*
 * Turns a plain list of native identifiers into registrations and a manifest for tests. Data runs
 * from descriptor fields through validation to one registration, then to a list, a registration
 * set and the manifest. The descriptors, the set and the manifest all take their instance from the
 * one shared topology, so they agree with each other.
 */
#pragma once
// Registrations of one hosted instance, valid unless a test changes them: parameter i has the
// native identifier given, the native range (0, 2), its default at 1 and its current value at 0.5.

#include <cstdint>
#include <string>
#include <vector>

#include "brindlex/plugin_host/hosted_bridge/hosted_manifest.hpp"

namespace brindlex::plugin_host::hosted_bridge::testing {

// The same family and number give the same identity, so a test can rebuild one to compare with.
// The number fills the last four bytes, high byte first: 258 sets byte 14 to 1 and byte 15 to 2.
inline Identity test_identity(std::uint8_t family, std::uint32_t number) {
  base::Uuid::Bytes bytes{};
  bytes[0] = family;
  bytes[6] = 0x40;  // version 4
  // The top bits 10 mark the standard UUID variant.
  bytes[8] = 0x80;
  bytes[12] = static_cast<std::uint8_t>(number >> 24);
  bytes[13] = static_cast<std::uint8_t>(number >> 16);
  bytes[14] = static_cast<std::uint8_t>(number >> 8);
  bytes[15] = static_cast<std::uint8_t>(number);
  return *Identity::make(base::Uuid(bytes));
}

// Families 1 to 3 are taken here and parameters use 4, so equal numbers never collide.
inline const HostedTopology kTopology{test_identity(1, 1), test_identity(2, 1), test_identity(3, 1)};

// The fields come back unvalidated, so a test can alter them before registration_from checks them.
inline protocol::ParameterDescriptorFields descriptor_fields(std::uint32_t native_id, const Identity& parameter_id,
                                                             double normalized_default = 0.5) {
  protocol::ParameterDescriptorFields fields{.instance_id = kTopology.instance_id,
                                             .parameter_id = parameter_id,
                                             .native_id = NativeParameterId{native_id},
                                             .name = "Parameter " + std::to_string(native_id),
                                             .short_name = std::nullopt,
                                             .module_path = {},
                                             .semantic_path = std::nullopt,
                                             .normalized_default = normalized_default,
                                             .value_kind = protocol::ContinuousKind{},
                                             .flags = {true, true, true, false},
                                             .unit = std::nullopt,
                                             .display_text = false,
                                             .control_hint = {},
                                             .semantic_tags = {}};
  return fields;
}

// The fields must pass validation, because the result is dereferenced at once. The normalized
// default is not derived from native_default; a caller changing one must change the other.
inline HostedParameterRegistration registration_from(protocol::ParameterDescriptorFields fields, std::uint32_t index,
                                                     double native_default, double native_current) {
  // Dividing by the range's width suffices because it starts at 0: 1.5 gives 0.75.
  const double normalized_current = native_current / 2.0;
  return HostedParameterRegistration{*protocol::parameter_descriptor_validate(std::move(fields)),
                                     std::nullopt,
                                     std::nullopt,
                                     0.0,
                                     2.0,
                                     native_default,
                                     native_current,
                                     normalized_current,
                                     index};
}

// The identity's number is native_id, so a repeated native_id repeats the identity too, whatever
// the index.
inline HostedParameterRegistration registration(std::uint32_t native_id, std::uint32_t index) {
  return registration_from(descriptor_fields(native_id, test_identity(4, native_id)), index, 1.0, 1.0);
}

// Each index is the position in the list: {7, 9} gives 7 index 0 and 9 index 1.
inline std::vector<HostedParameterRegistration> registrations(const std::vector<std::uint32_t>& native_ids) {
  std::vector<HostedParameterRegistration> list;
  for (std::size_t index = 0; index < native_ids.size(); ++index) {
    list.push_back(registration(native_ids[index], static_cast<std::uint32_t>(index)));
  }
  return list;
}

// The identifiers must form a set that both calls accept, since each result is dereferenced
// directly.
inline HostedBridgeManifest manifest_of(const std::vector<std::uint32_t>& native_ids) {
  auto set = hosted_parameter_registrations_new(kTopology.instance_id, registrations(native_ids));
  return *hosted_manifest_build(kTopology, "Source", "Plugin", "Instance", std::move(*set));
}

}  // namespace brindlex::plugin_host::hosted_bridge::testing
