/* The hosted bridge's C ABI, through which the VST3 adapter drives the parameters of one hosted
   instance: the context, its last-error text, identities, and the audio-side handle with the control
   tick. No entry lets a failure escape: each
   returns a status, a flag, a length or a handle, and one thrown inside (an allocation that fails)
   comes back as the entry's failure value. A null context or handle gives the failure value.
   brindlex_hosted_bridge_open itself is declared by the library that supplies the connector
   (brindlex/plugin_core/hosted_bridge_open.h); the favourites, the preview capture and the preset
   entries by the context's preset channel (brindlex/plugin_host/presets/hosted_bridge_presets.h).
   Threads: the context's entries on the thread that opened it, the message thread (debug builds
   report the first from elsewhere); the audio-side handle's tick entries on the thread that holds
   the handle, the first to tick it after it was taken (debug builds report another thread's entry
   when the handle is given back). */
#ifndef BRINDLEX_PLUGIN_HOST_HOSTED_BRIDGE_H
#define BRINDLEX_PLUGIN_HOST_HOSTED_BRIDGE_H

#include <stddef.h>
#include <stdint.h>

#include "brindlex/c_abi/owned_bytes.h"
#include "brindlex/c_abi/parameter_records.h"
#include "brindlex/c_abi/status.h"

