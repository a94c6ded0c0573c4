/* The flat C interface through which the processor's adapter, the private audition and the native
   host drive a nested CLAP instance. Ordinary functions of the core library (not exported).
   Statuses are the core library's BRINDLEX_STATUS_ (c_abi/status.h): WRONG_STATE is a processor
   handle emptied by deactivation. No entry lets an exception out: one thrown inside (an allocation
   that fails) comes back as the entry's failure value. Texts returned by length give the length
   needed with the NUL and are copied only into a buffer that holds all of it (at most 1 MiB). All
   texts are UTF-8.
   Threads (the table in docs/architecture.md): the context's entries on the thread that opened it,
   except latency, tail and needs_refresh, which the audio thread may call too; the parameter
   sender's push on any thread, the receiver's pop on one thread at a time; the processor's entries
   (process, flush_parameters, reset, publish_output) on the audio thread, the one that processes
   between activation and deactivation; the bytes functions on any thread. Debug builds report an
   entry that calls the plugin's main-thread interface from another thread than the opening one, and
   a processor entry from another thread than the first that called one after activation (written
   at deactivation, so the audio thread never writes it). */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "brindlex/c_abi/block_records.h" /* a block's MIDI and play head, passed as they are */
#include "brindlex/c_abi/parameter_records.h" /* the parameter event and its gesture phase, likewise */
#include "brindlex/c_abi/status.h"
#include "brindlex/c_abi/editor_message.h"

#include "brindlex/c_abi/owned_bytes.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct brindlex_nested_clap_context brindlex_nested_clap_context;
typedef struct brindlex_nested_clap_processor brindlex_nested_clap_processor;
typedef struct brindlex_nested_param_sender brindlex_nested_param_sender;
typedef struct brindlex_nested_param_receiver brindlex_nested_param_receiver;

typedef struct brindlex_nested_activation {
  double sample_rate;
  uint32_t minimum_frames;
  int32_t maximum_frames;
  uint32_t input_channels;
  uint32_t output_channels;
  uint32_t offline;
} brindlex_nested_activation;

enum {
  BRINDLEX_NESTED_CLAP_MODE_MAIN = 0,
  BRINDLEX_NESTED_CLAP_MODE_SHARED_EDITOR = 1, /* only in the isolated native host */
  BRINDLEX_NESTED_CLAP_MODE_RACK_INSERT = 2,
};
/* mode: BRINDLEX_NESTED_CLAP_MODE_ */
int32_t brindlex_nested_clap_open(const char* bundle_path, const char* plugin_id, const char* instance_key,
                                  const char* runtime_directory, const uint8_t* identity_document,
                                  uint64_t identity_length, brindlex_nested_clap_context** context_out,
                                  char* error_buffer, uint64_t error_capacity, uint32_t mode) BRINDLEX_C_NOEXCEPT;
void brindlex_nested_clap_free(brindlex_nested_clap_context* context) BRINDLEX_C_NOEXCEPT;
uint64_t brindlex_nested_clap_error_text(const brindlex_nested_clap_context* context, char* destination,
                                         uint64_t capacity) BRINDLEX_C_NOEXCEPT;
enum {
  BRINDLEX_NESTED_CLAP_INFO_BUNDLE_PATH = 0,
  BRINDLEX_NESTED_CLAP_INFO_PLUGIN_ID = 1,
  BRINDLEX_NESTED_CLAP_INFO_PLUGIN_NAME = 2,
  BRINDLEX_NESTED_CLAP_INFO_PLUGIN_VERSION = 3,
  BRINDLEX_NESTED_CLAP_INFO_INSTANCE_ID = 4, /* 32 hexadecimal digits */
  BRINDLEX_NESTED_CLAP_INFO_SOURCE_ID = 5,   /* hyphenated */
};
/* which: BRINDLEX_NESTED_CLAP_INFO_ */
uint64_t brindlex_nested_clap_info_text(const brindlex_nested_clap_context* context, uint32_t which,
                                        char* destination, uint64_t capacity) BRINDLEX_C_NOEXCEPT;
/* The context's text of its last failure, copied as every C interface of the core copies a failure's
   text (cut after its last whole character, NUL-terminated); the bytes copied. */
uint64_t brindlex_nested_clap_last_error(const brindlex_nested_clap_context* context, char* destination,
                                         uint64_t capacity) BRINDLEX_C_NOEXCEPT;
uint32_t brindlex_nested_clap_latency(const brindlex_nested_clap_context* context) BRINDLEX_C_NOEXCEPT;
uint32_t brindlex_nested_clap_tail(const brindlex_nested_clap_context* context) BRINDLEX_C_NOEXCEPT;

