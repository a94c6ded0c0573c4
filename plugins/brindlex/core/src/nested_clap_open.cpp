/*
 * Opens a nested CLAP plugin through a C entry point that supplies this plugin's own services. The
 * entry builds a NestedBridgeServices value and forwards it with the caller's arguments unchanged
 * to brindlex_nested_clap_open_with, whose result it returns.
 */
#include "brindlex/plugin_core/nested_clap_open.h"

#include "brindlex/plugin_core/hosted_connector.hpp"
#include "brindlex/plugin_core/registration.hpp"
#include "brindlex/plugin_core/runtime_dir.hpp"
#include "brindlex/plugin_host/nested_clap/nested_clap_open_with.hpp"

namespace brindlex::plugin_core {

plugin_host::nested_clap::NestedBridgeServices nested_clap_bridge_services() {
  // No recorded owner is given, so this is the current process. The same number goes into the
  // source's display name and the daw_process_id field.
  const std::uint32_t process = daw_process_id(std::nullopt);
  plugin_host::nested_clap::NestedBridgeServices services;
  services.connector = hosted_connector_body();
  // Resolved when called, not when the services are built; it yields nothing if no folder can be
  // named.
  services.runtime_directory = [] { return runtime_dir_resolve(); };
  services.source_display_name = hosted_source_display_name(HostedPluginKind::clap, process);
  services.instance_display_name = [](std::string_view plugin_name, std::string_view instance_key) {
    return hosted_instance_display_name(plugin_name, HostedPluginKind::clap, instance_key);
  };
  services.daw_process_id = process;
  services.start_wait = plugin_host::hosted_bridge::kClapStartWait;
  return services;
}

}  // namespace brindlex::plugin_core

extern "C" int32_t brindlex_nested_clap_open_bridged(const char* bundle_path, const char* plugin_id,
                                                     const char* instance_key, const char* runtime_directory,
                                                     const uint8_t* identity_document, uint64_t identity_length,
                                                     brindlex_nested_clap_context** context_out, char* error_buffer,
                                                     uint64_t error_capacity, uint32_t mode) {
  // Built anew for each call and passed by address, so that pointer is valid only until this
  // function returns.
  const auto services = brindlex::plugin_core::nested_clap_bridge_services();
  return brindlex_nested_clap_open_with(&services, bundle_path, plugin_id, instance_key, runtime_directory,
                                        identity_document, identity_length, context_out, error_buffer, error_capacity,
                                        mode);
}
