#pragma once
// What a hosted bridge context lends the rooms above it that serve its entry groups (the preset
// channel, the private editor's mirror): a slot for each that the context owns and ends with
// itself, and the few context operations those entries need. The context never learns what an
// attachment is.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "brindlex/base/uuid.hpp"
#include "brindlex/plugin_host/hosted_bridge/hosted_bridge.h"

namespace brindlex::plugin_host::hosted_bridge {

// The attached room's state, held by the context from its open to its end.
class BridgeAttachment {
 public:
  virtual ~BridgeAttachment() = default;
};

// Starts the context's preset channel (the project's favourites, the preview capture and the
// preset service: the presets room's) in the context's runtime folder, for its instance identifier
// (32 lower-case hexadecimal digits) and the plugin's native identifier. Null when there is none;
// the context then works without one.
using PresetAttachmentStart = std::function<std::unique_ptr<BridgeAttachment>(
    const std::filesystem::path& runtime_directory, std::string_view instance_identifier,
    std::string_view native_plugin_id)>;

// The context's preset channel; null for a null context or one opened without a channel.
[[nodiscard]] BridgeAttachment* hosted_bridge_preset_attachment(BrindlexHostedBridge* bridge);
[[nodiscard]] const BridgeAttachment* hosted_bridge_preset_attachment(const BrindlexHostedBridge* bridge);
// The context's private editor mirror; null for a null context or while no editor is open
// privately. The context ends it before anything else of its own.
[[nodiscard]] BridgeAttachment* hosted_bridge_editor_attachment(BrindlexHostedBridge* bridge);
// Replaces the context's editor mirror (null ends it).
void hosted_bridge_attach_editor(BrindlexHostedBridge& bridge, std::unique_ptr<BridgeAttachment> editor);

// What names the context's mirror session: its runtime folder, its instance key and the source and
// instance identities.
struct BridgeMirrorIdentity {
  std::filesystem::path runtime_directory;
  std::string instance_key;
  base::Uuid source;
  base::Uuid instance;
};
// Nothing when the context's instance identifier does not parse.
[[nodiscard]] std::optional<BridgeMirrorIdentity> hosted_bridge_mirror_identity(const BrindlexHostedBridge& bridge);

// A context entry runs on the thread that opened the context (checked in debug builds).
void hosted_bridge_check_thread(const BrindlexHostedBridge* bridge, const char* entry) noexcept;
// True when the daemon connector has registered in the current connection epoch.
[[nodiscard]] bool hosted_bridge_registration_current(const BrindlexHostedBridge& bridge);
// Makes the daemon's queued commands stale: every value is about to change under them.
void hosted_bridge_retire_connection_epoch(BrindlexHostedBridge& bridge);

}  // namespace brindlex::plugin_host::hosted_bridge
