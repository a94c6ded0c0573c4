/*
 * Builds registrations for a hosted plugin out of fixed identities and numbered parameters, so
 * that tests can compare whole results without random input. A topology and a list of descriptor
 * and value pairs go into assemble_plugin_registration, which yields a registration or an error. A
 * test that wants a broken one can alter the pairs first, or fill the three payload lists and hand
 * them to validate, which takes them over.
 */
#pragma once
// Registrations of a hosted plugin with many parameters, and the raw parts to break them with.

#include <string>
#include <utility>
#include <vector>

#include "brindlex/base/error.hpp"
#include "brindlex/plugin_bridge/registration.hpp"

namespace brindlex::plugin_bridge::testing {

using namespace protocol;

// Fills twelve bytes with the tag and the last four with the number, highest byte first, so
// identity(0x40, 3) is twelve 0x40 bytes followed by 00 00 00 03. Equal arguments give equal
// identities.
inline Identity identity(std::uint8_t tag, std::uint32_t number = 1) {
  std::vector<std::uint8_t> bytes(16, tag);
  for (int index = 0; index < 4; ++index) {
    bytes[12 + static_cast<std::size_t>(index)] = static_cast<std::uint8_t>(number >> (24 - 8 * index));
  }
  return Identity::from_bytes(bytes, IdentityField::instance_id).value();
}

inline const Identity kSession = identity(0x10);
inline const Identity kSource = identity(0x11);
inline const Identity kPlugin = identity(0x12);
inline const Identity kInstance = identity(0x13);

// The four steps allow 0, 0.25, 0.5, 0.75 and 1, so the default of 0.5 is on the grid. The name
// serves as native id too, hence two parameters need different names to differ there.
inline ParameterDescriptor stepped_descriptor(const Identity& instance, const Identity& parameter, std::string name) {
  return parameter_descriptor_validate(ParameterDescriptorFields{instance,
                                                                 parameter,
                                                                 NativeParameterId{std::string(name)},
                                                                 name,
                                                                 std::nullopt,
                                                                 {"Hosted"},
                                                                 std::nullopt,
                                                                 0.5,
                                                                 SteppedKind{4},
                                                                 ParameterFlags{true, true, true, false},
                                                                 std::nullopt,
                                                                 false,
                                                                 ControlHint{},
                                                                 {}})
      .value();
}

// The topology of a hosted plugin's registration, named `instance_name`.
inline RegistrationTopology hosted_topology(std::string instance_name) {
  return {kSession, kSource, "Hosted source", kPlugin, "Hosted plugin", kInstance, std::move(instance_name)};
}

// `count` stepped parameters of one hosted instance, values on the grid.
inline std::vector<RegistrationEntry> hosted_entries(std::uint32_t count) {
  std::vector<RegistrationEntry> entries;
  entries.reserve(count);
  for (std::uint32_t index = 0; index < count; ++index) {
    // The index goes into identity, name and value alike: 7 gives identity(0x40, 7), "p7" and (7 %
    // 5) / 4.0 = 0.5.
    entries.emplace_back(stepped_descriptor(kInstance, identity(0x40, index), "p" + std::to_string(index)),
                         static_cast<double>(index % 5) / 4.0);
  }
  return entries;
}

inline PluginBridgeRegistration hosted_registration(std::uint32_t count) {
  return assemble_plugin_registration(hosted_topology("Hosted synth"), hosted_entries(count))
      .value();
}

// The three payload lists of one registration, as the daemon collects them.
struct RegistrationParts {
  std::vector<SessionSetup> setups;
  std::vector<ParameterManifest> manifests;
  std::vector<StateSnapshot> snapshots;
};

inline base::Result<PluginBridgeRegistration, PluginBridgeError> validate(RegistrationParts parts) {
  return validate_plugin_registration(std::move(parts.setups), std::move(parts.manifests), std::move(parts.snapshots));
}

}  // namespace brindlex::plugin_bridge::testing