brindlex_owned_bytes* brindlex_nested_clap_save_state(brindlex_nested_clap_context* context) BRINDLEX_C_NOEXCEPT;
/* The identity document to save with the project; null on failure. */
brindlex_owned_bytes* brindlex_nested_clap_save_identities(brindlex_nested_clap_context* context) BRINDLEX_C_NOEXCEPT;
int32_t brindlex_nested_clap_restore_state(brindlex_nested_clap_context* context, const uint8_t* bytes,
                                           uint64_t length) BRINDLEX_C_NOEXCEPT;
/* An audition's state blob, 1..=8388608 bytes (the clap.state bound): BRINDLEX_STATUS_OK,
   _INVALID_ARGUMENT outside the bound, or _FAILED with the last error. */
int32_t brindlex_nested_clap_load_state(brindlex_nested_clap_context* context, const uint8_t* bytes, uint64_t length) BRINDLEX_C_NOEXCEPT;
brindlex_owned_bytes* brindlex_nested_clap_audition_snapshot(brindlex_nested_clap_context* context) BRINDLEX_C_NOEXCEPT;
/* The project's preset favourites as JSON {"native":[...],"managed":[...]}; empty without a preset
   service. */
brindlex_owned_bytes* brindlex_nested_clap_save_favorites(brindlex_nested_clap_context* context) BRINDLEX_C_NOEXCEPT;
/* At most 40960 bytes; empty clears them. BRINDLEX_STATUS_OK, or _INVALID_ARGUMENT when refused;
   without a preset service only an empty block is accepted. A refused block leaves the favourites as they were and is what
   brindlex_nested_clap_save_favorites returns, unchanged, until a favourite is changed. */
int32_t brindlex_nested_clap_restore_favorites(brindlex_nested_clap_context* context, const uint8_t* bytes,
                                               uint64_t length) BRINDLEX_C_NOEXCEPT;
/* True once after the project's favourites changed. */
bool brindlex_nested_clap_take_dirty(brindlex_nested_clap_context* context) BRINDLEX_C_NOEXCEPT;

enum {
  BRINDLEX_NESTED_PRESET_NONE = 0,
  BRINDLEX_NESTED_PRESET_PENDING = 1,
  BRINDLEX_NESTED_PRESET_NEEDS_DEACTIVATION = 2, /* pending, and the instance must be deactivated first */
};
/* BRINDLEX_NESTED_PRESET_; NONE on a failure. */
int32_t brindlex_nested_clap_preset_state(brindlex_nested_clap_context* context) BRINDLEX_C_NOEXCEPT;
/* Applies the pending preset job and answers it; BRINDLEX_STATUS_FAILED with the last error when
   the load left the instance in a processing state it could not refresh. */
int32_t brindlex_nested_clap_apply_preset(brindlex_nested_clap_context* context) BRINDLEX_C_NOEXCEPT;

uint32_t brindlex_nested_clap_param_count(const brindlex_nested_clap_context* context) BRINDLEX_C_NOEXCEPT;
uint64_t brindlex_nested_clap_param_info(const brindlex_nested_clap_context* context, uint32_t position,
                                         float* value_out, float* default_out, int32_t* id_out,
                                         int32_t* step_count_out, char* name, uint64_t name_capacity, char* label,
                                         uint64_t label_capacity) BRINDLEX_C_NOEXCEPT;
/* The plugin's own text for the parameter at `position` at a normalized value (0 to 1 over its
   range), by the length rule; 0 when the plugin has no text for it. */
uint64_t brindlex_nested_clap_param_text(const brindlex_nested_clap_context* context, uint32_t position,
                                         double normalized, char* text, uint64_t capacity) BRINDLEX_C_NOEXCEPT;
/* The normalized value the plugin reads from a text (NUL-terminated UTF-8); false when it cannot. */
bool brindlex_nested_clap_param_value_for_text(const brindlex_nested_clap_context* context, uint32_t position,
                                               const char* text, double* normalized_out) BRINDLEX_C_NOEXCEPT;
