#pragma once
// The registry of identities a hosted bridge publishes under: its sources, the plugins it has seen
// (each with its fingerprint and the parameter identity of every native parameter) and the
// instances of those plugins. It only ever grows, except that an instance can be released when its
// key is rebound to another plugin.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "brindlex/base/error.hpp"
#include "brindlex/protocol/descriptor.hpp"
#include "brindlex/protocol/identity.hpp"

namespace brindlex::plugin_host::hosted_bridge {

using protocol::Identity;
using protocol::NativeParameterId;

struct IdentityRegistryError {
  enum class Kind : std::uint8_t {
    unknown_source,
    unknown_plugin,
    plugin_with_two_fingerprints,
    fingerprint_with_two_plugins,
    instance_with_two_plugins,
    native_id_with_two_parameters,
    parameter_with_two_native_ids,
  };
  Kind kind;
  Identity id;                            // the source, plugin, instance, fingerprint or parameter
  std::optional<Identity> plugin_id;      // the two parameter kinds: the plugin they belong to
  std::optional<NativeParameterId> native_id;  // native_id_with_two_parameters

  [[nodiscard]] std::string text() const;
  friend bool operator==(const IdentityRegistryError&, const IdentityRegistryError&) = default;
};

struct PluginIdentity {
  Identity fingerprint;
  // Numeric identifiers first by value, then texts by bytes (the variant's own order).
  std::map<NativeParameterId, Identity> parameters;
  friend bool operator==(const PluginIdentity&, const PluginIdentity&) = default;
};

struct InstanceIdentity {
  Identity source_id;
  Identity plugin_id;
  friend bool operator==(const InstanceIdentity&, const InstanceIdentity&) = default;
};

// A set of identities in one open-addressing table (the nil UUID marks a free place, and no
// identity is nil): a plugin's 16,384 parameters cost a dozen allocations, not one each.
class IdentitySet {
 public:
  // False when the identity was already in the set.
  bool insert(const Identity& identity);
  [[nodiscard]] std::size_t size() const { return size_; }

 private:
  // The identity's 16 bytes as two words; both zero marks a free place.
  struct Key {
    std::uint64_t high = 0;
    std::uint64_t low = 0;
    [[nodiscard]] bool free() const { return (high | low) == 0; }
    friend bool operator==(const Key&, const Key&) = default;
  };
  static Key key_of(const Identity& identity);
  [[nodiscard]] std::size_t place_of(const Key& key) const;
  void grow();
  std::vector<Key> places_;
  std::size_t size_ = 0;
};

class IdentityRegistry {
 public:
  IdentityRegistry() = default;

  // Checks the parts as a whole: plugins in identifier order (a fingerprint an earlier plugin has,
  // a parameter identity two native identifiers share), then instances in identifier order (an
  // unknown source, an unknown plugin).
  static base::Result<IdentityRegistry, IdentityRegistryError> make(std::set<Identity> sources,
                                                                    std::map<Identity, PluginIdentity> plugins,
                                                                    std::map<Identity, InstanceIdentity> instances);

  [[nodiscard]] const std::set<Identity>& sources() const { return sources_; }
  [[nodiscard]] const std::map<Identity, PluginIdentity>& plugins() const { return plugins_; }
  [[nodiscard]] const std::map<Identity, InstanceIdentity>& instances() const { return instances_; }

  // The same rules as make, on the registry as it stands.
  [[nodiscard]] base::Result<void, IdentityRegistryError> check() const;

  [[nodiscard]] bool has_source(const Identity& source_id) const { return sources_.contains(source_id); }
  void add_source(const Identity& source_id) { sources_.insert(source_id); }

  // Succeeds when the plugin already has this fingerprint, or is new (added with no parameters).
  [[nodiscard]] base::Result<void, IdentityRegistryError> bind_plugin(const Identity& plugin_id,
                                                                      const Identity& fingerprint);
  // Succeeds when the instance is new (added) or already has this source and plugin.
  [[nodiscard]] base::Result<void, IdentityRegistryError> bind_instance(const Identity& instance_id,
                                                                        const Identity& source_id,
                                                                        const Identity& plugin_id);
  // Succeeds when the plugin already maps the native identifier to this parameter, or neither is
  // bound yet (added).
  [[nodiscard]] base::Result<void, IdentityRegistryError> bind_parameter(const Identity& plugin_id,
                                                                         const NativeParameterId& native_id,
                                                                         const Identity& parameter_id);
  // The plugin's parameter for the native identifier, or the one `derive()` makes, bound: one
  // lookup for a parameter the registry knows, and derive() only runs for one it does not.
  template <class Derive>
  [[nodiscard]] base::Result<Identity, IdentityRegistryError> find_or_bind_parameter(const Identity& plugin_id,
                                                                                     const NativeParameterId& native_id,
                                                                                     Derive&& derive) {
    const auto plugin = plugins_.find(plugin_id);
    if (plugin == plugins_.end()) return std::unexpected(unknown_plugin_error(plugin_id));
    auto& parameters = plugin->second.parameters;
    const auto place = parameters.lower_bound(native_id);
    if (place != parameters.end() && place->first == native_id) return place->second;
    const Identity parameter_id = derive();
    if (!parameters_by_plugin_[plugin_id].insert(parameter_id)) {
      return std::unexpected(two_native_ids_error(parameter_id, plugin_id));
    }
    parameters.emplace_hint(place, native_id, parameter_id);
    return parameter_id;
  }
  // Forgets an instance (its plugin and parameter identities stay). Whether it was known.
  bool release_instance(const Identity& instance_id);

  [[nodiscard]] std::optional<Identity> find_parameter(const Identity& plugin_id,
                                                       const NativeParameterId& native_id) const;
  [[nodiscard]] std::optional<Identity> find_plugin_by_fingerprint(const Identity& fingerprint) const;
  [[nodiscard]] std::optional<Identity> instance_source(const Identity& instance_id) const;
  [[nodiscard]] std::optional<Identity> instance_plugin(const Identity& instance_id) const;

  friend bool operator==(const IdentityRegistry& left, const IdentityRegistry& right) {
    return left.sources_ == right.sources_ && left.plugins_ == right.plugins_ && left.instances_ == right.instances_;
  }

 private:
  static IdentityRegistryError unknown_plugin_error(const Identity& plugin_id);
  static IdentityRegistryError two_native_ids_error(const Identity& parameter_id, const Identity& plugin_id);

  std::set<Identity> sources_;
  std::map<Identity, PluginIdentity> plugins_;
  std::map<Identity, InstanceIdentity> instances_;
  // Reverse indexes, so that binding one more parameter or plugin never scans the others: a
  // manifest of 16,384 parameters resolves in n log n.
  std::map<Identity, Identity> plugin_by_fingerprint_;
  std::map<Identity, IdentitySet> parameters_by_plugin_;
};

}  // namespace brindlex::plugin_host::hosted_bridge
