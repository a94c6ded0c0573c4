#pragma once
// What the editor entries and the context share: the mirror slot the context owns, and what opening
// a mirror reads of the context. The context's layout stays with the context's own source.

#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include "brindlex/plugin_host/c_abi/editor_message.h"
#include "brindlex/plugin_host/native_mirror/private_editor_mirror.hpp"
#include "brindlex/protocol/identity.hpp"

struct BrindlexHostedBridge;

namespace brindlex::plugin_host::hosted_bridge {

// The private editor's mirror: absent until an editor is opened privately.
struct BridgeEditorSlot {
  std::unique_ptr<native_mirror::PrivateEditorMirror> mirror;
};

struct BridgeEditorOwner {
  std::string_view instance_identifier;  // 32 lower-case hexadecimal digits
  protocol::Identity source;
  std::filesystem::path runtime_directory;
  std::string_view instance_key;
};

// Null for a null context.
BridgeEditorSlot* bridge_editor_slot(BrindlexHostedBridge* bridge);
BridgeEditorOwner bridge_editor_owner(const BrindlexHostedBridge& bridge);

// The message a retained injected event stands for; none for the release half of a wheel notch (a
// notch is one message) and for a button the editor side has no message of.
std::optional<brindlex_editor_message> editor_message_of(const native_mirror::InjectedEvent& event);

}  // namespace brindlex::plugin_host::hosted_bridge
