#pragma once
// The authoritative register of plugin identities and parameter state: sources, plugins, instances,
// descriptors, normalized values, revisions and the bounded window of recent deltas. One store
// exists; only the authority thread touches it, so it has no locks.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <vector>

#include "brindlex/base/error.hpp"
#include "brindlex/protocol/descriptor.hpp"
#include "brindlex/protocol/identity.hpp"
#include "brindlex/protocol/state.hpp"
#include "brindlex/protocol/version.hpp"
#include "brindlex/state_core/errors.hpp"

namespace brindlex::state_core {

using protocol::Identity;
using protocol::ParameterAddress;
using StateRevision = std::uint64_t;

inline constexpr std::size_t kMaxDeltaRetention = 65536;
inline constexpr std::size_t kMaxAtomicUpdates = 4096;
inline constexpr std::size_t kMaxInstanceRegistrations = 65536;
// What the daemon builds its store with.
inline constexpr protocol::ProtocolVersion kStoreProtocolVersion = protocol::kNewestProtocolVersion;
inline constexpr std::size_t kDaemonDeltaRetention = 256;

struct PluginIdentity {
  Identity fingerprint;
  std::map<protocol::NativeParameterId, Identity> native_parameters;
  // The same bindings the other way round, so that a new binding is checked in one search.
  std::map<Identity, protocol::NativeParameterId> parameter_natives;
};

struct InstanceIdentity {
  Identity source_id;
  Identity plugin_id;
  friend bool operator==(const InstanceIdentity&, const InstanceIdentity&) = default;
};

struct StateIdentityRegistry {
  std::set<Identity> sources;
  std::map<Identity, PluginIdentity> plugins;
  std::map<Identity, Identity> plugin_by_fingerprint;
  std::map<Identity, InstanceIdentity> instances;
};

struct StoredParameter {
  std::optional<double> value;  // absent exactly for action parameters
  std::uint64_t parameter_revision = 0;
  StateRevision changed_at_revision = 0;
  protocol::ParameterDescriptor descriptor;
};

struct StoredInstance {
  Identity source_id;
  Identity plugin_id;
  std::map<Identity, StoredParameter> parameters;
};

struct RetainedDeltaEntry {
  ParameterAddress address;
  double normalized_value = 0.0;
  std::uint64_t previous_parameter_revision = 0;
  std::uint64_t parameter_revision = 0;
  friend bool operator==(const RetainedDeltaEntry&, const RetainedDeltaEntry&) = default;
};

struct RetainedDelta {
  std::vector<RetainedDeltaEntry> entries;  // address order, never empty
  StateRevision base_revision = 0;
  StateRevision revision = 0;
  friend bool operator==(const RetainedDelta&, const RetainedDelta&) = default;
};

struct PlannedParameterUpdate {
  ParameterAddress address;
  double normalized_value = 0.0;
  std::uint64_t expected_parameter_revision = 0;
};

struct AppliedParameterChange {
  ParameterAddress address;
  double previous_value = 0.0;
  std::uint64_t previous_parameter_revision = 0;
  StateRevision previous_changed_at_revision = 0;
  double new_value = 0.0;
  std::uint64_t new_parameter_revision = 0;
  StateRevision new_state_revision = 0;
  friend bool operator==(const AppliedParameterChange&, const AppliedParameterChange&) = default;
};

struct AppliedUpdates {
  std::vector<AppliedParameterChange> changes;  // empty when nothing changed
  StateRevision state_revision = 0;
};

struct ParameterRegistration {
  protocol::ParameterDescriptor descriptor;
  std::optional<double> initial_value;
};

class StateStore {
 public:
  [[nodiscard]] const std::deque<RetainedDelta>& retained_deltas() const { return retained_deltas_; }
  [[nodiscard]] StateRevision state_revision() const { return state_revision_; }
  [[nodiscard]] const StateIdentityRegistry& identity() const { return identity_; }
  [[nodiscard]] const std::map<Identity, StoredInstance>& instances() const { return instances_; }
  [[nodiscard]] std::size_t delta_retention_limit() const { return delta_retention_limit_; }
  [[nodiscard]] protocol::ProtocolVersion protocol_version() const { return protocol_version_; }

 private:
  StateStore(protocol::ProtocolVersion version, std::size_t retention_limit)
      : delta_retention_limit_(retention_limit), protocol_version_(version) {}

