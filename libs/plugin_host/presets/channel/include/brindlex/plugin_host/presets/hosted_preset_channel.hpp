#pragma once
// The preset channel of one hosted bridge context: the project's favourites, the preview capture,
// and the provider port that serves the instance's presets through the daemon (sharing both), with
// the operation taken from it for the VST3 adapter and its program-change phase. The context holds
// the channel from its open to its end; the C entries are hosted_bridge_presets.h.

#include <filesystem>
#include <memory>
#include <string_view>

#include "brindlex/plugin_host/hosted_bridge/bridge_attachment.hpp"
#include "brindlex/plugin_host/hosted_bridge/hosted_bridge.h"
#include "brindlex/plugin_host/presets/state_jobs.hpp"

namespace brindlex::plugin_host::presets {

// Starts the channel of one context in its runtime folder, for its owner to give the context
// (hosted_bridge::HostedBridgeServices::preset_channel). Never null: when the service cannot start,
// the channel still keeps the project's favourites and the capture handle, and serves no presets.
[[nodiscard]] std::unique_ptr<hosted_bridge::BridgeAttachment> hosted_preset_channel_start(
    const std::filesystem::path& runtime_directory, std::string_view instance_identifier,
    std::string_view native_plugin_id);

// The context's preset service, for its owner to hand jobs in the way the provider does; null for a
// null context or one without a channel.
[[nodiscard]] PresetProviderPort* hosted_preset_service(BrindlexHostedBridge* bridge);

// The bridge kind (hosted_bridge_presets.h) of a request, a program change in phase 0.
[[nodiscard]] int hosted_preset_kind(const PluginStateRequest& request);

}  // namespace brindlex::plugin_host::presets