#ifdef __cplusplus
extern "C" {
#endif

enum { BRINDLEX_HOSTED_BRIDGE_KIND_VST3 = 1 };
enum { BRINDLEX_HOSTED_BRIDGE_MAX_PARAMETERS = 16384 };

enum {
  BRINDLEX_HOSTED_PARAMETER_WRITABLE = 1u << 0,
  BRINDLEX_HOSTED_PARAMETER_AUTOMATABLE = 1u << 1,
  BRINDLEX_HOSTED_PARAMETER_HIDDEN = 1u << 2,
};

enum { BRINDLEX_HOSTED_COMMAND_HAS_VALUE = 1u << 0 };

typedef struct BrindlexHostedBridge BrindlexHostedBridge;
typedef struct BrindlexHostedAudioBridge BrindlexHostedAudioBridge;

/* One hosted parameter. Texts are NUL-terminated UTF-8 of 1 to 1048576 bytes; unit is null when the
   plugin has none. Values are normalized; step_count is 0 or 1 for a continuous parameter.
   default_text and value_text are the plugin's own texts for default_value and value, or null:
   with both, each within the display rules (1 to 256 bytes, no surrounding white space or control
   characters), the daemon's pages show the plugin's texts and ask for the text of other values
   through brindlex_hosted_bridge_next_text_request; otherwise both are ignored. */
typedef struct BrindlexHostedParameterDescriptor {
  uint32_t native_id;
  const char* name;
  const char* unit;
  float default_value;
  float value;
  uint32_t step_count;
  uint32_t flags; /* BRINDLEX_HOSTED_PARAMETER_ bits; others ignored */
  const char* default_text;
  const char* value_text;
} BrindlexHostedParameterDescriptor;

/* A text the daemon asks of the hosted plugin: its parameter and a normalized value. */
typedef struct BrindlexHostedTextRequest {
  uint64_t token;
  uint32_t native_id;
  double value;
} BrindlexHostedTextRequest;

/* One daemon command for the adapter to apply. */
typedef struct BrindlexHostedBridgeCommand {
  uint32_t native_id;
  float value; /* 0 when the command carries none */
  brindlex_gesture_phase kind; /* BRINDLEX_GESTURE_ */
  uint32_t flags;              /* BRINDLEX_HOSTED_COMMAND_HAS_VALUE */
} BrindlexHostedBridgeCommand;

/* A failed open, which makes no context, gives its text in the caller's error buffer (see the
   opening entry); every later failure keeps its text on the context. */
/* The context's text of its last failed registration (empty after a success or for null), cut to
   capacity - 1 bytes on a character boundary and NUL-terminated; the bytes copied (0 for a null
   buffer or no capacity). */
size_t brindlex_hosted_bridge_last_error(const BrindlexHostedBridge* bridge, char* buffer, size_t capacity) BRINDLEX_C_NOEXCEPT;
/* Deletes the DAW binding record, stops the bridge and releases the context. Null is ignored. */
void brindlex_hosted_bridge_free(BrindlexHostedBridge* bridge) BRINDLEX_C_NOEXCEPT;
/* The plugin's parameter metadata changed: BRINDLEX_STATUS_OK, or _INVALID_ARGUMENT or
   _FAILED with the last-error text set; on failure the context stays as it was. Needs the audio
   bridge to be back. */
int brindlex_hosted_bridge_register_parameters(BrindlexHostedBridge* bridge,
                                               const BrindlexHostedParameterDescriptor* descriptors,
                                               uint64_t count) BRINDLEX_C_NOEXCEPT;
/* The identity document to keep with the project; null on failure. */
brindlex_owned_bytes* brindlex_hosted_bridge_save_identities(const BrindlexHostedBridge* bridge) BRINDLEX_C_NOEXCEPT;
/* 1 when the daemon connector has registered in the current connection epoch, else 0. */
int brindlex_hosted_bridge_registration_current(const BrindlexHostedBridge* bridge) BRINDLEX_C_NOEXCEPT;
/* A value read from the inactive plugin after a load, snapped to its steps: BRINDLEX_STATUS_OK,
   _INVALID_ARGUMENT for a null context, _FAILED when the bridge refused it (the audio handle is
   out, or the value is not a valid one). */
int brindlex_hosted_bridge_readback_parameter(BrindlexHostedBridge* bridge, uint32_t native_id, float value) BRINDLEX_C_NOEXCEPT;
/* 32 lower-case hexadecimal digits of the hosted instance (plus NUL): 32, or 0 and an empty text
   when the buffer is smaller than 33 bytes. */
size_t brindlex_hosted_bridge_plugin_identity(const BrindlexHostedBridge* bridge, char* buffer, size_t capacity) BRINDLEX_C_NOEXCEPT;
/* The source identity as a hyphenated UUID: 36, or 0 and an empty text below 37 bytes. */
size_t brindlex_hosted_bridge_instance_identity(const BrindlexHostedBridge* bridge, char* buffer, size_t capacity) BRINDLEX_C_NOEXCEPT;

/* The texts the daemon asks for, on the context's thread, where the plugin may format: next gives
   the oldest request not yet taken (1, or 0 when there is none or an argument is null); answer
   gives the plugin's text for a taken request, or null when it formats none for that value
   (BRINDLEX_STATUS_OK, or _INVALID_ARGUMENT for a null context or a text that is not UTF-8). A token
   of another bridge's or an earlier bridge's request is ignored. */
int brindlex_hosted_bridge_next_text_request(BrindlexHostedBridge* bridge, BrindlexHostedTextRequest* out) BRINDLEX_C_NOEXCEPT;
int brindlex_hosted_bridge_answer_text(BrindlexHostedBridge* bridge, uint64_t token, const char* text) BRINDLEX_C_NOEXCEPT;

/* Takes the audio-side handle when the plugin is activated: BRINDLEX_STATUS_OK,
   _INVALID_ARGUMENT for a null argument, _WRONG_STATE when it is already out. */
int brindlex_hosted_bridge_take_audio(BrindlexHostedBridge* bridge, BrindlexHostedAudioBridge** out) BRINDLEX_C_NOEXCEPT;
/* Gives it back before the plugin is released. The handle is always freed: BRINDLEX_STATUS_OK,
   _INVALID_ARGUMENT for a null argument, _WRONG_STATE when the bridge already holds one. */
int brindlex_hosted_bridge_release_audio(BrindlexHostedBridge* bridge, BrindlexHostedAudioBridge* handle) BRINDLEX_C_NOEXCEPT;
/* The control tick: begin, up to 64 next_command, observe for every changed parameter, commit. */
int brindlex_hosted_bridge_tick_begin(BrindlexHostedAudioBridge* handle) BRINDLEX_C_NOEXCEPT;
int brindlex_hosted_bridge_tick_next_command(BrindlexHostedAudioBridge* handle, BrindlexHostedBridgeCommand* out) BRINDLEX_C_NOEXCEPT;
int brindlex_hosted_bridge_tick_observe(BrindlexHostedAudioBridge* handle, uint32_t native_id, float value) BRINDLEX_C_NOEXCEPT;
/* BRINDLEX_STATUS_OK, _INVALID_ARGUMENT for null, _FAILED once the exchange has failed
   (brindlex_hosted_bridge_recover restarts it). */
int brindlex_hosted_bridge_tick_commit(BrindlexHostedAudioBridge* handle) BRINDLEX_C_NOEXCEPT;
/* Once the exchange has failed, starts the bridge again with fresh slots and a new connector: at
   once the first time, later while the same fault keeps coming back. `handle` is the audio-side
   handle while the plugin is active (null while inactive); it must not be in use elsewhere, and it
   is given the new bridge. 1 when the bridge was started again (every current value is then to be
   observed afresh), otherwise 0 (nothing failed, the next attempt is not due, or it failed). */
int brindlex_hosted_bridge_recover(BrindlexHostedBridge* bridge, BrindlexHostedAudioBridge* handle) BRINDLEX_C_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif
