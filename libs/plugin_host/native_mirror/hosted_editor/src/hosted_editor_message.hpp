#pragma once
// The editor-side message of an input event the hosted bridge's mirror retained for the adapter.

#include <optional>

#include "brindlex/c_abi/editor_message.h"
#include "brindlex/plugin_host/native_mirror/private_editor_mirror.hpp"

namespace brindlex::plugin_host::native_mirror {

// The message a retained injected event stands for; none for the release half of a wheel notch (a
// notch is one message) and for a button the editor side has no message of.
std::optional<brindlex_editor_message> editor_message_of(const InjectedEvent& event);

}  // namespace brindlex::plugin_host::native_mirror