int32_t brindlex_nested_clap_metadata_changed(brindlex_nested_clap_context* context, uint8_t* changed_out) BRINDLEX_C_NOEXCEPT;
bool brindlex_nested_clap_needs_refresh(const brindlex_nested_clap_context* context) BRINDLEX_C_NOEXCEPT;
brindlex_nested_param_sender* brindlex_nested_clap_param_sender(brindlex_nested_clap_context* context) BRINDLEX_C_NOEXCEPT;
brindlex_nested_param_receiver* brindlex_nested_clap_param_receiver(brindlex_nested_clap_context* context) BRINDLEX_C_NOEXCEPT;
/* kind: BRINDLEX_GESTURE_; false for one that names no phase. */
bool brindlex_nested_clap_param_push(brindlex_nested_param_sender* sender, uint32_t position, float value,
                                     brindlex_gesture_phase kind) BRINDLEX_C_NOEXCEPT;
bool brindlex_nested_clap_param_pop(brindlex_nested_param_receiver* receiver,
                                    brindlex_hosted_parameter_event* event_out) BRINDLEX_C_NOEXCEPT;
void brindlex_nested_clap_param_sender_free(brindlex_nested_param_sender* sender) BRINDLEX_C_NOEXCEPT;
void brindlex_nested_clap_param_receiver_free(brindlex_nested_param_receiver* receiver) BRINDLEX_C_NOEXCEPT;

enum {
  BRINDLEX_NESTED_REQUEST_RESIZE = 1u << 0,
  BRINDLEX_NESTED_REQUEST_SHOW = 1u << 1,
  BRINDLEX_NESTED_REQUEST_HIDE = 1u << 2,
  BRINDLEX_NESTED_REQUEST_CLOSED = 1u << 3,
  BRINDLEX_NESTED_REQUEST_DESTROYED = 1u << 4, /* closed and destroyed */
  BRINDLEX_NESTED_REQUEST_BRIDGE_READY = 1u << 5,
  BRINDLEX_NESTED_REQUEST_NOTICE = 1u << 6, /* brindlex_nested_clap_take_notice has a text */
};
/* bits: BRINDLEX_NESTED_REQUEST_; width and height are 0 unless RESIZE is set. */
typedef struct brindlex_nested_host_requests {
  uint32_t bits;
  uint32_t width;
  uint32_t height;
} brindlex_nested_host_requests;

/* On the thread that owns the context, while the instance is inactive: the values pushed through
   the parameter sender (and the daemon's commands) reach the plugin now, through its clap.params
   flush; nothing to do while it is active (its processor takes them) or a metadata refresh is owed.
   BRINDLEX_STATUS_OK, or _FAILED with the last error. */
int32_t brindlex_nested_clap_flush_inactive(brindlex_nested_clap_context* context) BRINDLEX_C_NOEXCEPT;
/* On the thread that owns the context: true while the daemon's commands wait in the hosted bridge
   for a block or a flush to take them (false without a bridge or a context). */
bool brindlex_nested_clap_commands_waiting(const brindlex_nested_clap_context* context) BRINDLEX_C_NOEXCEPT;

/* The instance's main-thread service: callbacks, timers, descriptors, value follow-up, GUI
   requests. A fault of the plugin's descriptors stops nothing else: it is told once, through the
   NOTICE bit. */
int32_t brindlex_nested_clap_poll_requests(brindlex_nested_clap_context* context,
                                           brindlex_nested_host_requests* requests_out) BRINDLEX_C_NOEXCEPT;
/* The notice the last poll raised, copied as a failure's text is and then forgotten; the bytes
   copied, 0 when none waits. On the thread that owns the context. */
uint64_t brindlex_nested_clap_take_notice(brindlex_nested_clap_context* context, char* destination,
                                          uint64_t capacity) BRINDLEX_C_NOEXCEPT;

/* Width in the low 32 bits of `size`, height in the high 32 bits. */
typedef struct brindlex_nested_editor_size {
  uint64_t size;
  uint8_t resizable;
} brindlex_nested_editor_size;

/* The editor, on the thread that owns the context. `parent_window` is the host window (on X11 the
   window id), or null for a private editor, which may open without one. */
int32_t brindlex_nested_clap_editor_open(brindlex_nested_clap_context* context, void* parent_window, double scale,
                                         brindlex_nested_editor_size* size_out) BRINDLEX_C_NOEXCEPT;
/* Width and height 1..=8192 and at most 33554432 pixels; the size in force comes back. */
int32_t brindlex_nested_clap_editor_resize(brindlex_nested_clap_context* context, uint32_t width, uint32_t height,
                                           brindlex_nested_editor_size* size_out) BRINDLEX_C_NOEXCEPT;