  friend base::Result<StateStore, StateRegistryError> state_store_new(protocol::ProtocolVersion, std::size_t);
  friend bool state_store_register_source(StateStore&, const Identity&);
  friend base::Result<bool, StateRegistryError> state_store_register_plugin(StateStore&, const Identity&,
                                                                            const Identity&);
  friend base::Result<bool, StateRegistryError> state_store_register_instance(StateStore&, const Identity&,
                                                                              const Identity&, const Identity&);
  friend base::Result<bool, StateRegistryError> state_store_register_parameter(StateStore&,
                                                                               protocol::ParameterDescriptor,
                                                                               std::optional<double>);
  friend bool state_store_remove_instance(StateStore&, const Identity&);
  friend base::Result<AppliedUpdates, StateRegistryError> state_store_apply_updates(
      StateStore&, std::span<const PlannedParameterUpdate>);
  friend base::Result<void, StateRegistryError> state_store_replace_instance_parameters(
      StateStore&, const Identity&, std::vector<ParameterRegistration>);
  friend void state_store_retain_delta(StateStore&, RetainedDelta);
  // Tests reach the fields to build stores that break one invariant at a time.
  friend struct StateStoreTestAccess;

  std::deque<RetainedDelta> retained_deltas_;
  StateRevision state_revision_ = 0;
  StateIdentityRegistry identity_;
  std::map<Identity, StoredInstance> instances_;
  std::size_t delta_retention_limit_;
  protocol::ProtocolVersion protocol_version_;
};

// A limit outside 1..=65536 is refused here, so no store with such a limit exists.
base::Result<StateStore, StateRegistryError> state_store_new(protocol::ProtocolVersion version,
                                                             std::size_t retention_limit);

// Whether the source was registered already.
bool state_store_register_source(StateStore& store, const Identity& source_id);
// True when exactly this plugin id and fingerprint pair was registered already.
base::Result<bool, StateRegistryError> state_store_register_plugin(StateStore& store, const Identity& plugin_id,
                                                                   const Identity& fingerprint);
// True when the instance was registered already with the same source and plugin.
base::Result<bool, StateRegistryError> state_store_register_instance(StateStore& store, const Identity& instance_id,
                                                                     const Identity& source_id,
                                                                     const Identity& plugin_id);
// True when an identical descriptor was registered already (its value and revisions stay).
base::Result<bool, StateRegistryError> state_store_register_parameter(StateStore& store,
                                                                      protocol::ParameterDescriptor descriptor,
                                                                      std::optional<double> initial_value);
// Removes the instance with its parameters and empties the delta window; whether it had state.
// When no instance of its plugin is left, the plugin's identity (fingerprint and native bindings)
// goes too, so that the plugin may come back with another native mapping.
bool state_store_remove_instance(StateStore& store, const Identity& instance_id);

// One search per level; nothing when the instance or the parameter is unknown.
const StoredParameter* state_store_parameter(const StateStore& store, const ParameterAddress& address);
// The parameter's durable value: what a command without a value of its own falls back to. Nothing
// for an unknown address or an action parameter. Allocates nothing.
std::optional<double> state_store_durable_value(const StateStore& store, const ParameterAddress& address);

// Every valued parameter in address order, at the current state revision.
base::Result<protocol::StateSnapshot, StateRegistryError> state_store_snapshot(const StateStore& store,
                                                                              const Identity& session_id);
base::Result<void, StateInvariantError> state_store_validate(const StateStore& store);

// One atomic batch: every update is checked before anything changes; a batch that changes
// something advances the state revision by one and retains one delta.
base::Result<AppliedUpdates, StateRegistryError> state_store_apply_updates(
    StateStore& store, std::span<const PlannedParameterUpdate> updates);
// Rebuilds one instance's whole parameter set at a new state revision; the old values are not
// carried over and the delta window is emptied. All or nothing.
base::Result<void, StateRegistryError> state_store_replace_instance_parameters(
    StateStore& store, const Identity& instance_id, std::vector<ParameterRegistration> registrations);
// The retained deltas after `requested`, oldest first, as deltas of the given session.
base::Result<std::vector<protocol::StateDelta>, DeltaWindowError> state_store_deltas_since(
    const StateStore& store, const Identity& session_id, StateRevision requested);
// Appends at the newest end and drops the oldest beyond the retention limit.
void state_store_retain_delta(StateStore& store, RetainedDelta delta);

// The one value check of the store: finite, within [0.0, 1.0] and legal for the descriptor.
bool state_store_value_accepted(const protocol::ParameterDescriptor& descriptor, double value);

}  // namespace brindlex::state_core
