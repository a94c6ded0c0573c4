#pragma once
#include "private_macros.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Names a plugin of any format: abi is "clap", "vst3", ...; id is that format's identifier text. */
typedef struct clap_universal_plugin_id {
   const char *abi;
   const char *id;
} clap_universal_plugin_id_t;

#ifdef __cplusplus
}
#endif
