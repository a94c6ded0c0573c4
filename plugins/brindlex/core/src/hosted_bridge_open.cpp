/*
 * Opens a hosted bridge for a C caller by supplying the services that the general open function
 * needs. Those services bring in the daemon connector, the runtime directory lookup, the display
 * names and the preset channel; the caller's arguments and the result pass through unchanged.
 */
#include "brindlex/plugin_core/hosted_bridge_open.h"

#include "brindlex/plugin_core/hosted_connector.hpp"
#include "brindlex/plugin_core/registration.hpp"
#include "brindlex/plugin_core/runtime_dir.hpp"
#include "brindlex/plugin_host/hosted_bridge/bridge_context.hpp"
#include "brindlex/plugin_host/presets/hosted_preset_channel.hpp"

namespace brindlex::plugin_core {
namespace {

plugin_host::hosted_bridge::HostedBridgeServices vst3_bridge_services() {
  // Asked for once, so the source's display name and the process id handed to the bridge agree.
  const std::uint32_t process = daw_process_id(std::nullopt);
  plugin_host::hosted_bridge::HostedBridgeServices services;
  services.connector = hosted_connector_body();
  // Wrapped in a lambda so the directory is resolved when the bridge asks for it, not while the
  // services are being put together.
  services.runtime_directory = [] { return runtime_dir_resolve(); };
  services.source_display_name = hosted_source_display_name(HostedPluginKind::vst3, process);
  // The plugin name and key are known only per instance, so this is a function, while the source
  // name above is already a finished text.
  services.instance_display_name = [](std::string_view plugin_name, std::string_view instance_key) {
    return hosted_instance_display_name(plugin_name, HostedPluginKind::vst3, instance_key);
  };
  services.daw_process_id = process;
  services.preset_channel = plugin_host::presets::hosted_preset_channel_start;
  return services;
}

}  // namespace
}  // namespace brindlex::plugin_core

extern "C" int brindlex_hosted_bridge_open(int kind, const char* native_plugin_id, const char* plugin_name,
                                           const char* instance_key, const char* runtime_directory,
                                           const uint8_t* document, size_t document_length,
                                           const BrindlexHostedParameterDescriptor* descriptors, uint64_t count,
                                           BrindlexHostedBridge** out, char* error_buffer, size_t error_capacity) {
  return brindlex_hosted_bridge_open_with(brindlex::plugin_core::vst3_bridge_services(), kind, native_plugin_id,
                                          plugin_name, instance_key, runtime_directory, document, document_length,
                                          descriptors, count, out, error_buffer, error_capacity);
}
