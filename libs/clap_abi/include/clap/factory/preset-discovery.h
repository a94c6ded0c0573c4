/* Preset discovery: the plugin side offers providers; the host side is the indexer that drives
   them and receives their presets through a metadata receiver. */
#pragma once
#include "../private_macros.h"
#include "../timestamp.h"
#include "../universal-plugin-id.h"
#include "../version.h"

static const CLAP_CONSTEXPR char CLAP_PRESET_DISCOVERY_FACTORY_ID[] = "clap.preset-discovery-factory/2";
/* A host that knows only the draft text can still reach the same factory through this second id. */
static const CLAP_CONSTEXPR char CLAP_PRESET_DISCOVERY_FACTORY_ID_COMPAT[] =
   "clap.preset-discovery-factory/draft-2";

#ifdef __cplusplus
extern "C" {
#endif

/* The kind decides how the location text beside it is read. PLUGIN has no path because the presets
   live inside the plugin itself, so the load key is what tells them apart. */
enum clap_preset_discovery_location_kind {
   CLAP_PRESET_DISCOVERY_LOCATION_FILE = 0,
   CLAP_PRESET_DISCOVERY_LOCATION_PLUGIN = 1,
};

/* Each flag has a bit of its own, so they combine with OR: factory content that is also a favorite
   is 1 | 8 = 9. */
enum clap_preset_discovery_flags {
   CLAP_PRESET_DISCOVERY_IS_FACTORY_CONTENT = 1 << 0,
   CLAP_PRESET_DISCOVERY_IS_USER_CONTENT = 1 << 1,
   CLAP_PRESET_DISCOVERY_IS_DEMO_CONTENT = 1 << 2,
   CLAP_PRESET_DISCOVERY_IS_FAVORITE = 1 << 3,
};

/* Takes the presets of a location as a sequence of calls: begin_preset opens a preset, and the
   add_ and set_ calls that follow describe it until the next begin_preset. The order matters
   because those calls carry no preset argument of their own. */
typedef struct clap_preset_discovery_metadata_receiver {
   void *receiver_data;
   void(CLAP_ABI *on_error)(const struct clap_preset_discovery_metadata_receiver *receiver,
                            int32_t os_error, const char *error_message);
   /* A file that holds several presets needs one call for each, with load_key telling them apart.
      A false result asks the provider to stop reporting presets. */
   bool(CLAP_ABI *begin_preset)(const struct clap_preset_discovery_metadata_receiver *receiver,
                                const char *name, const char *load_key);
   void(CLAP_ABI *add_plugin_id)(const struct clap_preset_discovery_metadata_receiver *receiver,
                                 const clap_universal_plugin_id_t *plugin_id);
   void(CLAP_ABI *set_soundpack_id)(const struct clap_preset_discovery_metadata_receiver *receiver,
                                    const char *soundpack_id);
   void(CLAP_ABI *set_flags)(const struct clap_preset_discovery_metadata_receiver *receiver,
                             uint32_t flags);
   void(CLAP_ABI *add_creator)(const struct clap_preset_discovery_metadata_receiver *receiver,
                               const char *creator);
   void(CLAP_ABI *set_description)(const struct clap_preset_discovery_metadata_receiver *receiver,
                                   const char *description);
   /* Either time may be CLAP_TIMESTAMP_UNKNOWN when the provider knows only the other. */
   void(CLAP_ABI *set_timestamps)(const struct clap_preset_discovery_metadata_receiver *receiver,
                                  clap_timestamp creation_time, clap_timestamp modification_time);
   void(CLAP_ABI *add_feature)(const struct clap_preset_discovery_metadata_receiver *receiver,
                               const char *feature);
   void(CLAP_ABI *add_extra_info)(const struct clap_preset_discovery_metadata_receiver *receiver,
                                  const char *key, const char *value);
} clap_preset_discovery_metadata_receiver_t;

typedef struct clap_preset_discovery_filetype {
   const char *name;
   const char *description;
   const char *file_extension; /* without the dot; empty or null matches every file */
} clap_preset_discovery_filetype_t;

typedef struct clap_preset_discovery_location {
   /* Bits from clap_preset_discovery_flags, stated for the location as a whole. */
   uint32_t flags;
   const char *name;
   uint32_t kind; /* clap_preset_discovery_location_kind */
   const char *location; /* a path for FILE, null for PLUGIN */
} clap_preset_discovery_location_t;

typedef struct clap_preset_discovery_soundpack {
   uint32_t flags;
   /* A preset joins this pack when set_soundpack_id reports the same text, so the id must be
      stable and unique. */
   const char *id;
   const char *name;
   const char *description;
   const char *homepage_url;
   const char *vendor;
   const char *image_path;
   clap_timestamp release_timestamp;
} clap_preset_discovery_soundpack_t;

typedef struct clap_preset_discovery_provider_descriptor {
   clap_version_t clap_version;
   const char *id;
   const char *name;
   const char *vendor;
} clap_preset_discovery_provider_descriptor_t;

/* Reads preset metadata on behalf of the indexer. Its init comes first and declares file types,
   locations and soundpacks; get_metadata can then be called for what was declared, and destroy
   ends the provider's life. */
typedef struct clap_preset_discovery_provider {
   const clap_preset_discovery_provider_descriptor_t *desc;
   void *provider_data;
   bool(CLAP_ABI *init)(const struct clap_preset_discovery_provider *provider);
   void(CLAP_ABI *destroy)(const struct clap_preset_discovery_provider *provider);
   /* For the FILE kind the location is the path of one file, even when the declared location was a
      directory: walking directories is the indexer's work, and parsing the file is the provider's. */
   bool(CLAP_ABI *get_metadata)(const struct clap_preset_discovery_provider *provider,
                                uint32_t location_kind, const char *location,
                                const clap_preset_discovery_metadata_receiver_t *metadata_receiver);
   const void *(CLAP_ABI *get_extension)(const struct clap_preset_discovery_provider *provider,
                                         const char *extension_id);
} clap_preset_discovery_provider_t;

/* The host's half of the exchange, handed to the factory's create so that the provider can call it
   back from init. A false result from a declare call means that the indexer did not accept the
   entry. */
typedef struct clap_preset_discovery_indexer {
   clap_version_t clap_version;
   const char *name;
   const char *vendor;
   const char *url;
   const char *version;
   void *indexer_data;
   bool(CLAP_ABI *declare_filetype)(const struct clap_preset_discovery_indexer *indexer,
                                    const clap_preset_discovery_filetype_t *filetype);
   bool(CLAP_ABI *declare_location)(const struct clap_preset_discovery_indexer *indexer,
                                    const clap_preset_discovery_location_t *location);
   bool(CLAP_ABI *declare_soundpack)(const struct clap_preset_discovery_indexer *indexer,
                                     const clap_preset_discovery_soundpack_t *soundpack);
   const void *(CLAP_ABI *get_extension)(const struct clap_preset_discovery_indexer *indexer,
                                         const char *extension_id);
} clap_preset_discovery_indexer_t;

/* The way into discovery: an index below count yields a descriptor, and that descriptor's id is
   what create expects as provider_id. */
typedef struct clap_preset_discovery_factory {
   uint32_t(CLAP_ABI *count)(const struct clap_preset_discovery_factory *factory);
   const clap_preset_discovery_provider_descriptor_t *(CLAP_ABI *get_descriptor)(
      const struct clap_preset_discovery_factory *factory, uint32_t index);
   /* The provider comes back uninitialized; its init must succeed before get_metadata is used. */
   const clap_preset_discovery_provider_t *(CLAP_ABI *create)(
      const struct clap_preset_discovery_factory *factory,
      const clap_preset_discovery_indexer_t *indexer, const char *provider_id);
} clap_preset_discovery_factory_t;

#ifdef __cplusplus
}
#endif
