#include "brindlex/plugin_core/build.h"

// No native-host session records an owner in this build, so the private editor is never offered.
extern "C" bool brindlex_build_private_editor_enabled(void) { return false; }