int32_t brindlex_nested_clap_editor_show(brindlex_nested_clap_context* context, int32_t visible) BRINDLEX_C_NOEXCEPT;
/* A private editor is kept, detached into its background parent; any other editor is destroyed. */
int32_t brindlex_nested_clap_editor_close(brindlex_nested_clap_context* context) BRINDLEX_C_NOEXCEPT;
/* 0 or 1: whether the editor is kept privately (opens without a parent, survives closing). */
int32_t brindlex_nested_clap_editor_private(brindlex_nested_clap_context* context, uint32_t private_mode) BRINDLEX_C_NOEXCEPT;
/* Remote input for a shared editor: one JSON input message of at most 1024 bytes, queued for the
   next request poll; true when it was queued (else the last error says why). */
bool brindlex_nested_clap_editor_input(brindlex_nested_clap_context* context, const uint8_t* bytes, uint64_t length) BRINDLEX_C_NOEXCEPT;
enum {
  BRINDLEX_NESTED_POINTER_RELEASE_ALL = 0,
  /* DOWN to DOUBLE: button events, with a button below 256 */
  BRINDLEX_NESTED_POINTER_DOWN = 1,
  BRINDLEX_NESTED_POINTER_MOVE = 2,
  BRINDLEX_NESTED_POINTER_UP = 3,
  BRINDLEX_NESTED_POINTER_DOUBLE = 4,
  BRINDLEX_NESTED_POINTER_VALUE = 5, /* a pointer event carrying the last argument as its value (the wheel's delta) */
};
/* Remote pointer input for a shared editor, queued for the next request poll; type:
   BRINDLEX_NESTED_POINTER_. BRINDLEX_STATUS_OK, or _FAILED with the last error. */
int32_t brindlex_nested_clap_editor_pointer(brindlex_nested_clap_context* context, uint32_t type, double x, double y,
                                            uint32_t button) BRINDLEX_C_NOEXCEPT;
/* A shared editor's latest image, as the request poll last captured it on the mirror desktop: the
   byte count copied, 0 when there is none or it does not fit. */
uint64_t brindlex_nested_clap_editor_image(brindlex_nested_clap_context* context, uint8_t* destination,
                                           uint64_t capacity, int32_t* width_out, int32_t* height_out) BRINDLEX_C_NOEXCEPT;
/* A window-system message as the host's event loop took it; window is the X11 window id. */
typedef brindlex_editor_message brindlex_nested_editor_message;
/* Whether the host must drop a window-system message instead of dispatching it: pointer input
   aimed at a shared editor's windows while injected pointer input is under way. */
bool brindlex_nested_clap_editor_owns_message(brindlex_nested_clap_context* context,
                                              const brindlex_nested_editor_message* message) BRINDLEX_C_NOEXCEPT;
enum { BRINDLEX_NESTED_EDITOR_UNFOCUSED = 0, BRINDLEX_NESTED_EDITOR_FOCUSED = 1 };
/* The host window's focus (low byte: BRINDLEX_NESTED_EDITOR_FOCUSED or _UNFOCUSED), with the moment
   it was recorded; a shared editor's request poll reports it to the mirror's viewers. */
void brindlex_nested_clap_editor_option(brindlex_nested_clap_context* context, uint32_t value) BRINDLEX_C_NOEXCEPT;

int32_t brindlex_nested_clap_activate(brindlex_nested_clap_context* context, const brindlex_nested_activation* activation,
                                      brindlex_nested_clap_processor** processor_out) BRINDLEX_C_NOEXCEPT;
int32_t brindlex_nested_clap_deactivate(brindlex_nested_clap_context* context, brindlex_nested_clap_processor* processor) BRINDLEX_C_NOEXCEPT;
int32_t brindlex_nested_clap_process(brindlex_nested_clap_processor* processor, const float* const* inputs,
                                     uint32_t input_count, float* const* outputs, uint32_t output_count,
                                     uint32_t frames, const brindlex_block_midi_event* events, uint32_t event_count,
                                     const brindlex_block_transport* transport, uint8_t* status_out) BRINDLEX_C_NOEXCEPT;
int32_t brindlex_nested_clap_flush_parameters(brindlex_nested_clap_processor* processor) BRINDLEX_C_NOEXCEPT;
int32_t brindlex_nested_clap_reset(brindlex_nested_clap_processor* processor) BRINDLEX_C_NOEXCEPT;
/* Hands one processed block (1 or 2 channels, 1..=8192 frames; mono goes out as both sides) to the
   outbound audio capture that a realtime activation at a whole sample rate started; else nothing. */
void brindlex_nested_clap_publish_output(brindlex_nested_clap_processor* processor, const float* const* channels,
                                         uint32_t channel_count, uint32_t frames) BRINDLEX_C_NOEXCEPT;

#ifdef __cplusplus
}
#endif
