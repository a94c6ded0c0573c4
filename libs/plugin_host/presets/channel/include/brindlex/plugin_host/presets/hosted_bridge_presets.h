/* The hosted bridge's preset entries, served by the context's preset channel: the project's
   favourites, the preview capture handle for the audio thread, and the preset service's
   operations. The VST3 adapter polls the context on its timer for the operation its preset service
   took, carries it out on the plugin, reads the parameters back
   (brindlex_hosted_bridge_readback_parameter, hosted_bridge.h) and finishes it; it also publishes
   the plugin's program table and current program. Every entry but the capture handle's runs on the
   adapter's message thread, the one that opened the context (debug builds report the first entry
   from elsewhere), and, like the rest of the bridge's C ABI (hosted_bridge.h), lets no failure
   escape. A context opened without a channel keeps no favourites, opens no capture, has nothing
   pending and takes no table; one whose preset service could not start keeps its favourites and
   opens its capture, but has nothing pending and takes no table. */
#ifndef BRINDLEX_PLUGIN_HOST_PRESETS_HOSTED_BRIDGE_PRESETS_H
#define BRINDLEX_PLUGIN_HOST_PRESETS_HOSTED_BRIDGE_PRESETS_H

#include "brindlex/plugin_host/hosted_bridge/hosted_bridge.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The pending operation's kind. */
enum {
  BRINDLEX_HOSTED_PRESET_NONE = 0,
  BRINDLEX_HOSTED_PRESET_CAPTURE = 1,       /* finish with the state, at most 8388608 bytes */
  BRINDLEX_HOSTED_PRESET_APPLY_STATE = 2,   /* the payload is the state */
  BRINDLEX_HOSTED_PRESET_COMPARE = 3,       /* finish with one BRINDLEX_HOSTED_PRESET_COMPARED_ byte */
  BRINDLEX_HOSTED_PRESET_CONFIRM_SAVED = 4, /* the state of the last capture was saved: it is the snapshot now */
  /* A program change, one kind per phase: drop the queued commands, select the program, confirm it. */
  BRINDLEX_HOSTED_PRESET_PROGRAM = 5,
  BRINDLEX_HOSTED_PRESET_PROGRAM_SELECT = 6,
  BRINDLEX_HOSTED_PRESET_PROGRAM_CONFIRM = 7,
  BRINDLEX_HOSTED_PRESET_LOAD_FILE = 8,     /* the payload is a .vstpreset file */
  BRINDLEX_HOSTED_PRESET_LOAD_VENDOR = 9,   /* the payload is a vendor preset */
};
/* The byte a compare finishes with. */
enum { BRINDLEX_HOSTED_PRESET_COMPARED_EQUAL = 0, BRINDLEX_HOSTED_PRESET_COMPARED_DIFFERENT = 1 };
enum { BRINDLEX_HOSTED_PRESET_APPLYING = 2, BRINDLEX_HOSTED_PRESET_REFRESHING = 3 };
enum { BRINDLEX_HOSTED_PRESET_RESULT_LIMIT = 8388608 };

typedef struct BrindlexHostedCapture BrindlexHostedCapture;

/* Settles the operation that waits for its controls, takes the next one when none is pending, drops
   a pending one that settled meanwhile, and reports the pending kind (0 for a null context or one
   without a preset service). */
int brindlex_hosted_bridge_preset_state(BrindlexHostedBridge* bridge) BRINDLEX_C_NOEXCEPT;
/* BRINDLEX_HOSTED_PRESET_APPLYING or _REFRESHING; any other phase, or nothing pending, does nothing. */
void brindlex_hosted_bridge_preset_mark(BrindlexHostedBridge* bridge, int phase) BRINDLEX_C_NOEXCEPT;
/* A copy of the payload of a pending _APPLY_STATE, _LOAD_FILE or _LOAD_VENDOR (queued daemon commands become stale first:
   the load replaces every value), else null. */
brindlex_owned_bytes* brindlex_hosted_bridge_preset_payload(BrindlexHostedBridge* bridge) BRINDLEX_C_NOEXCEPT;
/* The program index of a pending program change, moving it on one phase (the first move makes
   queued daemon commands stale), or -1 (none pending, no program table, or the program is not in
   it). */
