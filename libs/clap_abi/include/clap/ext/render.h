/*
 * Lets a host ask whether a plugin is bound to real time and switch it between real-time and
 * offline rendering.
 */
#pragma once
#include "../plugin.h"

static const CLAP_CONSTEXPR char CLAP_EXT_RENDER[] = "clap.render";

#ifdef __cplusplus
extern "C" {
#endif

enum {
   CLAP_RENDER_REALTIME = 0,
   CLAP_RENDER_OFFLINE = 1,
};
/* The mode crosses the ABI as a fixed 32-bit integer, since an enum's size is the compiler's
   choice. */
typedef int32_t clap_plugin_render_mode;

typedef struct clap_plugin_render {
   bool(CLAP_ABI *has_hard_realtime_requirement)(const clap_plugin_t *plugin);
   bool(CLAP_ABI *set)(const clap_plugin_t *plugin, clap_plugin_render_mode mode);
} clap_plugin_render_t;

#ifdef __cplusplus
}
#endif
