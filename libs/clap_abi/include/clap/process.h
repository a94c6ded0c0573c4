/*
 * Carries one block of audio and events into a plugin's process call and the resulting status
 * back. Inputs are const while output buffers are writable, and events travel through separate
 * lists for each direction.
 */
#pragma once
#include "audio-buffer.h"
#include "events.h"

#ifdef __cplusplus
extern "C" {
#endif

enum {
   CLAP_PROCESS_ERROR = 0,
   CLAP_PROCESS_CONTINUE = 1,
   CLAP_PROCESS_CONTINUE_IF_NOT_QUIET = 2,
   CLAP_PROCESS_TAIL = 3,
   CLAP_PROCESS_SLEEP = 4,
};
typedef int32_t clap_process_status;

/* The two port counts give the lengths of audio_inputs and audio_outputs. */
typedef struct clap_process {
   int64_t  steady_time; /* frames since activation, -1 when unknown */
   uint32_t frames_count;
   const clap_event_transport_t *transport; /* null while the host has no transport, e.g. offline */
   const clap_audio_buffer_t *audio_inputs;
   clap_audio_buffer_t       *audio_outputs;
   uint32_t audio_inputs_count;
   uint32_t audio_outputs_count;
   const clap_input_events_t  *in_events;
   const clap_output_events_t *out_events;
} clap_process_t;

#ifdef __cplusplus
}
#endif
