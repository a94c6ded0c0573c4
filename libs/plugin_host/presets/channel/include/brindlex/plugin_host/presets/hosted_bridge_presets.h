/* The hosted bridge's preset entries, served by the context's preset channel: the VST3 adapter
   polls the context on its timer for the operation its preset service took, carries it out on the
   plugin, reads the parameters back (brindlex_hosted_bridge_readback_parameter, hosted_bridge.h)
   and finishes it; it also publishes the plugin's program table and current program. Every entry
   runs on the adapter's message thread, the one that opened the context (debug builds report the
   first entry from elsewhere), and, like the rest of the bridge's C ABI (hosted_bridge.h), lets no
   failure escape. A context opened without a channel has nothing pending and takes no table. */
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

/* For the bundle's unload, after its last instance is gone (any thread): stops and joins every
   preset provider thread, which otherwise ends a moment after its instance and would keep the
   library mapped. */
void brindlex_hosted_bridge_presets_unload(void) BRINDLEX_C_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif
