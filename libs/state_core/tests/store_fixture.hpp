/*
 * Builds repeatable inputs for store tests in layers. A number becomes an identity, the identity
 * becomes an address or a descriptor, and descriptors fill a store whose source, plugin and
 * instance are registered first. Because the same number gives the same identity everywhere, an
 * address built in a test finds the parameter that a store builder registered. The access struct
 * stands apart from this path and hands out the store's own fields.
 */
#pragma once
// Identities, descriptors and a small populated store for the state core's tests.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "brindlex/protocol/descriptor.hpp"
#include "brindlex/protocol/identity.hpp"
#include "brindlex/state_core/state_store.hpp"

namespace brindlex::state_core {

// Reaches the store's fields so that a test can break exactly one invariant.
struct StateStoreTestAccess {
  // These return references to the live fields, not copies, so a write takes effect at once and
  // skips the checks in the state_store functions. A reference must not outlive its store.
  static std::deque<RetainedDelta>& window(StateStore& store) { return store.retained_deltas_; }
  static StateRevision& revision(StateStore& store) { return store.state_revision_; }
  static StateIdentityRegistry& identity(StateStore& store) { return store.identity_; }
  static std::map<Identity, StoredInstance>& instances(StateStore& store) { return store.instances_; }
  static std::size_t& limit(StateStore& store) { return store.delta_retention_limit_; }
};

namespace testing {

// A distinct identity per (group, number): group in the first byte, number in the last four.
inline Identity id(std::uint8_t group, std::uint32_t number = 1) {
  std::vector<std::uint8_t> bytes(16, 0);
  bytes[0] = group;
  bytes[6] = 0x40;
  // Most significant byte first, so 258 is stored as 0, 0, 1, 2 and a byte-wise comparison within
  // one group follows the number.
  bytes[12] = static_cast<std::uint8_t>(number >> 24);
  bytes[13] = static_cast<std::uint8_t>(number >> 16);
  bytes[14] = static_cast<std::uint8_t>(number >> 8);
  bytes[15] = static_cast<std::uint8_t>(number);
  return Identity::from_bytes(bytes, protocol::IdentityField::instance_id).value();
}

// The groups differ in the first byte, so identities that share the default number 1 stay
// distinct. The store builders below register kInstance but not kOtherInstance, which lets tests
// use the latter as an unknown instance.
inline const Identity kSession = id(0x01);
inline const Identity kSource = id(0x10);
inline const Identity kPlugin = id(0x20);
inline const Identity kFingerprint = id(0x30);
inline const Identity kInstance = id(0x40);
inline const Identity kOtherInstance = id(0x41);
inline Identity parameter_id(std::uint32_t number) { return id(0x50, number); }
inline ParameterAddress address(std::uint32_t number, const Identity& instance = kInstance) {
  return {instance, parameter_id(number)};
}

inline protocol::ParameterDescriptorFields fields(const Identity& instance, std::uint32_t number,
                                                  protocol::ParameterValueKind kind = protocol::ContinuousKind{}) {
  // Worked out up front because kind is moved into the aggregate ahead of the flags that depend on
  // it.
  const bool action = std::holds_alternative<protocol::ActionKind>(kind);
  return protocol::ParameterDescriptorFields{instance,
                                             parameter_id(number),
                                             protocol::NativeParameterId{number},
                                             "Parameter " + std::to_string(number),
                                             std::nullopt,
                                             {},
                                             std::nullopt,
                                             0.0,
                                             std::move(kind),
                                             protocol::ParameterFlags{true, true, !action, false},
                                             std::nullopt,
                                             false,
                                             protocol::ControlHint{},
                                             {}};
}

// Validation is kept apart from fields() so that a test can alter single fields first and still
// get a validated descriptor.
inline protocol::ParameterDescriptor descriptor(protocol::ParameterDescriptorFields fields) {
  return protocol::parameter_descriptor_validate(std::move(fields)).value();
}
inline protocol::ParameterDescriptor continuous(std::uint32_t number, const Identity& instance = kInstance) {
  return descriptor(fields(instance, number));
}
inline protocol::ParameterDescriptor stepped(std::uint32_t number, std::uint32_t steps,
                                             const Identity& instance = kInstance) {
  return descriptor(fields(instance, number, protocol::SteppedKind{steps}));
}
inline protocol::ParameterDescriptor action(std::uint32_t number, const Identity& instance = kInstance) {
  return descriptor(fields(instance, number, protocol::ActionKind{}));
}

inline StateStore empty_store(std::size_t limit = kDaemonDeltaRetention) {
  return state_store_new(kStoreProtocolVersion, limit).value();
}

// Source, plugin and instance registered; no parameters yet.
inline StateStore store_with_instance(std::size_t limit = kDaemonDeltaRetention) {
  // The instance registration names both kSource and kPlugin, so those two are registered ahead of
  // it.
  StateStore store = empty_store(limit);
  (void)state_store_register_source(store, kSource);
  (void)state_store_register_plugin(store, kPlugin, kFingerprint).value();
  (void)state_store_register_instance(store, kInstance, kSource, kPlugin).value();
  return store;
}

// `count` continuous parameters 1..=count at 0.5.
inline StateStore store_with_parameters(std::uint32_t count, std::size_t limit = kDaemonDeltaRetention) {
  StateStore store = store_with_instance(limit);
  // Numbers start at 1, and a count of 0 adds nothing. Registering leaves the state revision and
  // each parameter revision at 0, so a first update expects revision 0.
  for (std::uint32_t number = 1; number <= count; ++number) {
    (void)state_store_register_parameter(store, continuous(number), 0.5).value();
  }
  return store;
}

// The expected revision is that of the parameter, not of the whole store; the two drift apart once
// other parameters change.
inline PlannedParameterUpdate update(std::uint32_t number, double value, std::uint64_t expected) {
  return {address(number), value, expected};
}

}  // namespace testing
}  // namespace brindlex::state_core
