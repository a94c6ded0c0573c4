/* Opening the nested CLAP plugin of one Brindlex instance with its hosted bridge bound to this
   plugin's daemon connector: brindlex_nested_clap_open's arguments and rules, and for the main
   nested plugin (mode 0) with parameters a bridge that registers it with the daemon. A null runtime
   directory selects the plugin's own. The rest of the interface is in
   brindlex/plugin_host/nested_clap/nested_clap_abi.h. */
#ifndef BRINDLEX_PLUGIN_CORE_NESTED_CLAP_OPEN_H
#define BRINDLEX_PLUGIN_CORE_NESTED_CLAP_OPEN_H

#include "brindlex/plugin_host/nested_clap/nested_clap_abi.h"

#ifdef __cplusplus
extern "C" {
#endif

int32_t brindlex_nested_clap_open_bridged(const char* bundle_path, const char* plugin_id, const char* instance_key,
                                          const char* runtime_directory, const uint8_t* identity_document,
                                          uint64_t identity_length, brindlex_nested_clap_context** context_out,
                                          char* error_buffer, uint64_t error_capacity, uint32_t mode);

#ifdef __cplusplus
}

#include "brindlex/plugin_host/nested_clap/hosted_parameters.hpp"

namespace brindlex::plugin_core {
// The services a nested CLAP instance's bridge runs with in this plugin.
plugin_host::nested_clap::NestedBridgeServices nested_clap_bridge_services();
}  // namespace brindlex::plugin_core
#endif

#endif
