/*
 * Describes a plugin's audio ports to the host. The host asks for a count in each direction and
 * then for each index, so input 0 and output 0 are different ports. When the layout changes, the
 * plugin calls the host's rescan with bits for what changed.
 */
#pragma once
#include "../id.h"
#include "../plugin.h"
#include "../string-sizes.h"

/* Being static, these arrays exist once in each translation unit, so compare them by content and
   not by address. */
static const CLAP_CONSTEXPR char CLAP_EXT_AUDIO_PORTS[] = "clap.audio-ports";
static const CLAP_CONSTEXPR char CLAP_PORT_MONO[] = "mono";
static const CLAP_CONSTEXPR char CLAP_PORT_STEREO[] = "stereo";

#ifdef __cplusplus
extern "C" {
#endif

enum {
   CLAP_AUDIO_PORT_IS_MAIN = 1 << 0,
   CLAP_AUDIO_PORT_SUPPORTS_64BITS = 1 << 1,
   CLAP_AUDIO_PORT_PREFERS_64BITS = 1 << 2,
   CLAP_AUDIO_PORT_REQUIRES_COMMON_SAMPLE_SIZE = 1 << 3,
};

typedef struct clap_audio_port_info {
   clap_id id;
   char name[CLAP_NAME_SIZE];
   uint32_t flags;
   uint32_t channel_count;
   const char *port_type;  /* CLAP_PORT_MONO, CLAP_PORT_STEREO, another type, or null */
   clap_id in_place_pair;  /* CLAP_INVALID_ID when the port has no in-place partner */
} clap_audio_port_info_t;

typedef struct clap_plugin_audio_ports {
   uint32_t(CLAP_ABI *count)(const clap_plugin_t *plugin, bool is_input);
   bool(CLAP_ABI *get)(const clap_plugin_t *plugin, uint32_t index, bool is_input,
                       clap_audio_port_info_t *info);
} clap_plugin_audio_ports_t;

/* NAMES may be rescanned while the plugin is active; the other changes need it deactivated first. */
enum {
   CLAP_AUDIO_PORTS_RESCAN_NAMES = 1 << 0,
   CLAP_AUDIO_PORTS_RESCAN_FLAGS = 1 << 1,
   CLAP_AUDIO_PORTS_RESCAN_CHANNEL_COUNT = 1 << 2,
   CLAP_AUDIO_PORTS_RESCAN_PORT_TYPE = 1 << 3,
   CLAP_AUDIO_PORTS_RESCAN_IN_PLACE_PAIR = 1 << 4,
   CLAP_AUDIO_PORTS_RESCAN_LIST = 1 << 5,
};

typedef struct clap_host_audio_ports {
   bool(CLAP_ABI *is_rescan_flag_supported)(const clap_host_t *host, uint32_t flag);
   void(CLAP_ABI *rescan)(const clap_host_t *host, uint32_t flags);
} clap_host_audio_ports_t;

#ifdef __cplusplus
}
#endif
