/*
 * Lets a host have a plugin load a preset by location, with the outcome reported through host
 * callbacks. The plugin's from_location takes a kind, a location and a load key; loaded and
 * on_error carry the same three, so the host can tell which preset a report concerns.
 */
#pragma once
#include "../plugin.h"

static const CLAP_CONSTEXPR char CLAP_EXT_PRESET_LOAD[] = "clap.preset-load/2";
/* The draft id is a second text for the same extension, for peers that ask only for that one. */
static const CLAP_CONSTEXPR char CLAP_EXT_PRESET_LOAD_COMPAT[] = "clap.preset-load.draft/2";

#ifdef __cplusplus
extern "C" {
#endif

typedef struct clap_plugin_preset_load {
   /* location_kind is a clap_preset_discovery_location_kind; load_key may be null. */
   bool(CLAP_ABI *from_location)(const clap_plugin_t *plugin, uint32_t location_kind,
                                 const char *location, const char *load_key);
} clap_plugin_preset_load_t;

typedef struct clap_host_preset_load {
   void(CLAP_ABI *on_error)(const clap_host_t *host, uint32_t location_kind, const char *location,
                            const char *load_key, int32_t os_error, const char *msg);
   void(CLAP_ABI *loaded)(const clap_host_t *host, uint32_t location_kind, const char *location,
                          const char *load_key);
} clap_host_preset_load_t;

#ifdef __cplusplus
}
#endif
