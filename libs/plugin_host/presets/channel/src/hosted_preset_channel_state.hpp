#pragma once
// What a hosted bridge context's preset channel holds, for the sources of its entries.

#include <memory>
#include <optional>
#include <utility>

#include "brindlex/plugin_host/hosted_bridge/bridge_attachment.hpp"
#include "brindlex/plugin_host/presets/favorites.hpp"
#include "brindlex/plugin_host/presets/preset_capture.hpp"
#include "brindlex/plugin_host/presets/preset_provider.hpp"

namespace brindlex::plugin_host::presets {

// The instance's preset service, the operation taken from it for the adapter and the phase of a
// pending program change (0 to 2).
struct HostedPresetService {
  explicit HostedPresetService(PresetProviderPort port) : provider(std::move(port)) {}
  PresetProviderPort provider;
  std::optional<PluginStateJob> pending;
  int program_phase = 0;
};

// The channel: the project's favourites and the preview capture, which its entries serve whether
// or not the service could start, and the service when it did (it shares both).
struct HostedPresetChannel final : hosted_bridge::BridgeAttachment {
  std::shared_ptr<ProjectPresetFavorites> favorites;
  std::shared_ptr<PresetCaptureState> capture;
  std::optional<HostedPresetService> service;
};

// Only this room fills the context's preset slot. Null for a null context or one opened without a
// channel.
inline HostedPresetChannel* channel_of(BrindlexHostedBridge* bridge) {
  return static_cast<HostedPresetChannel*>(hosted_bridge::hosted_bridge_preset_attachment(bridge));
}
inline const HostedPresetChannel* channel_of(const BrindlexHostedBridge* bridge) {
  return static_cast<const HostedPresetChannel*>(hosted_bridge::hosted_bridge_preset_attachment(bridge));
}
// Null as well when the channel's service did not start.
inline HostedPresetService* service_of(BrindlexHostedBridge* bridge) {
  HostedPresetChannel* channel = channel_of(bridge);
  return channel == nullptr || !channel->service ? nullptr : &*channel->service;
}

}  // namespace brindlex::plugin_host::presets
