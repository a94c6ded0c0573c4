#pragma once
// A hosted bridge context's preset service: the provider port that serves the instance's presets
// through the daemon (sharing the context's favourites and preview capture), the operation taken
// from it for the adapter, and its program-change phase. The C entries are hosted_bridge_presets.h.

#include <filesystem>
#include <optional>
#include <string_view>

#include "brindlex/plugin_host/hosted_bridge/hosted_bridge.h"
#include "brindlex/plugin_host/presets/state_jobs.hpp"

namespace brindlex::plugin_host::hosted_bridge {

struct BridgePresets {
  std::optional<presets::PresetProviderPort> service;
  std::optional<presets::PluginStateJob> pending;
  int program_phase = 0;  // 0 to 2, of a pending program change
};

// Starts the context's preset service in its runtime folder; the context then shares the service's
// favourites and capture. A service that cannot start leaves the context without one (its preset
// entries then report nothing pending).
void hosted_bridge_presets_start(BrindlexHostedBridge& bridge, const std::filesystem::path& runtime_directory,
                                 std::string_view native_plugin_id);

// The context's preset service, for its owner to hand jobs in the way the provider does; null for a
// null context or one without a service.
[[nodiscard]] presets::PresetProviderPort* hosted_bridge_preset_service(BrindlexHostedBridge* bridge);

// The bridge kind (hosted_bridge_presets.h) of a request, a program change in phase 0.
[[nodiscard]] int hosted_bridge_preset_kind(const presets::PluginStateRequest& request);

}  // namespace brindlex::plugin_host::hosted_bridge
