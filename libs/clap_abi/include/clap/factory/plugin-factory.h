/*
 * Lists the plugins a library offers and creates them for a host. The host walks indices from 0 to
 * get_plugin_count - 1, reads each descriptor, and passes the chosen descriptor's id with its own
 * clap_host_t to create_plugin.
 */
#pragma once
#include "../plugin.h"

static const CLAP_CONSTEXPR char CLAP_PLUGIN_FACTORY_ID[] = "clap.plugin-factory";

#ifdef __cplusplus
extern "C" {
#endif

typedef struct clap_plugin_factory {
   uint32_t(CLAP_ABI *get_plugin_count)(const struct clap_plugin_factory *factory);
   const clap_plugin_descriptor_t *(CLAP_ABI *get_plugin_descriptor)(
      const struct clap_plugin_factory *factory, uint32_t index);
   /* Main thread. Returns null when the id is unknown or creation failed. */
   const clap_plugin_t *(CLAP_ABI *create_plugin)(const struct clap_plugin_factory *factory,
                                                  const clap_host_t *host, const char *plugin_id);
} clap_plugin_factory_t;

#ifdef __cplusplus
}
#endif
