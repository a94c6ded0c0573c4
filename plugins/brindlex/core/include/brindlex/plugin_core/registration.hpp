#pragma once
// The registrations this plugin sends to the daemon: the instance's own (its gain and connection
// parameters) and one per hosted plugin, both by the bridge's one assembly, and the display names a
// hosted plugin's registration carries.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "brindlex/base/error.hpp"
#include "brindlex/plugin_bridge/chunking.hpp"
#include "brindlex/plugin_bridge/registration.hpp"

namespace brindlex::plugin_core {

using plugin_bridge::PluginBridgeError;
using PluginRegistration = plugin_bridge::PluginBridgeRegistration;

// The instance's own registration: "Plugin Connection" at 1.0 and "Gain" at `gain_value` (a
// normalized value), under the published contract's fixed identifiers and names.
base::Result<PluginRegistration, PluginBridgeError> plugin_registration_build(const protocol::Identity& session_id,
                                                                             const protocol::Identity& instance_id,
                                                                             std::string display_name,
                                                                             double gain_value);

enum class HostedPluginKind : std::uint8_t { clap = 0, vst3 = 1, vst2 = 2 };

std::string_view hosted_plugin_kind_tag(HostedPluginKind kind);  // "clap", "vst3", "vst2"

// The process that a hosted plugin's names speak of: the DAW. Inside the native host program that is
// the owner it recorded; everywhere else it is this process.
std::uint32_t daw_process_id(std::optional<std::uint32_t> recorded_owner);

// "Brindlex DAW process <id> · hosted <KIND>".
std::string hosted_source_display_name(HostedPluginKind kind, std::uint32_t daw_process_id);

// "<plugin name> · <KIND> · instance <first 8 characters of the key>", at most 256 bytes: the plugin
// name is cut on a character boundary to leave room for the rest, and an empty name (or one of which
// nothing fits) becomes "Hosted plugin". The texts are UTF-8.
std::string hosted_instance_display_name(std::string_view plugin_name, HostedPluginKind kind,
                                         std::string_view instance_key);

// Every name and identity comes from the hosted bridge's manifest, every value from its snapshot.
base::Result<PluginRegistration, PluginBridgeError> hosted_registration_build(
    plugin_bridge::RegistrationTopology topology, std::vector<plugin_bridge::RegistrationEntry> entries);

// The daemon's connection limits leave 2,048 bytes for one registration payload.
inline constexpr std::uint64_t kHostedRegistrationPayloadBytes = 2048;

// session.setup payloads, then parameter.manifest, then state.snapshot, each within 2,048 bytes.
base::Result<std::vector<plugin_bridge::RegistrationChunk>, PluginBridgeError> hosted_registration_messages(
    const PluginRegistration& registration);

}  // namespace brindlex::plugin_core
