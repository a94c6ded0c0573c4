/* Process-level questions about this build and process. */
#ifndef BRINDLEX_PLUGIN_CORE_BUILD_H
#define BRINDLEX_PLUGIN_CORE_BUILD_H

#include <stdbool.h>

#ifdef __cplusplus
extern "C" {
#endif

/* True only inside a brindlex-native-host session that has recorded its owner. */
bool brindlex_build_private_editor_enabled(void);

#ifdef __cplusplus
}
#endif

#endif
