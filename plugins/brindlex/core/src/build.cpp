#include "brindlex/plugin_core/build.h"

#include "brindlex/plugin_host/native_mirror/native_owner.hpp"

// Only brindlex-native-host records the owner it serves, once hosting has started; the DAW's own
// process never does, so a private editor is offered only there.
extern "C" bool brindlex_build_private_editor_enabled(void) {
  return brindlex::plugin_host::native_mirror::native_owner_is_recorded();
}
