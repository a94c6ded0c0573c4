#pragma once
// What a hosted bridge context lends the room above it that serves one of its entry groups (the
// preset channel): a slot the context owns and ends with itself, and the few context operations
// that group's entries need. The context never learns what the attachment is.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "brindlex/plugin_host/hosted_bridge/hosted_bridge.h"
#include "brindlex/plugin_host/presets/favorites.hpp"
#include "brindlex/plugin_host/presets/preset_capture.hpp"

namespace brindlex::plugin_host::hosted_bridge {

// The attached room's state, held by the context from its open to its end.
class BridgeAttachment {
 public:
  virtual ~BridgeAttachment() = default;
};

// A started preset channel and what the context then shares with it: its favourites store and its
// preview capture become the context's.
struct PresetAttachment {
  std::unique_ptr<BridgeAttachment> channel;
  std::shared_ptr<presets::ProjectPresetFavorites> favorites;
  std::shared_ptr<presets::PresetCaptureState> capture;
};

// Where it starts: the context's runtime folder, its instance identifier (32 lower-case
// hexadecimal digits) and the plugin's native identifier. Nothing when the channel cannot start;
// the context then works without one.
using PresetAttachmentStart = std::function<std::optional<PresetAttachment>(
    const std::filesystem::path& runtime_directory, std::string_view instance_identifier,
    std::string_view native_plugin_id)>;

// The context's preset channel; null for a null context or one opened without a channel.
[[nodiscard]] BridgeAttachment* hosted_bridge_preset_attachment(BrindlexHostedBridge* bridge);
// A context entry runs on the thread that opened the context (checked in debug builds).
void hosted_bridge_check_thread(const BrindlexHostedBridge* bridge, const char* entry) noexcept;
// True when the daemon connector has registered in the current connection epoch.
[[nodiscard]] bool hosted_bridge_registration_current(const BrindlexHostedBridge& bridge);
// Makes the daemon's queued commands stale: every value is about to change under them.
void hosted_bridge_retire_connection_epoch(BrindlexHostedBridge& bridge);

}  // namespace brindlex::plugin_host::hosted_bridge