int brindlex_hosted_bridge_program_target(BrindlexHostedBridge* bridge) BRINDLEX_C_NOEXCEPT;
/* Finishes the pending operation: with error_text (its first 256 characters) a failure, else a
   success carrying the bytes (null only with length 0; above 8388608 bytes a failure).
   BRINDLEX_STATUS_OK, _INVALID_ARGUMENT for a null context, _WRONG_STATE when nothing is pending. */
int brindlex_hosted_bridge_preset_finish(BrindlexHostedBridge* bridge, const uint8_t* bytes, size_t length,
                                         const char* error_text) BRINDLEX_C_NOEXCEPT;
/* The plugin's program table: count must be the smaller of total (read as unsigned) and 1024;
   names of at most 1024 bytes of UTF-8; metadata null or one entry of at most 4096 bytes per name,
   its fields separated by "|"; class_id null or the component's 32 hexadecimal digits. 0 when
   taken (or unchanged), BRINDLEX_STATUS_INVALID_ARGUMENT when refused. */
int brindlex_hosted_bridge_publish_programs(BrindlexHostedBridge* bridge, const char* class_id, const char* const* names,
                                            const char* const* metadata, uint64_t count, int total) BRINDLEX_C_NOEXCEPT;
/* The program the plugin now reports (negative for none): its table entry becomes the sound the
   preset service sees as loaded. */
void brindlex_hosted_bridge_publish_program(BrindlexHostedBridge* bridge, int program) BRINDLEX_C_NOEXCEPT;

/* The project's preset favorites, in the channel's store (the one the preset service shares). Save:
   the store's document (null for a null context or one without a channel). Restore:
   BRINDLEX_STATUS_OK when read (empty input clears them), _INVALID_ARGUMENT when refused (a null
   context, a null pointer with a length, more than 40960 bytes or a document the store cannot
   read), _WRONG_STATE without a channel; a refused document is kept and saved back unchanged until
   a favourite changes. Take dirty: 1 once after a favourite changed. */
brindlex_owned_bytes* brindlex_hosted_bridge_save_favorites(const BrindlexHostedBridge* bridge) BRINDLEX_C_NOEXCEPT;
int brindlex_hosted_bridge_restore_favorites(BrindlexHostedBridge* bridge, const uint8_t* bytes, size_t length) BRINDLEX_C_NOEXCEPT;
int brindlex_hosted_bridge_take_dirty(BrindlexHostedBridge* bridge) BRINDLEX_C_NOEXCEPT;
/* The preview capture the preset service arms, for the audio thread: armed, push and cancel take no
   lock, allocate nothing and never wait, and are not checked for their thread (the handle outlives
   activations, and each may bring another audio thread). Open gives null for a null context or one
   without a channel. The handle outlives the context; free it on the message thread. */
BrindlexHostedCapture* brindlex_hosted_bridge_capture_open(const BrindlexHostedBridge* bridge) BRINDLEX_C_NOEXCEPT;
void brindlex_hosted_bridge_capture_free(BrindlexHostedCapture* capture) BRINDLEX_C_NOEXCEPT;
int brindlex_hosted_bridge_capture_armed(const BrindlexHostedCapture* capture) BRINDLEX_C_NOEXCEPT;
/* Offsets are read as signed: negative for no such event in the block. Nothing for a null
   pointer or more than 8192 frames. */
void brindlex_hosted_bridge_capture_push(BrindlexHostedCapture* capture, int sample_rate, const float* left,
                                         const float* right, uint64_t frames, uint32_t first_note_on,
                                         uint32_t first_note_off) BRINDLEX_C_NOEXCEPT;
void brindlex_hosted_bridge_capture_cancel(BrindlexHostedCapture* capture) BRINDLEX_C_NOEXCEPT;

/* For the bundle's unload, after its last instance is gone (any thread): stops and joins every
   preset provider thread, which otherwise ends a moment after its instance and would keep the
   library mapped. */
void brindlex_hosted_bridge_presets_unload(void) BRINDLEX_C_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif
