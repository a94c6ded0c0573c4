#pragma once
// The part of a hosted bridge context that its editor entries keep: the private editor's mirror.

#include <memory>
#include <optional>

#include "brindlex/c_abi/editor_message.h"
#include "brindlex/plugin_host/native_mirror/private_editor_mirror.hpp"

namespace brindlex::plugin_host::hosted_bridge {

// The private editor's window and its mirror: absent until an editor is opened privately.
struct BridgeEditorSlot {
  std::optional<native_mirror::DesktopEditorMirror> desktop;
};

// The message a retained injected event stands for; none for the release half of a wheel notch (a
// notch is one message) and for a button the editor side has no message of.
std::optional<brindlex_editor_message> editor_message_of(const native_mirror::InjectedEvent& event);

}  // namespace brindlex::plugin_host::hosted_bridge
