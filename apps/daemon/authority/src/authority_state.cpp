/*
 * Keeps the daemon's topology, meaning its sources, plugins, instances and parameters, and builds
 * from it the baseline a session receives. The state starts from the fake source; plugin instances
 * are then registered, marked unavailable when their connection ends, and either reconnected or
 * retired. The same facts live in the state core store and in the maps of AuthorityState, so the
 * store is changed first and the instance and descriptor maps follow once it has accepted.
 * Failures come back as a SourceError holding text. Session baselines and display texts are read
 * from the state without changing it.
 */
#include "brindlex/daemon/authority/authority_state.hpp"
#include "brindlex/daemon/authority/snapshot_pairs.hpp"

#include <limits>
#include <utility>
#include <variant>
#include <vector>

#include "brindlex/daemon/authority/authority_source.hpp"
#include "brindlex/fake_source/registration.hpp"

namespace brindlex::daemon {
namespace {

// A revision at this value has no successor: adding one would wrap to zero, so restore_values
// refuses before it adds.
constexpr std::uint64_t kMaximum = std::numeric_limits<std::uint64_t>::max();
// source_mark_instance_unavailable looks for this native id to find the parameter it sets to 0.0.
constexpr std::string_view kConnectionNativeId = "brindlex.connection";

std::unexpected<SourceError> refuse(std::string text) { return std::unexpected(SourceError{std::move(text)}); }

// Needs nothing of an error but text(), so the error types of other layers all end up as a
// SourceError with the same words.
template <class Error>
std::unexpected<SourceError> pass(const Error& error) {
  return refuse(error.text());
}

std::string no_durable_value(const ParameterAddress& address) {
  return "registered parameter " + address.text() + " has no durable value";
}

// front() on an empty manifest is undefined, so source_register_or_reconnect checks the manifests
// before this is called.
const protocol::PluginInstanceManifestEntry& instance_entry(const PluginRegistration& registration) {
  return registration.session().instance_manifest().front();
}

// Success is reported as true because a new instance changes the topology. Every step that can
// return an error comes before the store is replaced, and the first entry of each manifest is the
// one registered.
base::Result<bool, SourceError> register_new_instance(AuthorityState& state, const PluginRegistration& registration) {
  const auto& source = registration.session().source_manifest().front();
  const auto& plugin = registration.session().plugin_manifest().front();
  const auto& instance = instance_entry(registration);

  // A failed registration must leave no trace, so it is built on a copy.
  state_core::StateStore copy = state.store;
  (void)state_core::state_store_register_source(copy, source.source_id());  // known already or not: both fine
  // This error is already plain text, so it goes to refuse and not through pass.
  auto fingerprint =
      fake_source::authority_plugin_fingerprint(plugin.plugin_id(), fake_source::kRegisteredPluginFingerprintSuffix);
  if (!fingerprint) return refuse(fingerprint.error());
  // The plugin goes in before the instance that names it, and the instance before its parameters,
  // since each later entry refers to an earlier one.
  if (auto registered = state_core::state_store_register_plugin(copy, plugin.plugin_id(), *fingerprint); !registered) {
    return pass(registered.error());
  }
  if (auto registered = state_core::state_store_register_instance(copy, instance.instance_id(), instance.source_id(),
                                                                 instance.plugin_id());
      !registered) {
    return pass(registered.error());
  }
  std::vector<DescriptorWithValue> paired;
  pair_descriptors_with_snapshot_values(registration.manifest().parameters(),
                                        snapshot_value_table(registration.snapshot().parameters()), paired);
  for (const auto& [descriptor, initial] : paired) {
    if (auto registered = state_core::state_store_register_parameter(copy, descriptor, initial); !registered) {
      return pass(registered.error());
    }
  }

  // No step from here on returns an error, so the store and the maps change together.
  state.store = std::move(copy);
  // try_emplace keeps a name that is already there, since several instances can share a source or
  // a plugin. If a plugin is known as "Synth" and a second instance of it arrives with "Synth 2",
  // the map still says "Synth".
  state.sources.try_emplace(source.source_id(), source.name());
  state.plugins.try_emplace(plugin.plugin_id(), plugin.name());
  state.instances.insert_or_assign(instance.instance_id(),
                                   RegisteredInstance{instance.name(), source.source_id(), plugin.plugin_id()});
  for (const auto& descriptor : registration.manifest().parameters()) {
    state.descriptors.insert_or_assign(descriptor.address(), descriptor);
  }
  // available_instances is the set that makes a second live connection be refused.
  // source_mark_instance_unavailable takes the instance out of it again, while
  // registered_instances keeps it until it is retired.
  state.registered_instances.insert(instance.instance_id());
  state.available_instances.insert(instance.instance_id());
  return true;
}

// Decides whether a reconnect can keep the stored descriptors. The counts are compared first, so
// that a stored parameter absent from the manifest is noticed: with a and b stored and only a in
// the manifest, every lookup would succeed, but 2 is not 1.
bool same_parameter_set(const AuthorityState& state, const Identity& instance_id,
                        const std::vector<protocol::ParameterDescriptor>& manifest) {
  // Looking up by instance id alone relies on the addresses of one instance lying next to each
  // other in the map's order.
  const auto [begin, end] = state.descriptors.equal_range(instance_id);
  if (static_cast<std::size_t>(std::distance(begin, end)) != manifest.size()) return false;
  for (const auto& descriptor : manifest) {
    const auto stored = state.descriptors.find(descriptor.address());
    // Field by field, numbers numerically: a NaN default never matches.
    if (stored == state.descriptors.end() || !(stored->second == descriptor)) return false;
  }
  return true;
}

// Brings the stored values of a returning instance to those in its snapshot and leaves the
// descriptors as they are. Changes gather in a batch, which is cut when its matching state delta
// would pass the payload bound. All batches run on a copy that replaces the store at the end, so
// an error in any of them leaves the state as it was.
base::Result<void, SourceError> restore_values(AuthorityState& state, const PluginRegistration& registration) {
  state_core::StateStore copy = state.store;
  // Both lists describe the same changes: batch is what the store applies, pending is the wire
  // form used to measure the size. Inside the loop pending is one entry ahead until the new value
  // has been admitted.
  std::vector<state_core::PlannedParameterUpdate> batch;
  std::vector<protocol::DeltaParameter> pending;
  const auto apply_batch = [&]() -> base::Result<void, SourceError> {
    if (auto applied = state_core::state_store_apply_updates(copy, batch); !applied) return pass(applied.error());
    batch.clear();
    return {};
  };
  const auto& snapshot = registration.snapshot();
  for (const auto& entry : snapshot.parameters()) {
    const ParameterAddress address = entry.address();
    const state_core::StoredParameter* stored = state_core::state_store_parameter(copy, address);
    if (stored == nullptr || !stored->value) return refuse(no_durable_value(address));
    // An equal value is skipped, so it takes no revision and no room in a delta.
    if (*stored->value == entry.normalized_value) continue;
    // The number is copied out because stored points into copy, which apply_batch may change
    // further down.
    const std::uint64_t revision = stored->parameter_revision;
    if (revision == kMaximum) return refuse("parameter revision exhausted");
    // The entry carries the revision before and after the change: a parameter at revision 7 is
    // listed with 7 and 8, while batch gets 7, the revision the update was planned on.
    pending.push_back({address.instance_id, address.parameter_id, entry.normalized_value, revision, revision + 1});
    // Read anew for each entry, since an applied batch can have moved the state revision of the
    // copy.
    const std::uint64_t base = copy.state_revision();
    if (base == kMaximum) return refuse("state revision exhausted");
    // Every restored delta must fit one live-topology payload.
    auto delta = protocol::state_delta_new(protocol::kNewestProtocolVersion, snapshot.session_id(), base, base + 1, pending);
    if (!delta) return pass(delta.error());
    // The whole pending list is encoded to learn its real size. Say three changes fit and the
    // fourth does not: the fourth is taken off, the three in batch are applied, and pending starts
    // again with the fourth alone, which then becomes the first entry of the next batch.
    if (protocol::protocol_encode_state_delta(*delta).size() > fake_source::kPayloadBound) {
      protocol::DeltaParameter overflowing = pending.back();
      pending.pop_back();
      // With batch empty the removed entry was the sole one, so splitting cannot help.
      if (batch.empty()) return refuse("one restored value exceeds the wire payload bound");
      if (auto applied = apply_batch(); !applied) return applied;
      pending = {overflowing};
    }
    batch.push_back({address, entry.normalized_value, revision});
  }
  // The loop applies a batch when the next entry overflows it, so the last one is still waiting
  // here.
  if (!batch.empty()) {
    if (auto applied = apply_batch(); !applied) return applied;
  }
  state.store = std::move(copy);
  return {};
}

// Returns true when the parameter set was replaced and false when at most values changed. The
// caller must have found the instance in state.instances, because at() throws for an unknown id.
base::Result<bool, SourceError> reconnect_instance(AuthorityState& state, const PluginRegistration& registration) {
  const auto& entry = instance_entry(registration);
  const Identity& instance_id = entry.instance_id();
  const RegisteredInstance& known = state.instances.at(instance_id);
  // All three are compared before anything changes, so this refusal leaves the state untouched.
  if (known.source_id != entry.source_id() || known.plugin_id != entry.plugin_id() || known.name != entry.name()) {
    return refuse("reconnecting plugin changed its registered identity or name");
  }
  const auto& manifest = registration.manifest().parameters();
  bool topology_changed = false;
  // A different parameter set replaces the stored one as a whole and brings the snapshot's values
  // with it, so restore_values is needed just for the unchanged set.
  if (!same_parameter_set(state, instance_id, manifest)) {
    std::vector<DescriptorWithValue> paired;
    pair_descriptors_with_snapshot_values(manifest, snapshot_value_table(registration.snapshot().parameters()), paired);
    std::vector<state_core::ParameterRegistration> registrations;
    registrations.reserve(paired.size());
    // The descriptors are moved out of paired; manifest stays whole and fills the descriptor map
    // below.
    for (auto& [descriptor, initial] : paired) registrations.push_back({std::move(descriptor), initial});
    if (auto replaced = state_core::state_store_replace_instance_parameters(state.store, instance_id,
                                                                            std::move(registrations));
        !replaced) {
      return pass(replaced.error());
    }
    // The old range is erased first, since inserting alone would leave dropped parameters behind:
    // going from a, b to b, c would keep a.
    const auto [begin, end] = state.descriptors.equal_range(instance_id);
    state.descriptors.erase(begin, end);
    for (const auto& descriptor : manifest) state.descriptors.insert_or_assign(descriptor.address(), descriptor);
    topology_changed = true;
  } else if (auto restored = restore_values(state, registration); !restored) {
    return std::unexpected(restored.error());
  }
  state.registered_instances.insert(instance_id);
  state.available_instances.insert(instance_id);
  return topology_changed;
}

}  // namespace

// Builds the starting state from the fake source, which needs a session identity and gets a random
// one. Unlike register_new_instance it works on the state directly, as an early return drops the
// half-built object. Sources, plugins, instances and parameters are registered in that order, so
// that what an entry refers to is already there.
base::Result<AuthorityState, SourceError> build_authority_state() {
  auto session = base::Uuid::random_v4();
  if (!session) return pass(session.error());
  auto session_id = Identity::make(*session);
  if (!session_id) return pass(session_id.error());
  auto fake = fake_source::fake_source_new(fake_source::kAuthorityFakeSeed, *session_id, fake_source::kPayloadBound);
  if (!fake) return pass(fake.error());
  const auto& setup = fake->session_setup;
  // The front() calls below need at least one entry in each manifest.
  if (setup.source_manifest().empty() || setup.plugin_manifest().empty() || setup.instance_manifest().empty()) {
    return refuse("fake source baseline contains no source");
  }
  auto store = state_core::state_store_new(state_core::kStoreProtocolVersion, state_core::kDaemonDeltaRetention);
  if (!store) return pass(store.error());
  // The values are matched to the fields by position. The first source, plugin and instance become
  // the identities that source_register_or_reconnect denies to plugins.
  AuthorityState state{std::move(*store),
                       fake->capabilities,
                       setup.source_manifest().front().source_id(),
                       setup.plugin_manifest().front().plugin_id(),
                       setup.instance_manifest().front().instance_id(),
                       {}, {}, {}, {}, {}, {}, {}};
  // Without this entry source_format_display_text would return no text for the fake instance.
  state.instance_sources.emplace(state.fake_instance_id, fake_synth_source(state.fake_source_id));
  for (const auto& source : setup.source_manifest()) {
    (void)state_core::state_store_register_source(state.store, source.source_id());
    state.sources.insert_or_assign(source.source_id(), source.name());
  }
  for (const auto& plugin : setup.plugin_manifest()) {
    auto fingerprint =
        fake_source::authority_plugin_fingerprint(plugin.plugin_id(), fake_source::kFakePluginFingerprintSuffix);
    if (!fingerprint) return refuse(fingerprint.error());
    if (auto registered = state_core::state_store_register_plugin(state.store, plugin.plugin_id(), *fingerprint);
        !registered) {
      return pass(registered.error());
    }
    state.plugins.insert_or_assign(plugin.plugin_id(), plugin.name());
  }
  for (const auto& instance : setup.instance_manifest()) {
    if (auto registered = state_core::state_store_register_instance(state.store, instance.instance_id(),
                                                                   instance.source_id(), instance.plugin_id());
        !registered) {
      return pass(registered.error());
    }
    state.instances.insert_or_assign(instance.instance_id(),
                                     RegisteredInstance{instance.name(), instance.source_id(), instance.plugin_id()});
  }
  std::vector<DescriptorWithValue> paired;
  pair_descriptors_with_snapshot_values(fake->parameter_manifest.parameters(),
                                        snapshot_value_table(fake->baseline_snapshot.parameters()), paired);
  for (const auto& [descriptor, initial] : paired) {
    if (auto registered = state_core::state_store_register_parameter(state.store, descriptor, initial); !registered) {
      return pass(registered.error());
    }
    state.descriptors.insert_or_assign(descriptor.address(), descriptor);
  }
  return state;
}

// Admits a plugin's registration and passes on whether the topology changed: true for a new
// instance or a changed parameter set, false when at most values were restored. The check for
// empty manifests has to stay first, because the lines after it call front().
base::Result<bool, SourceError> source_register_or_reconnect(AuthorityState& state,
                                                             const PluginRegistration& registration) {
  const auto& setup = registration.session();
  if (setup.source_manifest().empty() || setup.plugin_manifest().empty() || setup.instance_manifest().empty()) {
    return refuse("plugin bridge registration has the wrong bounded topology");
  }
  const auto& instance = instance_entry(registration);
  // The fake synth's identities belong to the daemon; a plugin naming them is refused before it can
  // reach the reconnect path of the fake instance.
  for (const Identity* claimed : {&setup.source_manifest().front().source_id(), &setup.plugin_manifest().front().plugin_id(),
                                  &instance.instance_id(), &instance.source_id(), &instance.plugin_id()}) {
    // The source and plugin ids inside the instance entry are tested as well as those of the
    // manifests, since they are separate fields and either could name the fake source.
    if (*claimed == state.fake_source_id || *claimed == state.fake_plugin_id || *claimed == state.fake_instance_id) {
      return refuse("plugin registration cannot claim the identity " + claimed->text() +
                    " of the deterministic fake source");
    }
  }
  // While its connection lives, an instance belongs to it; reconnecting is for after it has gone.
  if (state.available_instances.contains(instance.instance_id())) {
    return refuse("plugin instance " + instance.instance_id().text() + " already has a live connector");
  }
  // An instance stays in state.instances after its connection ends, until it is retired, so
  // finding it there means a reconnect.
  auto registered = state.instances.contains(instance.instance_id()) ? reconnect_instance(state, registration)
                                                                     : register_new_instance(state, registration);
  if (registered) {
    // Done after success, so a refused registration keeps whatever source the instance had. On a
    // reconnect this replaces the one left from the disconnect.
    state.instance_sources.insert_or_assign(instance.instance_id(),
                                            plugin_instance_source(instance.source_id(), instance.instance_id(), {}));
  }
  return registered;
}

// Takes an instance out of the available set and sets its connection parameter to 0.0. The result
// is the state revision from before the update, from which the caller can publish deltas: if the
// store goes from 41 to 42, it returns 41. It is empty when the revision did not move, as on a
// repeated call for the same instance.
base::Result<std::optional<state_core::StateRevision>, SourceError> source_mark_instance_unavailable(
    AuthorityState& state, const Identity& instance_id) {
  // The instance leaves the set before anything can fail, so it counts as unavailable even when an
  // error is returned below.
  if (state.available_instances.erase(instance_id) == 0) return std::optional<state_core::StateRevision>{};
  const state_core::StateRevision previous = state.store.state_revision();
  const auto [begin, end] = state.descriptors.equal_range(instance_id);
  for (auto entry = begin; entry != end; ++entry) {
    // native_id can hold something other than text; get_if gives null then, and the parameter is
    // passed over.
    const auto* native = std::get_if<std::string>(&entry->second.fields().native_id);
    if (native == nullptr || *native != kConnectionNativeId) continue;
    const state_core::StoredParameter* stored = state_core::state_store_parameter(state.store, entry->first);
    if (stored == nullptr || !stored->value) return refuse(no_durable_value(entry->first));
    const state_core::PlannedParameterUpdate update{entry->first, 0.0, stored->parameter_revision};
    if (auto applied = state_core::state_store_apply_updates(state.store, std::span(&update, 1)); !applied) {
      return pass(applied.error());
    }
    // The first match ends the search, so a call makes one update at most.
    break;
  }
  if (state.store.state_revision() > previous) return std::optional<state_core::StateRevision>{previous};
  return std::optional<state_core::StateRevision>{};
}

// Removes an unavailable instance from the store and the maps. Returns false for an unknown id,
// true after a removal, and an error while the instance is still available, so
// source_mark_instance_unavailable has to come first.
base::Result<bool, SourceError> source_retire_instance(AuthorityState& state, const Identity& instance_id) {
  if (state.available_instances.contains(instance_id)) return refuse("an available plugin instance cannot be retired");
  const auto found = state.instances.find(instance_id);
  if (found == state.instances.end()) return false;
  // A copy, because erasing found destroys the entry whose plugin and source ids are needed
  // further down.
  const RegisteredInstance retired = found->second;
  // The store goes first: if it refuses, the maps are still whole when the error returns.
  if (!state_core::state_store_remove_instance(state.store, instance_id)) {
    return refuse("authority topology and state core disagree on plugin removal");
  }
  state.instances.erase(found);
  state.registered_instances.erase(instance_id);
  state.instance_sources.erase(instance_id);
  const auto [begin, end] = state.descriptors.equal_range(instance_id);
  state.descriptors.erase(begin, end);
  // Runs after the instance has been erased, so it sees just the remaining ones. With A and B both
  // on plugin P, retiring A keeps P, and retiring B afterwards removes it. The pointer to member
  // lets one search serve plugins and sources.
  const auto uses = [&](auto member, const Identity& id) {
    for (const auto& [other_id, other] : state.instances) {
      if (other.*member == id) return true;
    }
    return false;
  };
  if (!uses(&RegisteredInstance::plugin_id, retired.plugin_id)) state.plugins.erase(retired.plugin_id);
  // The fake source stays listed even when no instance uses it.
  if (retired.source_id != state.fake_source_id && !uses(&RegisteredInstance::source_id, retired.source_id)) {
    state.sources.erase(retired.source_id);
  }
  return true;
}

// Builds what a session starts from: handles, manifests, capabilities and a snapshot. Handles are
// counted from 1 in the order of the maps, so they depend on the topology at the time of the call
// and can shift when an instance comes or goes. payload_limit is checked here and has no other
// effect on the result.
base::Result<SessionBaseline, SourceError> source_build_session_baseline(const AuthorityState& state,
                                                                         const Identity& session_id,
                                                                         std::uint32_t payload_limit,
                                                                         std::uint32_t epoch) {
  if (payload_limit < kRequiredPayloadLimit) {
    return refuse("negotiated payload limit " + std::to_string(payload_limit) + " is below the required 2048 bytes");
  }
  // Adds one before handing out, so the first handle is 1. The counter has 64 bits to notice the
  // end of the range: 4294967295 is still given out, and 4294967296 is refused instead of being
  // cut to 0.
  const auto next_handle = [](std::uint64_t& counter, std::string_view kind) -> base::Result<std::uint32_t, SourceError> {
    ++counter;
    if (counter > std::numeric_limits<std::uint32_t>::max()) {
      return refuse(std::string(kind) + " handle does not fit u32: " + std::to_string(counter));
    }
    return static_cast<std::uint32_t>(counter);
  };
  std::vector<protocol::SourceHandleAssignment> sources;
  std::map<Identity, std::uint32_t> source_handles;
  std::uint64_t counter = 0;
  for (const auto& [source_id, name] : state.sources) {
    auto handle = next_handle(counter, "source");
    if (!handle) return std::unexpected(handle.error());
    sources.push_back({*handle, source_id});
    source_handles.emplace(source_id, *handle);
  }
  std::vector<protocol::InstanceHandleAssignment> instances;
  std::map<Identity, std::uint32_t> instance_handles;
  // Each kind is numbered on its own, so a source and an instance can both have handle 1.
  counter = 0;
  // An instance is listed under its source's handle. With sources S and T at 1 and 2, a first
  // instance that belongs to T is entered as source 2, instance 1.
  for (const auto& [instance_id, instance] : state.instances) {
    const auto source = source_handles.find(instance.source_id);
    if (source == source_handles.end()) return refuse("instance references an unknown source");
    auto handle = next_handle(counter, "instance");
    if (!handle) return std::unexpected(handle.error());
    instances.push_back({source->second, *handle, instance_id});
    instance_handles.emplace(instance_id, *handle);
  }
  std::vector<protocol::ParameterHandleAssignment> parameters;
  parameters.reserve(state.descriptors.size());
  // Parameters are numbered across all instances, not afresh in each: two instances with three and
  // two parameters use 1 to 5.
  counter = 0;
  for (const auto& [address, descriptor] : state.descriptors) {
    const auto instance = instance_handles.find(address.instance_id);
    if (instance == instance_handles.end()) return refuse("parameter references an unknown instance");
    auto handle = next_handle(counter, "parameter");
    if (!handle) return std::unexpected(handle.error());
    parameters.push_back({instance->second, *handle, address.parameter_id});
  }
  auto table = protocol::session_handle_table_new(protocol::kNewestProtocolVersion, session_id, epoch, std::move(sources),
                                                  std::move(instances), std::move(parameters));
  if (!table) return pass(table.error());

  std::vector<protocol::SourceManifestEntry> source_manifest;
  for (const auto& [source_id, name] : state.sources) {
    auto entry = protocol::source_manifest_entry_new(source_id, name);
    if (!entry) return pass(entry.error());
    source_manifest.push_back(std::move(*entry));
  }
  std::vector<protocol::PluginManifestEntry> plugin_manifest;
  for (const auto& [plugin_id, name] : state.plugins) {
    auto entry = protocol::plugin_manifest_entry_new(plugin_id, name);
    if (!entry) return pass(entry.error());
    plugin_manifest.push_back(std::move(*entry));
  }
  std::vector<protocol::PluginInstanceManifestEntry> instance_manifest;
  for (const auto& [instance_id, instance] : state.instances) {
    auto entry =
        protocol::plugin_instance_manifest_entry_new(instance_id, instance.source_id, instance.plugin_id, instance.name);
    if (!entry) return pass(entry.error());
    instance_manifest.push_back(std::move(*entry));
  }
  auto setup = protocol::session_manifest_validate(std::move(*table), std::move(source_manifest),
                                                   std::move(plugin_manifest), std::move(instance_manifest));
  if (!setup) return pass(setup.error());
  std::vector<protocol::ParameterDescriptor> descriptors;
  descriptors.reserve(state.descriptors.size());
  for (const auto& [address, descriptor] : state.descriptors) descriptors.push_back(descriptor);
  auto manifest = protocol::parameter_manifest_new(protocol::kNewestProtocolVersion, std::move(descriptors));
  if (!manifest) return pass(manifest.error());
  auto snapshot = state_core::state_store_snapshot(state.store, session_id);
  if (!snapshot) return pass(snapshot.error());
  return SessionBaseline{std::move(*setup), std::move(*manifest), state.capabilities, std::move(*snapshot)};
}

// Asks the instance's source for the text of a value. An empty result means there is no text to
// show and is not an error; unknown parameters, values outside the domain, failing sources and
// invalid texts are errors.
base::Result<std::optional<FormattedDisplayText>, SourceError> source_format_display_text(
    const AuthorityState& state, const protocol::DisplayTextRequest& request) {
  const ParameterAddress address{request.instance_id, request.parameter_id};
  const auto found = state.descriptors.find(address);
  if (found == state.descriptors.end()) return refuse("display-text request targets an unknown parameter");
  const protocol::ParameterDescriptor& descriptor = found->second;
  // Comes before the value check, so a parameter without display text gives the empty result even
  // for a value outside its domain.
  if (!descriptor.fields().display_text) return std::optional<FormattedDisplayText>{};
  if (!protocol::parameter_descriptor_accepts_value(descriptor, request.normalized_value)) {
    return refuse("display-text request is outside the parameter value domain");
  }
  const auto source = state.instance_sources.find(request.instance_id);
  if (source == state.instance_sources.end()) return std::optional<FormattedDisplayText>{};
  // The result has two layers: the outer one can hold a failure, the inner one may lack a text.
  // Both are tested before the double dereference.
  auto text = source->second->display_text(descriptor, request.normalized_value);
  if (!text) return std::unexpected(text.error());
  if (!*text) return std::optional<FormattedDisplayText>{};
  if (auto valid = protocol::parameter_display_text_validate(**text); !valid) return pass(valid.error());
  return std::optional<FormattedDisplayText>{FormattedDisplayText{std::move(**text), address, request.normalized_value}};
}

}  // namespace brindlex::daemon
