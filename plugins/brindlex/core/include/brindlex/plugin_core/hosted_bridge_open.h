/* Opening the hosted bridge of one hosted VST3 instance, with this plugin's daemon connector and
   its preset channel. The rest of the bridge's C ABI is in
   brindlex/plugin_host/hosted_bridge/hosted_bridge.h, for its preset channel in
   brindlex/plugin_host/presets/hosted_bridge_presets.h and for its private editor in
   brindlex/plugin_host/native_mirror/hosted_bridge_editor.h. */
#ifndef BRINDLEX_PLUGIN_CORE_HOSTED_BRIDGE_OPEN_H
#define BRINDLEX_PLUGIN_CORE_HOSTED_BRIDGE_OPEN_H

#include "brindlex/plugin_host/hosted_bridge/hosted_bridge.h"
#include "brindlex/plugin_host/native_mirror/hosted_bridge_editor.h"
#include "brindlex/plugin_host/presets/hosted_bridge_presets.h"

#ifdef __cplusplus
extern "C" {
#endif

/* kind must be BRINDLEX_HOSTED_BRIDGE_KIND_VST3. runtime_directory may be null (the plugin's own is
   found); document may be null with length 0 (fresh identities). 1 to 16384 descriptors. Status 0
   with *out set, or 1/4 with *out null and the failure's text in error_buffer (cut to
   error_capacity - 1 bytes on a character boundary, NUL-terminated; empty after a success; the
   buffer may be null), as a nested CLAP open reports. */
int brindlex_hosted_bridge_open(int kind, const char* native_plugin_id, const char* plugin_name,
                                const char* instance_key, const char* runtime_directory, const uint8_t* document,
                                size_t document_length, const BrindlexHostedParameterDescriptor* descriptors,
                                uint64_t count, BrindlexHostedBridge** out, char* error_buffer, size_t error_capacity);

#ifdef __cplusplus
}
#endif

#endif
