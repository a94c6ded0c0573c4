/*
 * Keeps a registry of sources, plugins, instances and parameters, together with the current value
 * and revisions of each parameter that has a value. Registration must run in that order, because
 * an instance needs its source and plugin and a parameter needs its instance. Value changes come
 * in batches that raise one shared state revision and leave a delta in a bounded window. Readers
 * catch up from that window with state_store_deltas_since, or take a full snapshot once the window
 * no longer reaches back to their revision. Removing an instance or replacing its parameters
 * empties the window. The mutating functions check their input and return errors as values, and
 * state_store_validate rechecks the rules they rely on over a whole store.
 */
#include "brindlex/state_core/state_store.hpp"

#include <algorithm>
#include <limits>
#include <utility>
#include <variant>

namespace brindlex::state_core {
namespace {

// The code tests a revision against this before adding one to it, since unsigned arithmetic would
// otherwise wrap to 0, which is the revision of a parameter that has never changed.
constexpr std::uint64_t kRevisionMaximum = std::numeric_limits<std::uint64_t>::max();

StateRegistryError registry_error(StateRegistryError::Kind kind) { return StateRegistryError{.kind = kind}; }

StateRegistryError address_error(StateRegistryError::Kind kind, const ParameterAddress& address) {
  return StateRegistryError{.kind = kind, .address = address};
}

StateRegistryError instance_error(StateRegistryError::Kind kind, const Identity& instance_id) {
  return StateRegistryError{.kind = kind, .instance_id = instance_id.uuid()};
}

StateIdentityError identity_error(StateIdentityError::Kind kind, const Identity& id) {
  return StateIdentityError{.kind = kind, .id = id.uuid()};
}

// Nests an identity failure inside a registry error, so callers handle one error type and can
// still read the precise identity kind and ids.
StateRegistryError wrap(StateIdentityError error) {
  return StateRegistryError{.kind = StateRegistryError::Kind::identity, .identity = std::move(error)};
}

StateInvariantError invariant(StateInvariantError::Kind kind) { return StateInvariantError{.kind = kind}; }

StateInvariantError invariant_at(StateInvariantError::Kind kind, const ParameterAddress& address) {
  return StateInvariantError{.kind = kind, .address = address};
}

StateInvariantError invariant_of(StateInvariantError::Kind kind, const Identity& instance_id) {
  return StateInvariantError{.kind = kind, .instance_id = instance_id.uuid()};
}

StateInvariantError wrap_invariant(StateIdentityError error) {
  return StateInvariantError{.kind = StateInvariantError::Kind::identity, .identity = std::move(error)};
}

// Decides whether a parameter carries a value at all: an action is stored without one, while every
// other kind must have one from registration on.
bool is_action(const protocol::ParameterDescriptor& descriptor) {
  return std::holds_alternative<protocol::ActionKind>(descriptor.value_kind());
}

// Accepts an empty window, or an unbroken chain of single-step deltas that ends exactly at the
// current revision. With current 9, the bases 6, 7 and 8 pass. Bases 6 and 8 fail for the gap, and
// 6 and 7 alone fail because the last delta reaches only 8.
bool window_is_contiguous_suffix(const std::deque<RetainedDelta>& window, StateRevision current) {
  const RetainedDelta* previous = nullptr;
  for (const RetainedDelta& delta : window) {
    // The test for the maximum comes before the addition, so base_revision + 1 cannot wrap. A
    // delta without entries is refused because a batch that changes nothing never creates a
    // revision.
    if (delta.entries.empty() || delta.base_revision == kRevisionMaximum ||
        delta.revision != delta.base_revision + 1 || delta.base_revision >= current) {
      return false;
    }
    if (previous != nullptr && delta.base_revision != previous->revision) {
      return false;
    }
    previous = &delta;
  }
  return window.empty() || window.back().revision == current;
}

}  // namespace

// The single rule for a storable value: it must be a valid normalized value in general and also
// suit this descriptor. Registration, updates and validation all call it, so a value let in by one
// is not refused by another.
bool state_store_value_accepted(const protocol::ParameterDescriptor& descriptor, double value) {
  return protocol::protocol_check_normalized_value(value).has_value() &&
         protocol::parameter_descriptor_accepts_value(descriptor, value);
}

// The limit must lie between 1 and kMaxDeltaRetention. Zero is refused because the newest delta
// would then be dropped as soon as it was added. The error carries the limit asked for and the
// highest one allowed.
base::Result<StateStore, StateRegistryError> state_store_new(protocol::ProtocolVersion version,
                                                             std::size_t retention_limit) {
  if (retention_limit == 0 || retention_limit > kMaxDeltaRetention) {
    return std::unexpected(StateRegistryError{.kind = StateRegistryError::Kind::retention_limit_out_of_range,
                                              .first = retention_limit,
                                              .second = kMaxDeltaRetention});
  }
  return StateStore(version, retention_limit);
}

// Returns true when the source was already known and false when this call added it. The other
// register functions report success in the same way.
bool state_store_register_source(StateStore& store, const Identity& source_id) {
  return !store.identity_.sources.insert(source_id).second;
}

// Keeps plugin ids and fingerprints paired one to one. Repeating a known pair returns true and
// changes nothing, while a known id with another fingerprint, or a known fingerprint with another
// id, is an error.
base::Result<bool, StateRegistryError> state_store_register_plugin(StateStore& store, const Identity& plugin_id,
                                                                   const Identity& fingerprint) {
  auto& registry = store.identity_;
  if (const auto found = registry.plugins.find(plugin_id); found != registry.plugins.end()) {
    if (found->second.fingerprint != fingerprint) {
      return std::unexpected(wrap(identity_error(StateIdentityError::Kind::plugin_fingerprint_conflict, plugin_id)));
    }
    return true;
  }
  if (registry.plugin_by_fingerprint.contains(fingerprint)) {
    return std::unexpected(wrap(identity_error(StateIdentityError::Kind::fingerprint_plugin_conflict, fingerprint)));
  }
  // The plugin entry and its reverse index entry are added together, because state_store_validate
  // expects each to mirror the other.
  registry.plugins.emplace(plugin_id, PluginIdentity{fingerprint, {}, {}});
  registry.plugin_by_fingerprint.emplace(fingerprint, plugin_id);
  return false;
}

// Records an instance in two places: the identity registry, which says which source and plugin it
// belongs to, and the state map, which holds its parameters. The result is true only if the state
// entry already existed, so an instance known by identity alone gets an empty state entry and
// returns false.
base::Result<bool, StateRegistryError> state_store_register_instance(StateStore& store, const Identity& instance_id,
                                                                     const Identity& source_id,
                                                                     const Identity& plugin_id) {
  auto& registry = store.identity_;
  if (!registry.sources.contains(source_id)) {
    return std::unexpected(wrap(identity_error(StateIdentityError::Kind::unknown_source, source_id)));
  }
  if (!registry.plugins.contains(plugin_id)) {
    return std::unexpected(wrap(identity_error(StateIdentityError::Kind::unknown_plugin, plugin_id)));
  }
  const InstanceIdentity wanted{source_id, plugin_id};
  if (const auto found = registry.instances.find(instance_id); found != registry.instances.end()) {
    if (found->second != wanted) {
      return std::unexpected(wrap(identity_error(StateIdentityError::Kind::instance_plugin_conflict, instance_id)));
    }
  } else {
    registry.instances.emplace(instance_id, wanted);
  }
  if (const auto stored = store.instances_.find(instance_id); stored != store.instances_.end()) {
    if (stored->second.source_id != source_id || stored->second.plugin_id != plugin_id) {
      return std::unexpected(instance_error(StateRegistryError::Kind::instance_state_conflict, instance_id));
    }
    return true;
  }
  store.instances_.emplace(instance_id, StoredInstance{source_id, plugin_id, {}});
  return false;
}

// Adds a parameter to a registered instance after all checks have passed, so a refused call leaves
// bindings and parameters as they were. Registering an identical descriptor again returns true and
// keeps the stored value and revisions. The new initial value is then ignored, though it must
// still pass the checks at the top.
base::Result<bool, StateRegistryError> state_store_register_parameter(StateStore& store,
                                                                      protocol::ParameterDescriptor descriptor,
                                                                      std::optional<double> initial_value) {
  // Taken before the descriptor is moved into the map at the end, since the address is still
  // needed there as the key.
  const ParameterAddress address = descriptor.address();
  if (!is_action(descriptor)) {
    if (!initial_value) {
      return std::unexpected(address_error(StateRegistryError::Kind::missing_initial_value, address));
    }
    if (!state_store_value_accepted(descriptor, *initial_value)) {
      return std::unexpected(address_error(StateRegistryError::Kind::invalid_value, address));
    }
  } else if (initial_value) {
    return std::unexpected(address_error(StateRegistryError::Kind::action_parameter_value, address));
  }

  const auto instance = store.instances_.find(address.instance_id);
  if (instance == store.instances_.end()) {
    return std::unexpected(instance_error(StateRegistryError::Kind::unknown_instance, address.instance_id));
  }
  auto& parameters = instance->second.parameters;
  if (const auto existing = parameters.find(address.parameter_id); existing != parameters.end()) {
    if (existing->second.descriptor == descriptor) {
      return true;
    }
    return std::unexpected(address_error(StateRegistryError::Kind::descriptor_conflict, address));
  }

  const Identity& plugin_id = instance->second.plugin_id;
  const auto plugin = store.identity_.plugins.find(plugin_id);
  if (plugin == store.identity_.plugins.end()) {
    return std::unexpected(wrap(identity_error(StateIdentityError::Kind::unknown_plugin, plugin_id)));
  }
  // Bindings belong to the plugin, not to the instance, so all instances of a plugin must agree on
  // which native id means which parameter. If n1 is bound to p1, then n1 with p2 is a
  // native_parameter_conflict and n2 with p1 is a parameter_native_conflict. A second instance
  // that registers n1 with p1 finds the binding and adds nothing.
  const auto& native_id = descriptor.fields().native_id;
  auto& bindings = plugin->second;
  if (const auto bound = bindings.native_parameters.find(native_id); bound != bindings.native_parameters.end()) {
    if (bound->second != address.parameter_id) {
      return std::unexpected(wrap(StateIdentityError{.kind = StateIdentityError::Kind::native_parameter_conflict,
                                                     .plugin_id = plugin_id.uuid(),
                                                     .native_id = native_id}));
    }
  } else {
    if (bindings.parameter_natives.contains(address.parameter_id)) {
      return std::unexpected(wrap(StateIdentityError{.kind = StateIdentityError::Kind::parameter_native_conflict,
                                                     .id = address.parameter_id.uuid(),
                                                     .plugin_id = plugin_id.uuid()}));
    }
    bindings.native_parameters.emplace(native_id, address.parameter_id);
    bindings.parameter_natives.emplace(address.parameter_id, native_id);
  }

  // Both revisions start at 0, which marks a value that no update has touched. For an action the
  // stored value stays empty. The state revision does not move and no delta is made, so a reader
  // learns of the new parameter only from a snapshot.
  parameters.emplace(address.parameter_id, StoredParameter{initial_value, 0, 0, std::move(descriptor)});
  return false;
}

// Removes the identity entry and the state entry independently. The result tells only whether
// state was removed, so an instance that had just an identity entry loses it and the call still
// returns false.
bool state_store_remove_instance(StateStore& store, const Identity& instance_id) {
  auto& registry = store.identity_;
  std::optional<Identity> plugin_id;
  if (const auto identity = registry.instances.find(instance_id); identity != registry.instances.end()) {
    // Copied out because the entry it comes from is erased on the next line.
    plugin_id = identity->second.plugin_id;
    registry.instances.erase(identity);
  }
  // A plugin identity serves its instances; with none left, a returning plugin may bring another
  // native mapping and must not be held to the old one.
  if (plugin_id && std::none_of(registry.instances.begin(), registry.instances.end(),
                                [&](const auto& entry) { return entry.second.plugin_id == *plugin_id; })) {
    if (const auto plugin = registry.plugins.find(*plugin_id); plugin != registry.plugins.end()) {
      // The reverse index goes first because the fingerprint is read from the plugin entry that is
      // erased next.
      registry.plugin_by_fingerprint.erase(plugin->second.fingerprint);
      registry.plugins.erase(plugin);
    }
  }
  const auto stored = store.instances_.find(instance_id);
  if (stored == store.instances_.end()) {
    return false;
  }
  store.instances_.erase(stored);
  // Retained deltas may hold entries for the instance that is now gone. The state revision stays
  // the same, so a reader at that revision is still up to date, while one further behind gets
  // not_retained.
  store.retained_deltas_.clear();
  return true;
}

// Returns a pointer into the store rather than a copy, or null if either the instance or the
// parameter is unknown. It must not be kept across a removal or replacement of that instance.
const StoredParameter* state_store_parameter(const StateStore& store, const ParameterAddress& address) {
  const auto instance = store.instances().find(address.instance_id);
  if (instance == store.instances().end()) {
    return nullptr;
  }
  const auto parameter = instance->second.parameters.find(address.parameter_id);
  return parameter == instance->second.parameters.end() ? nullptr : &parameter->second;
}

// An empty result has two meanings: the address is unknown, or it names an action, which has no
// value.
std::optional<double> state_store_durable_value(const StateStore& store, const ParameterAddress& address) {
  const StoredParameter* parameter = state_store_parameter(store, address);
  return parameter == nullptr ? std::nullopt : parameter->value;
}

base::Result<protocol::StateSnapshot, StateRegistryError> state_store_snapshot(const StateStore& store,
                                                                              const Identity& session_id) {
  // Counts actions too, so this is an upper bound that only serves to reserve space.
  std::size_t count = 0;
  for (const auto& [id, instance] : store.instances()) {
    count += instance.parameters.size();
  }
  std::vector<protocol::SnapshotParameter> entries;
  entries.reserve(count);
  for (const auto& [instance_id, instance] : store.instances()) {
    for (const auto& [parameter_id, parameter] : instance.parameters) {
      if (!parameter.value) {
        continue;
      }
      // Both revisions are 0 or neither is, and changed_at_revision cannot be the smaller one,
      // because each step of a parameter also takes at least one step of the whole store. A first
      // change made while the store is at 7 gives parameter revision 1 and changed_at_revision 8.
      // A breach is treated as an internal fault, not as an error the caller could handle.
      if ((parameter.parameter_revision == 0) != (parameter.changed_at_revision == 0) ||
          parameter.changed_at_revision < parameter.parameter_revision) {
        state_core_internal_fault("validated state-core register satisfies snapshot invariants");
      }
      entries.push_back(protocol::SnapshotParameter{instance_id, parameter_id, *parameter.value,
                                                    parameter.parameter_revision, parameter.changed_at_revision});
    }
  }
  auto snapshot =
      protocol::state_snapshot_new(store.protocol_version(), session_id, store.state_revision(), std::move(entries));
  if (!snapshot) {
    return std::unexpected(StateRegistryError{.kind = StateRegistryError::Kind::sync, .sync = snapshot.error()});
  }
  return std::move(*snapshot);
}

// Checks a whole store without changing it and returns the first broken rule it finds. The order
// matters, since later steps build on earlier ones: the instance checks assume a consistent
// registry.
base::Result<void, StateInvariantError> state_store_validate(const StateStore& store) {
  using Kind = StateInvariantError::Kind;
  const auto& registry = store.identity();

  // 1. The identity registry on its own, including the two indexes that mirror it.
  std::set<Identity> fingerprints;
  for (const auto& [plugin_id, plugin] : registry.plugins) {
    const auto indexed = registry.plugin_by_fingerprint.find(plugin.fingerprint);
    // The set catches two plugins that share a fingerprint, and the lookup catches an index entry
    // that is absent or points to another plugin.
    if (!fingerprints.insert(plugin.fingerprint).second || indexed == registry.plugin_by_fingerprint.end() ||
        indexed->second != plugin_id) {
      return std::unexpected(
          wrap_invariant(identity_error(StateIdentityError::Kind::fingerprint_plugin_conflict, plugin.fingerprint)));
    }
  }
  // The loop above proved that each plugin has its own index entry, so a different size means the
  // index holds extra fingerprints. The index then has at least one entry, which is why begin()
  // can be read, and the loop below looks for a fingerprint that no plugin owns.
  if (registry.plugin_by_fingerprint.size() != registry.plugins.size()) {
    const auto& stray = registry.plugin_by_fingerprint.begin()->first;
    for (const auto& [fingerprint, plugin_id] : registry.plugin_by_fingerprint) {
      if (!fingerprints.contains(fingerprint)) {
        return std::unexpected(
            wrap_invariant(identity_error(StateIdentityError::Kind::fingerprint_plugin_conflict, fingerprint)));
      }
    }
    return std::unexpected(wrap_invariant(identity_error(StateIdentityError::Kind::fingerprint_plugin_conflict, stray)));
  }
  for (const auto& [plugin_id, plugin] : registry.plugins) {
    std::set<Identity> bound_parameters;
    for (const auto& [native_id, parameter_id] : plugin.native_parameters) {
      const auto reverse = plugin.parameter_natives.find(parameter_id);
      // The same two-way check as for fingerprints, here between native ids and parameter ids
      // within one plugin. A parameter bound to two native ids fails on the insert.
      if (!bound_parameters.insert(parameter_id).second || reverse == plugin.parameter_natives.end() ||
          reverse->second != native_id) {
        return std::unexpected(wrap_invariant(StateIdentityError{
            .kind = StateIdentityError::Kind::parameter_native_conflict, .id = parameter_id.uuid(),
            .plugin_id = plugin_id.uuid()}));
      }
    }
    // Each forward binding has its reverse by now, so unequal sizes mean reverse entries that no
    // native id leads to.
    if (plugin.parameter_natives.size() != plugin.native_parameters.size()) {
      for (const auto& [parameter_id, native_id] : plugin.parameter_natives) {
        if (!bound_parameters.contains(parameter_id)) {
          return std::unexpected(wrap_invariant(StateIdentityError{
              .kind = StateIdentityError::Kind::parameter_native_conflict, .id = parameter_id.uuid(),
              .plugin_id = plugin_id.uuid()}));
        }
      }
    }
  }
  for (const auto& [instance_id, identity] : registry.instances) {
    if (!registry.sources.contains(identity.source_id)) {
      return std::unexpected(wrap_invariant(identity_error(StateIdentityError::Kind::unknown_source, identity.source_id)));
    }
    if (!registry.plugins.contains(identity.plugin_id)) {
      return std::unexpected(wrap_invariant(identity_error(StateIdentityError::Kind::unknown_plugin, identity.plugin_id)));
    }
  }

  // 2. and 3. Identity and state name the same instances, and every parameter keeps its rules.
  if (registry.instances.size() != store.instances().size()) {
    return std::unexpected(StateInvariantError{.kind = Kind::instance_count_mismatch,
                                               .identity_count = registry.instances.size(),
                                               .state_count = store.instances().size()});
  }
  for (const auto& [instance_id, identity] : registry.instances) {
    const auto stored = store.instances().find(instance_id);
    if (stored == store.instances().end()) {
      return std::unexpected(invariant_of(Kind::instance_without_state, instance_id));
    }
    const StoredInstance& instance = stored->second;
    if (instance.source_id != identity.source_id || instance.plugin_id != identity.plugin_id) {
      return std::unexpected(invariant_of(Kind::instance_identity_mismatch, instance_id));
    }
    const auto plugin = registry.plugins.find(instance.plugin_id);
    for (const auto& [parameter_id, parameter] : instance.parameters) {
      const ParameterAddress key{instance_id, parameter_id};
      // The descriptor carries its own address, which must agree with the two map keys under which
      // it is stored.
      if (parameter.descriptor.address() != key) {
        return std::unexpected(invariant_at(Kind::descriptor_key_mismatch, key));
      }
      // True when the plugin binds the descriptor's native id to this very parameter. Being bound
      // to some other parameter counts as not bound.
      const bool bound = [&] {
        if (plugin == registry.plugins.end()) return false;
        const auto binding = plugin->second.native_parameters.find(parameter.descriptor.fields().native_id);
        return binding != plugin->second.native_parameters.end() && binding->second == parameter_id;
      }();
      if (!bound) {
        return std::unexpected(invariant_at(Kind::identity_mapping_mismatch, key));
      }
      // Only an action may lack a value. The checks after this one concern the value and its
      // revisions, so they are skipped for it.
      if (!parameter.value) {
        if (!is_action(parameter.descriptor)) {
          return std::unexpected(invariant_at(Kind::missing_stored_value, key));
        }
        continue;
      }
      if (!state_store_value_accepted(parameter.descriptor, *parameter.value)) {
        return std::unexpected(invariant_at(Kind::stored_value_invalid, key));
      }
      // Neither revision can exceed the store's, because the store's revision rises with every
      // batch that raises a parameter's.
      if (parameter.parameter_revision > store.state_revision() ||
          parameter.changed_at_revision > store.state_revision()) {
        return std::unexpected(invariant_at(Kind::revision_ahead_of_store, key));
      }
      if ((parameter.parameter_revision == 0) != (parameter.changed_at_revision == 0)) {
        return std::unexpected(invariant_at(Kind::initial_revisions_disagree, key));
      }
    }
  }

  // 4. and 5. The window.
  if (store.delta_retention_limit() == 0 || store.delta_retention_limit() > kMaxDeltaRetention ||
      store.retained_deltas().size() > store.delta_retention_limit()) {
    return std::unexpected(invariant(Kind::retention_bound_invalid));
  }
  if (!window_is_contiguous_suffix(store.retained_deltas(), store.state_revision())) {
    return std::unexpected(invariant(Kind::retained_deltas_not_suffix));
  }
  return {};
}

// Applies a batch entirely or not at all. It first removes repeats, then checks each update
// against the store without writing, and only then commits. Each update names the parameter
// revision its sender last saw, so one based on stale data is refused instead of overwriting a
// newer value.
base::Result<AppliedUpdates, StateRegistryError> state_store_apply_updates(
    StateStore& store, std::span<const PlannedParameterUpdate> updates) {
  using Kind = StateRegistryError::Kind;
  if (updates.size() > kMaxAtomicUpdates) {
    return std::unexpected(
        StateRegistryError{.kind = Kind::too_many_updates, .first = updates.size(), .second = kMaxAtomicUpdates});
  }

  // Address order, and within one address the order given: the first update of an address is the
  // one kept, a later one must repeat it exactly, and the earliest conflicting repeat is reported.
  std::vector<std::size_t> order(updates.size());
  for (std::size_t index = 0; index < order.size(); ++index) order[index] = index;
  std::sort(order.begin(), order.end(), [&](std::size_t left, std::size_t right) {
    if (const auto by_address = updates[left].address <=> updates[right].address; by_address != 0) {
      return by_address < 0;
    }
    // The index breaks ties because std::sort does not keep equal elements in order, and the step
    // below needs the first update of an address to come first.
    return left < right;
  });
  std::vector<const PlannedParameterUpdate*> unique;
  unique.reserve(order.size());
  std::optional<std::size_t> first_conflict;
  for (const std::size_t index : order) {
    const PlannedParameterUpdate& update = updates[index];
    // Sorting has put equal addresses side by side, so comparing with the last one kept is enough.
    if (!unique.empty() && unique.back()->address == update.address) {
      const bool same = unique.back()->normalized_value == update.normalized_value &&
                        unique.back()->expected_parameter_revision == update.expected_parameter_revision;
      // The walk is in address order, so a conflict met later may still come earlier in the batch.
      // For updates A, B, B', A', where the primed ones differ from the first, the walk meets A'
      // at index 3 and then B' at index 2, and B is the address reported.
      if (!same && (!first_conflict || index < *first_conflict)) first_conflict = index;
      continue;
    }
    unique.push_back(&update);
  }
  if (first_conflict) {
    return std::unexpected(address_error(Kind::conflicting_batch_updates, updates[*first_conflict].address));
  }

  // Points straight at the stored parameter so that the commit needs no second lookup. This holds
  // because nothing is added to or removed from the store between planning and commit.
  struct Planned {
    const PlannedParameterUpdate* update;
    StoredParameter* parameter;
  };
  std::vector<Planned> planned;
  planned.reserve(unique.size());
  for (const PlannedParameterUpdate* update : unique) {
    const auto instance = store.instances_.find(update->address.instance_id);
    if (instance == store.instances_.end()) {
      return std::unexpected(instance_error(Kind::unknown_instance, update->address.instance_id));
    }
    const auto found = instance->second.parameters.find(update->address.parameter_id);
    if (found == instance->second.parameters.end()) {
      return std::unexpected(address_error(Kind::unknown_parameter, update->address));
    }
    StoredParameter& parameter = found->second;
    if (!parameter.value) {
      return std::unexpected(address_error(Kind::no_scalar_state, update->address));
    }
    if (!state_store_value_accepted(parameter.descriptor, update->normalized_value)) {
      return std::unexpected(address_error(Kind::invalid_value, update->address));
    }
    const std::uint64_t current = parameter.parameter_revision;
    const std::uint64_t expected = update->expected_parameter_revision;
    const bool same_value = *parameter.value == update->normalized_value;
    if (current == expected) {
      // Writing the value that is already stored is not a change: it takes no revision and appears
      // in no delta.
      if (same_value) continue;
      if (current == kRevisionMaximum) {
        return std::unexpected(address_error(Kind::parameter_revision_exhausted, update->address));
      }
      planned.push_back({update, &parameter});
      continue;
    }
    // Lets a sender repeat a batch whose reply was lost. If it expected 4 and the parameter is now
    // at 5 with the very value it wanted, the update counts as done. The first test keeps expected
    // + 1 from wrapping to 0 and matching a parameter that was never changed.
    if (expected != kRevisionMaximum && current == expected + 1 && same_value) {
      continue;  // applied already
    }
    return std::unexpected(
        StateRegistryError{.kind = Kind::revision_mismatch, .address = update->address, .first = expected, .second = current});
  }

  // Nothing is left to change, so the current revision is returned as it is. Taking a new one
  // would put a delta without entries in the window, which validation refuses.
  if (planned.empty()) {
    return AppliedUpdates{{}, store.state_revision_};
  }
  // Checked after the planning, so a batch that changes nothing still succeeds when the state
  // revision is used up.
  if (store.state_revision_ == kRevisionMaximum) {
    return std::unexpected(registry_error(Kind::state_revision_exhausted));
  }
  const StateRevision next = store.state_revision_ + 1;
  AppliedUpdates applied{{}, next};
  applied.changes.reserve(planned.size());
  RetainedDelta delta{{}, next - 1, next};
  delta.entries.reserve(planned.size());
  // The whole batch shares one state revision, while each parameter's own revision rises by one.
  // With the store at 10 and two parameters at 3 and 0, they end at 4 and 1, and both get
  // changed_at_revision 11.
  for (const Planned& change : planned) {
    StoredParameter& parameter = *change.parameter;
    // Must be built before the assignments below, since it copies the old value and revisions from
    // the parameter they overwrite.
    const AppliedParameterChange record{change.update->address,
                                        *parameter.value,
                                        parameter.parameter_revision,
                                        parameter.changed_at_revision,
                                        change.update->normalized_value,
                                        parameter.parameter_revision + 1,
                                        next};
    parameter.value = record.new_value;
    parameter.parameter_revision = record.new_parameter_revision;
    parameter.changed_at_revision = next;
    delta.entries.push_back(RetainedDeltaEntry{record.address, record.new_value, record.previous_parameter_revision,
                                               record.new_parameter_revision});
    applied.changes.push_back(record);
  }
  store.state_revision_ = next;
  state_store_retain_delta(store, std::move(delta));
  return applied;
}

// Appends the newest delta and drops the oldest ones beyond the limit. With a limit of 3 and bases
// 5, 6 and 7 held, adding base 8 drops base 5, and a reader still at 5 then needs a snapshot.
// Contiguity is not checked here, so the caller must pass a delta that starts where the last one
// ended.
void state_store_retain_delta(StateStore& store, RetainedDelta delta) {
  store.retained_deltas_.push_back(std::move(delta));
  while (store.retained_deltas_.size() > store.delta_retention_limit_) {
    store.retained_deltas_.pop_front();
  }
}

// Swaps the full parameter set of one instance for a new one under a single new state revision. It
// takes the old instance out, registers it again from nothing and puts the old parts back if a
// step fails. Old values are not carried over: each parameter starts from the value in its
// registration.
base::Result<void, StateRegistryError> state_store_replace_instance_parameters(
    StateStore& store, const Identity& instance_id, std::vector<ParameterRegistration> registrations) {
  using Kind = StateRegistryError::Kind;
  if (registrations.size() > kMaxInstanceRegistrations) {
    return std::unexpected(StateRegistryError{
        .kind = Kind::too_many_updates, .first = registrations.size(), .second = kMaxInstanceRegistrations});
  }
  const auto stored = store.instances_.find(instance_id);
  if (stored == store.instances_.end()) {
    return std::unexpected(instance_error(Kind::unknown_instance, instance_id));
  }
  // The last check before the store is touched. A failure up to here can return directly, while a
  // later one has to go through restore.
  if (store.state_revision_ == kRevisionMaximum) {
    return std::unexpected(registry_error(Kind::state_revision_exhausted));
  }
  const StateRevision next = store.state_revision_ + 1;
  // Copied because the entry is moved from and erased below, and both ids are needed to register
  // the instance again.
  const Identity source_id = stored->second.source_id;
  const Identity plugin_id = stored->second.plugin_id;

  // Only the instance, its identity entry, its plugin's bindings and the window can change, so
  // keeping those aside is as good as working on a copy of the whole store, at a fraction of it.
  StoredInstance old_instance = std::move(stored->second);
  store.instances_.erase(stored);
  std::optional<InstanceIdentity> old_identity;
  if (const auto identity = store.identity_.instances.find(instance_id); identity != store.identity_.instances.end()) {
    old_identity = identity->second;
    store.identity_.instances.erase(identity);
  }
  // Copied, not taken out, because other instances may share this plugin. Its existing bindings
  // therefore still apply to the new registrations, which can add bindings but cannot point a
  // bound native id at another parameter.
  std::optional<PluginIdentity> old_plugin;
  if (const auto plugin = store.identity_.plugins.find(plugin_id); plugin != store.identity_.plugins.end()) {
    old_plugin = plugin->second;
  }
  std::deque<RetainedDelta> old_window = std::move(store.retained_deltas_);
  // A moved-from deque has no guaranteed content, so it is emptied explicitly.
  store.retained_deltas_.clear();

  // Puts back the parts set aside above and passes the error on. It moves from them, so it can run
  // only once, and each caller returns its result at once. The state revision needs no undo
  // because it is raised only after the last registration succeeds.
  const auto restore = [&](StateRegistryError error) -> base::Result<void, StateRegistryError> {
    // emplace leaves an existing key alone, so the half-built instance has to be erased first or
    // it would stay in place of the old one.
    store.instances_.erase(instance_id);
    store.instances_.emplace(instance_id, std::move(old_instance));
    store.identity_.instances.erase(instance_id);
    if (old_identity) store.identity_.instances.emplace(instance_id, *old_identity);
    if (old_plugin) store.identity_.plugins.insert_or_assign(plugin_id, std::move(*old_plugin));
    store.retained_deltas_ = std::move(old_window);
    return std::unexpected(std::move(error));
  };

  if (auto registered = state_store_register_instance(store, instance_id, source_id, plugin_id); !registered) {
    return restore(std::move(registered.error()));
  }
  auto& rebuilt = store.instances_.find(instance_id)->second.parameters;
  for (ParameterRegistration& registration : registrations) {
    const ParameterAddress address{instance_id, registration.descriptor.parameter_id()};
    // A repeated parameter has to be caught here, because state_store_register_parameter accepts
    // an identical descriptor as already registered. The instance check stops a registration from
    // landing in some other instance.
    if (registration.descriptor.instance_id() != instance_id || rebuilt.contains(address.parameter_id)) {
      return restore(address_error(Kind::descriptor_conflict, address));
    }
    if (auto registered =
            state_store_register_parameter(store, std::move(registration.descriptor), registration.initial_value);
        !registered) {
      return restore(std::move(registered.error()));
    }
    StoredParameter& parameter = rebuilt.find(address.parameter_id)->second;
    if (parameter.value) {
      // Replaces the zeros from registration with the new state revision. If the store was at 7,
      // both become 8, and since no earlier parameter revision could exceed 7, a writer holding an
      // old one does not match the current revision.
      parameter.parameter_revision = next;
      parameter.changed_at_revision = next;
    }
  }
  store.retained_deltas_.clear();
  // Raised without adding a delta, so a reader at an older revision is told not_retained and must
  // take a snapshot to see the new set.
  store.state_revision_ = next;
  return {};
}

// Returns the deltas that lead from the requested revision to the current one, oldest first. With
// current 9 and bases 6, 7 and 8 retained, a request for 7 yields 7 to 8 and 8 to 9, one for 6
// yields all three, and one for 5 is not_retained. A request for 9 yields an empty list, which
// means up to date and is not an error.
base::Result<std::vector<protocol::StateDelta>, DeltaWindowError> state_store_deltas_since(
    const StateStore& store, const Identity& session_id, StateRevision requested) {
  const StateRevision current = store.state_revision();
  if (requested > current) {
    return std::unexpected(DeltaWindowError{DeltaWindowError::Kind::ahead_of_state, requested, current});
  }
  if (requested == current) {
    return std::vector<protocol::StateDelta>{};
  }
  const auto& window = store.retained_deltas();
  if (window.empty()) {
    return std::unexpected(DeltaWindowError{DeltaWindowError::Kind::not_retained, requested, current});
  }
  const StateRevision oldest_base = window.front().base_revision;
  // Here the error carries the oldest revision that can still be served, whereas with an empty
  // window it carries the current one.
  if (requested < oldest_base) {
    return std::unexpected(DeltaWindowError{DeltaWindowError::Kind::not_retained, requested, oldest_base});
  }
  std::vector<protocol::StateDelta> deltas;
  for (const RetainedDelta& retained : window) {
    if (retained.revision <= requested) continue;
    std::vector<protocol::DeltaParameter> changes;
    changes.reserve(retained.entries.size());
    for (const RetainedDeltaEntry& entry : retained.entries) {
      changes.push_back(protocol::DeltaParameter{entry.address.instance_id, entry.address.parameter_id,
                                                 entry.normalized_value, entry.previous_parameter_revision,
                                                 entry.parameter_revision});
    }
    auto delta = protocol::state_delta_new(store.protocol_version(), session_id, retained.base_revision,
                                           retained.revision, std::move(changes));
    if (!delta) {
      state_core_internal_fault("retained state-core deltas remain canonical");
    }
    deltas.push_back(std::move(*delta));
  }
  // The first delta returned has to start exactly at the reader's revision, or applying the list
  // would skip changes. In a contiguous window this follows from the checks above.
  if (deltas.empty() || deltas.front().base_revision() != requested) {
    return std::unexpected(DeltaWindowError{DeltaWindowError::Kind::not_retained, requested, oldest_base});
  }
  return deltas;
}

}  // namespace brindlex::state_core
