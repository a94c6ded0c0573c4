#include "brindlex/plugin_core/build.h"

#include "brindlex/plugin_host/native_mirror/native_owner.hpp"

// Only brindlex-native-host records its owner, once hosting has started; in the DAW's process the
// owner stays unrecorded and no private editor is offered.
extern "C" bool brindlex_build_private_editor_enabled(void) {
  return brindlex::plugin_host::native_mirror::native_owner_is_recorded();
}
