/*
 * Keeps the relations between sources, plugins, parameters and instances free of contradictions. A
 * registry is either built whole by make, which checks all entries against each other, or extended
 * one entry at a time by the bind methods, which accept an exact repeat and refuse a conflicting
 * one. Two derived indexes, from fingerprint to plugin and from plugin to its parameter IDs, have
 * to change together with the plugin map. The parameter index uses IdentitySet, a hash set with
 * open addressing that is also implemented here.
 */
#include "brindlex/plugin_host/hosted_bridge/identity_registry.hpp"

#include <cstring>
#include <utility>

namespace brindlex::plugin_host::hosted_bridge {

namespace {

using Kind = IdentityRegistryError::Kind;

// id is whichever identity the message speaks of, so for fingerprint_with_two_plugins it is the
// fingerprint and not a plugin ID.
IdentityRegistryError error(Kind kind, const Identity& id) { return {kind, id, std::nullopt, std::nullopt}; }

IdentityRegistryError parameter_error(Kind kind, const Identity& id, const Identity& plugin_id,
                                      std::optional<NativeParameterId> native_id = std::nullopt) {
  return {kind, id, plugin_id, std::move(native_id)};
}

}  // namespace

// Splits the 16 bytes into two integers without losing any, so equal keys mean equal identities.
// The integer values depend on the machine's byte order and are fit only for use in memory. memcpy
// avoids any alignment demand on the source bytes.
IdentitySet::Key IdentitySet::key_of(const Identity& identity) {
  Key key;
  std::memcpy(&key.high, identity.bytes().data(), 8);
  std::memcpy(&key.low, identity.bytes().data() + 8, 8);
  return key;
}

// Returns the place that holds key or, if it is absent, the free place where it belongs. The table
// must not be empty and needs at least one free place, or the probe loop would not end; insert
// ensures both by growing first.
std::size_t IdentitySet::place_of(const Key& key) const {
  // Every byte reaches the low bits that pick the place, whatever the identities look like.
  std::uint64_t mixed = key.high ^ (key.low + 0x9e3779b97f4a7c15ULL + (key.high << 6) + (key.high >> 2));
  mixed = (mixed ^ (mixed >> 30)) * 0xbf58476d1ce4e5b9ULL;
  mixed = (mixed ^ (mixed >> 27)) * 0x94d049bb133111ebULL;
  mixed ^= mixed >> 31;
  // Works as a modulo because the table size is a power of two. With 16 places the mask is 15, and
  // a probe that moves on from place 15 wraps to 0.
  const std::size_t mask = places_.size() - 1;
  std::size_t place = static_cast<std::size_t>(mixed) & mask;
  while (!places_[place].free() && !(places_[place] == key)) place = (place + 1) & mask;
  return place;
}

void IdentitySet::grow() {
  // The old keys are moved out first because place_of probes places_, which must already be the
  // new, larger table.
  std::vector<Key> old = std::move(places_);
  places_.assign(old.empty() ? 16 : old.size() * 2, Key{});
  for (const auto& key : old) {
    // A key's place depends on the table size, so each one is placed anew instead of being copied
    // to its old position.
    if (!key.free()) places_[place_of(key)] = key;
  }
}

// Returns false if the identity is already present. The first call grows the empty table to 16
// places; the eighth key still fits, since 8 * 2 is not above 16, and a ninth gives 18 and doubles
// the table to 32.
bool IdentitySet::insert(const Identity& identity) {
  // At most half full, so that probes stay short.
  if ((size_ + 1) * 2 > places_.size()) grow();
  const Key key = key_of(identity);
  const std::size_t place = place_of(key);
  if (!places_[place].free()) return false;
  places_[place] = key;
  ++size_;
  return true;
}

std::string IdentityRegistryError::text() const {
  const std::string plugin = plugin_id ? plugin_id->text() : std::string();
  switch (kind) {
    case Kind::unknown_source: return "unknown source ID " + id.text();
    case Kind::unknown_plugin: return "unknown plugin ID " + id.text();
    case Kind::plugin_with_two_fingerprints: return "plugin ID " + id.text() + " maps to multiple fingerprints";
    case Kind::fingerprint_with_two_plugins:
      return "plugin fingerprint " + id.text() + " maps to multiple plugin IDs";
    case Kind::instance_with_two_plugins: return "plugin instance ID " + id.text() + " maps to multiple plugins";
    case Kind::native_id_with_two_parameters:
      return "native parameter ID " + (native_id ? protocol::native_parameter_id_display(*native_id) : std::string()) +
             " maps to multiple parameters for plugin " + plugin;
    case Kind::parameter_with_two_native_ids:
      return "parameter ID " + id.text() + " maps to multiple native IDs for plugin " + plugin;
  }
  return {};
}

// Conflicts that would need one key with two values, such as a plugin with two fingerprints,
// cannot occur here because the arguments are maps and sets. What remains to check is uniqueness
// in the other direction and references to missing entries.
base::Result<IdentityRegistry, IdentityRegistryError> IdentityRegistry::make(
    std::set<Identity> sources, std::map<Identity, PluginIdentity> plugins,
    std::map<Identity, InstanceIdentity> instances) {
  IdentityRegistry registry;
  for (const auto& [plugin_id, plugin] : plugins) {
    if (!registry.plugin_by_fingerprint_.emplace(plugin.fingerprint, plugin_id).second) {
      return std::unexpected(error(Kind::fingerprint_with_two_plugins, plugin.fingerprint));
    }
    // Parameter IDs must be unique within one plugin only; two plugins may use the same one.
    auto& parameter_ids = registry.parameters_by_plugin_[plugin_id];
    for (const auto& [native_id, parameter_id] : plugin.parameters) {
      if (!parameter_ids.insert(parameter_id)) {
        return std::unexpected(parameter_error(Kind::parameter_with_two_native_ids, parameter_id, plugin_id));
      }
    }
  }
  for (const auto& [instance_id, instance] : instances) {
    if (!sources.contains(instance.source_id)) {
      return std::unexpected(error(Kind::unknown_source, instance.source_id));
    }
    if (!plugins.contains(instance.plugin_id)) return std::unexpected(error(Kind::unknown_plugin, instance.plugin_id));
  }
  // The moves come last because the loops above still read the arguments.
  registry.sources_ = std::move(sources);
  registry.plugins_ = std::move(plugins);
  registry.instances_ = std::move(instances);
  return registry;
}

// Copies all three containers and builds a second registry just for its error, so the cost grows
// with the whole registry.
base::Result<void, IdentityRegistryError> IdentityRegistry::check() const {
  auto rebuilt = make(sources_, plugins_, instances_);
  if (!rebuilt) return std::unexpected(std::move(rebuilt.error()));
  return {};
}

// With P1 bound to F1, binding P1 to F1 again succeeds, P1 to F2 is refused as two fingerprints,
// and P2 to F1 is refused as two plugins.
base::Result<void, IdentityRegistryError> IdentityRegistry::bind_plugin(const Identity& plugin_id,
                                                                        const Identity& fingerprint) {
  if (const auto found = plugins_.find(plugin_id); found != plugins_.end()) {
    if (found->second.fingerprint == fingerprint) return {};
    return std::unexpected(error(Kind::plugin_with_two_fingerprints, plugin_id));
  }
  if (plugin_by_fingerprint_.contains(fingerprint)) {
    return std::unexpected(error(Kind::fingerprint_with_two_plugins, fingerprint));
  }
  plugins_.emplace(plugin_id, PluginIdentity{fingerprint, {}});
  // Without this second entry find_plugin_by_fingerprint would miss the plugin, and a later bind
  // could give its fingerprint to another one.
  plugin_by_fingerprint_.emplace(fingerprint, plugin_id);
  return {};
}

base::Result<void, IdentityRegistryError> IdentityRegistry::bind_instance(const Identity& instance_id,
                                                                          const Identity& source_id,
                                                                          const Identity& plugin_id) {
  if (!sources_.contains(source_id)) return std::unexpected(error(Kind::unknown_source, source_id));
  if (!plugins_.contains(plugin_id)) return std::unexpected(error(Kind::unknown_plugin, plugin_id));
  const InstanceIdentity wanted{source_id, plugin_id};
  // emplace does not overwrite, so found points to the earlier record if there is one and the
  // comparison decides between a harmless repeat and a conflict.
  const auto [found, added] = instances_.emplace(instance_id, wanted);
  if (added || found->second == wanted) return {};
  return std::unexpected(error(Kind::instance_with_two_plugins, instance_id));
}

base::Result<void, IdentityRegistryError> IdentityRegistry::bind_parameter(const Identity& plugin_id,
                                                                           const NativeParameterId& native_id,
                                                                           const Identity& parameter_id) {
  const auto plugin = plugins_.find(plugin_id);
  if (plugin == plugins_.end()) return std::unexpected(error(Kind::unknown_plugin, plugin_id));
  auto& parameters = plugin->second.parameters;
  // Must come before the insertion into the parameter set. An exact repeat would otherwise fail
  // there, its parameter ID being present already, and a refused binding could leave its ID behind
  // in the set.
  if (const auto found = parameters.find(native_id); found != parameters.end()) {
    if (found->second == parameter_id) return {};
    // The error carries the parameter ID already bound, not the one just refused.
    return std::unexpected(parameter_error(Kind::native_id_with_two_parameters, found->second, plugin_id, native_id));
  }
  if (!parameters_by_plugin_[plugin_id].insert(parameter_id)) {
    return std::unexpected(parameter_error(Kind::parameter_with_two_native_ids, parameter_id, plugin_id));
  }
  parameters.emplace(native_id, parameter_id);
  return {};
}

IdentityRegistryError IdentityRegistry::unknown_plugin_error(const Identity& plugin_id) {
  return error(Kind::unknown_plugin, plugin_id);
}

IdentityRegistryError IdentityRegistry::two_native_ids_error(const Identity& parameter_id, const Identity& plugin_id) {
  return parameter_error(Kind::parameter_with_two_native_ids, parameter_id, plugin_id);
}

// Returns false if the instance was not registered. No index refers to instances, so erasing the
// one entry is enough, and the plugin and its parameters stay.
bool IdentityRegistry::release_instance(const Identity& instance_id) { return instances_.erase(instance_id) != 0; }

// An unknown plugin and an unknown native ID both give an empty result, so a caller cannot tell
// them apart.
std::optional<Identity> IdentityRegistry::find_parameter(const Identity& plugin_id,
                                                         const NativeParameterId& native_id) const {
  const auto plugin = plugins_.find(plugin_id);
  if (plugin == plugins_.end()) return std::nullopt;
  const auto found = plugin->second.parameters.find(native_id);
  if (found == plugin->second.parameters.end()) return std::nullopt;
  return found->second;
}

// Uses the reverse index, so the plugins need not be searched one by one.
std::optional<Identity> IdentityRegistry::find_plugin_by_fingerprint(const Identity& fingerprint) const {
  const auto found = plugin_by_fingerprint_.find(fingerprint);
  if (found == plugin_by_fingerprint_.end()) return std::nullopt;
  return found->second;
}

std::optional<Identity> IdentityRegistry::instance_source(const Identity& instance_id) const {
  const auto found = instances_.find(instance_id);
  if (found == instances_.end()) return std::nullopt;
  return found->second.source_id;
}

std::optional<Identity> IdentityRegistry::instance_plugin(const Identity& instance_id) const {
  const auto found = instances_.find(instance_id);
  if (found == instances_.end()) return std::nullopt;
  return found->second.plugin_id;
}

}  // namespace brindlex::plugin_host::hosted_bridge
