/*
 * Builds a complete plugin registration: a session setup, a parameter manifest and a state
 * snapshot that agree with one another. The bridge's own entry point prepares two fixed
 * parameters, gain and connection, and passes them with the session's identities and names to the
 * general assembler. That assembler fixes the parameter order through the manifest, derives
 * handles and snapshot entries from it, and ends with the topology check. Each step returns a
 * result, and the first error stops the build.
 */
#include "brindlex/base/error.hpp"
#include "brindlex/plugin_bridge/registration.hpp"

#include <algorithm>
#include <unordered_map>


namespace brindlex::plugin_bridge {
namespace {

using namespace protocol;

// The fixed descriptors' constants hold what the daemon's decoder demands of them.
static_assert(kGainDefault >= 0.0 && kGainDefault <= 1.0);
// Requires the point ten elevenths of the way up the decibel range to be exactly 0 dB. A range
// from -60 to 6 would satisfy it, since -60 + 66 * 10 / 11 is 0. Changing one end of the range
// alone breaks the build.
static_assert(kGainDecibels.minimum + (kGainDecibels.maximum - kGainDecibels.minimum) * 10.0 / 11.0 == 0.0);

base::Result<Identity, PluginBridgeError> fixed_identity(std::string_view text) {
  auto identity = protocol_parse_identity(text);
  if (!identity) return std::unexpected(PluginBridgeError::invalid(identity.error().text()));
  return *identity;
}

// Takes the fields by value so that they can be moved into the validator, and moves the finished
// descriptor out. The validator's error is kept as text.
base::Result<ParameterDescriptor, PluginBridgeError> validated(ParameterDescriptorFields fields) {
  auto descriptor = parameter_descriptor_validate(std::move(fields));
  if (!descriptor) return std::unexpected(PluginBridgeError::invalid(descriptor.error().text()));
  return std::move(*descriptor);
}

}  // namespace

// Only the payload-size kind uses the type, size and bound, and only the invalid-contract kind
// uses the detail text; the other two are fixed sentences.
std::string PluginBridgeError::text() const {
  switch (kind) {
    case Kind::wrong_bounded_topology: return "plugin bridge registration has the wrong bounded topology";
    case Kind::contract_mismatch: return "plugin bridge registration does not match the published contract";
    case Kind::payload_too_large:
      return std::string(message_type_name(message_type)) + " payload is " + std::to_string(size) +
             " bytes; negotiated logical maximum is " + std::to_string(bound);
    case Kind::invalid_contract: return "invalid plugin bridge contract: " + detail;
  }
  return {};
}

// Needs a session with at least one instance, because front() on an empty list is undefined.
// Registrations assembled below have exactly one. The result is a reference, so keep the
// registration alive while using it.
const Identity& registration_instance_id(const PluginBridgeRegistration& registration) {
  return registration.session().instance_manifest().front().instance_id();
}

// These four parse their constant text on each call and can therefore fail like any other parse,
// which is why callers check them.
base::Result<Identity, PluginBridgeError> plugin_bridge_source_id() { return fixed_identity(kPluginBridgeSourceIdText); }
base::Result<Identity, PluginBridgeError> plugin_bridge_plugin_id() { return fixed_identity(kPluginBridgePluginIdText); }
base::Result<Identity, PluginBridgeError> connection_parameter_id() { return fixed_identity(kConnectionParameterIdText); }
base::Result<Identity, PluginBridgeError> gain_parameter_id() { return fixed_identity(kGainParameterIdText); }

base::Result<ParameterDescriptor, PluginBridgeError> gain_parameter_descriptor(const Identity& instance_id,
                                                                                const Identity& parameter_id) {
  // The fields are initialised by position, so their order must follow the declaration of
  // ParameterDescriptorFields. The default is a normalized value between 0 and 1, as asserted
  // above, not a decibel figure; the decibel range is the last field.
  return validated(ParameterDescriptorFields{instance_id,
                                             parameter_id,
                                             NativeParameterId{std::string(kGainNativeId)},
                                             "Gain",
                                             "Gain",
                                             {"Output"},
                                             "audio.output.gain",
                                             kGainDefault,
                                             ContinuousKind{},
                                             ParameterFlags{true, true, true, false},
                                             "dB",
                                             false,
                                             ControlHint{ControlHint::Kind::rotary, {}},
                                             {"gain", "output"},
                                             kGainDecibels});
}

base::Result<ParameterDescriptor, PluginBridgeError> connection_parameter_descriptor(const Identity& instance_id,
                                                                                      const Identity& parameter_id) {
  // The native id goes through the protocol's check before it is used, so a bad constant is
  // reported as an invalid contract.
  auto native_id = protocol_check_native_parameter_id(kConnectionNativeId);
  if (!native_id) return std::unexpected(PluginBridgeError::invalid(native_id.error().text()));
  // The default of 1.0 matches the value that build_plugin_bridge_registration gives this
  // parameter. There is no unit, and the trailing range field that gain fills is left at its
  // default.
  return validated(ParameterDescriptorFields{instance_id,
                                             parameter_id,
                                             std::move(*native_id),
                                             "Plugin Connection",
                                             "Connected",
                                             {"Bridge"},
                                             "brindlex.connection.available",
                                             1.0,
                                             SteppedKind{1},
                                             ParameterFlags{true, false, false, false},
                                             std::nullopt,
                                             false,
                                             ControlHint{ControlHint::Kind::toggle, {}},
                                             {"connection", "availability"}});
}

// Works for any non-empty set of parameters on a single source, plugin and instance. The
// descriptors should carry the instance id given in the topology; the final topology check is what
// reports a foreign one.
base::Result<PluginBridgeRegistration, PluginBridgeError> assemble_plugin_registration(
    RegistrationTopology topology, std::vector<RegistrationEntry> entries) {
  // These refer into the by-value topology, which lives until the function returns. Only its names
  // are moved out later, so the identities stay usable throughout.
  const Identity& session_id = topology.session_id;
  const Identity& source_id = topology.source_id;
  const Identity& plugin_id = topology.plugin_id;
  const Identity& instance_id = topology.instance_id;
  if (entries.empty()) return std::unexpected(PluginBridgeError::wrong_topology());
  std::vector<ParameterDescriptor> descriptors;
  descriptors.reserve(entries.size());
  // Values are kept by parameter id because the code below follows the manifest's order and does
  // not rely on it matching the order of the entries.
  std::unordered_map<Identity, double> values;
  values.reserve(entries.size());
  for (auto& [descriptor, value] : entries) {
    // The id has to be read before the next line moves the descriptor away. A repeated id
    // overwrites the earlier value and leaves the map smaller than the list.
    values.insert_or_assign(descriptor.parameter_id(), value);
    descriptors.push_back(std::move(descriptor));
  }
  auto manifest = parameter_manifest_new(kRegistrationVersion, std::move(descriptors));
  if (!manifest) return std::unexpected(PluginBridgeError::invalid(manifest.error().text()));
  // Detects repeated ids that the manifest constructor let through: three descriptors with two
  // sharing an id leave two values, and 2 < 3 is refused.
  if (values.size() < manifest->parameters().size()) return std::unexpected(PluginBridgeError::wrong_topology());

  std::vector<ParameterHandleAssignment> assignments;
  assignments.reserve(manifest->parameters().size());
  std::uint32_t handle = 0;
  // Handles count up from 1 in manifest order, so two parameters get 1 and 2; the increment comes
  // before the use, and 0 is never assigned.
  for (const auto& descriptor : manifest->parameters()) assignments.push_back({1, ++handle, descriptor.parameter_id()});
  // With one source and one instance, both are simply numbered 1, and the assignments above refer
  // to that number.
  auto table = session_handle_table_new(kRegistrationVersion, session_id, 1, {{1, source_id}}, {{1, 1, instance_id}},
                                        std::move(assignments));
  if (!table) return std::unexpected(PluginBridgeError::invalid(table.error().text()));

  // Names are moved because they are not needed again, while the identities are copied for use in
  // later entries.
  auto source_entry = source_manifest_entry_new(source_id, std::move(topology.source_name));
  if (!source_entry) return std::unexpected(PluginBridgeError::invalid(source_entry.error().text()));
  auto plugin_entry = plugin_manifest_entry_new(plugin_id, std::move(topology.plugin_name));
  if (!plugin_entry) return std::unexpected(PluginBridgeError::invalid(plugin_entry.error().text()));
  auto instance_entry = plugin_instance_manifest_entry_new(instance_id, source_id, plugin_id,
                                                           std::move(topology.instance_name));
  if (!instance_entry) return std::unexpected(PluginBridgeError::invalid(instance_entry.error().text()));
  // The validator takes over the table and the three single-entry manifests, so none of them may
  // be used after this call.
  auto session = session_manifest_validate(std::move(*table), {std::move(*source_entry)}, {std::move(*plugin_entry)},
                                           {std::move(*instance_entry)});
  if (!session) return std::unexpected(PluginBridgeError::invalid(session.error().text()));

  std::vector<SnapshotParameter> snapshot_entries;
  snapshot_entries.reserve(manifest->parameters().size());
  for (const auto& descriptor : manifest->parameters()) {
    // at() finds a value for each descriptor, since the map was filled from the same entries that
    // supplied the descriptors.
    const double value = values.at(descriptor.parameter_id());
    // A value the daemon's snapshot decoder would refuse must not leave the builder. It is checked
    // here, after the names, so that a bad name is still reported before a bad value.
    if (auto checked = protocol_check_normalized_value(value); !checked) {
      return std::unexpected(PluginBridgeError::invalid(checked.error().text()));
    }
    snapshot_entries.push_back({descriptor.instance_id(), descriptor.parameter_id(), value, 0, 0});
  }
  // The first snapshot of a session starts at state revision 0.
  auto snapshot = state_snapshot_new(kRegistrationVersion, session_id, 0, std::move(snapshot_entries));
  if (!snapshot) return std::unexpected(PluginBridgeError::invalid(snapshot.error().text()));
  // The daemon runs these checks on everything it receives; running them here reports a foreign
  // instance, an action parameter or a value off its grid to the builder instead.
  return check_registration_topology(std::move(*session), std::move(*manifest), std::move(*snapshot));
}

// The gain value is not checked here; assemble_plugin_registration tests it as a normalized value
// after the names. Both descriptors and the topology use the same instance id, which keeps the
// parameters attached to the one registered instance.
base::Result<PluginBridgeRegistration, PluginBridgeError> build_plugin_bridge_registration(
    const Identity& session_id, const Identity& instance_id, std::string instance_name, double gain_value) {
  auto source_id = plugin_bridge_source_id();
  if (!source_id) return std::unexpected(source_id.error());
  auto plugin_id = plugin_bridge_plugin_id();
  if (!plugin_id) return std::unexpected(plugin_id.error());
  auto connection_id = connection_parameter_id();
  if (!connection_id) return std::unexpected(connection_id.error());
  auto gain_id = gain_parameter_id();
  if (!gain_id) return std::unexpected(gain_id.error());
  auto gain = gain_parameter_descriptor(instance_id, *gain_id);
  if (!gain) return std::unexpected(gain.error());
  auto connection = connection_parameter_descriptor(instance_id, *connection_id);
  if (!connection) return std::unexpected(connection.error());
  std::vector<RegistrationEntry> entries;
  entries.emplace_back(std::move(*gain), gain_value);
  // The connection parameter starts at 1.0, its own default.
  entries.emplace_back(std::move(*connection), 1.0);
  // The topology is filled by position, with each identity followed by its name after the leading
  // session id. Swapping two identities would still compile, as they share one type.
  return assemble_plugin_registration({session_id, *source_id, std::string(kPluginBridgeSourceName), *plugin_id,
                                       std::string(kPluginBridgePluginName), instance_id, std::move(instance_name)},
                                      std::move(entries));
}

}  // namespace brindlex::plugin_bridge
