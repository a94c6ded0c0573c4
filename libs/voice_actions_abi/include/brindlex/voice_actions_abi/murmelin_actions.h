/* The voice instrument's own CLAP extension, declared once for the plugin that offers it and the
   host that reads it. Every result is a 32-bit value: MURMELIN_ACTIONS_DONE or _REFUSED, and for
   get_key_map the count or MURMELIN_ACTIONS_KEY_MAP_FAILED. A host takes the table only at version
   1, size 48, with every entry set. */
#ifndef BRINDLEX_VOICE_ACTIONS_ABI_MURMELIN_ACTIONS_H
#define BRINDLEX_VOICE_ACTIONS_ABI_MURMELIN_ACTIONS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define MURMELIN_ACTIONS_EXTENSION "org.murmelin.actions/1"
#define MURMELIN_ACTIONS_KEY_MAP_FAILED 0xFFFFFFFFu

enum { MURMELIN_ACTIONS_REFUSED = 0, MURMELIN_ACTIONS_DONE = 1 };

/* The voice instrument's analysis state, as its engine reports it. */
enum murmelin_actions_state {
  MURMELIN_ACTIONS_STATE_EMPTY = 0,
  MURMELIN_ACTIONS_STATE_CAPTURING = 1,
  MURMELIN_ACTIONS_STATE_ANALYSING = 2,
  MURMELIN_ACTIONS_STATE_READY = 3,
  MURMELIN_ACTIONS_STATE_FAILED = 4,
};

typedef struct murmelin_actions_status {
  uint32_t struct_size; /* the caller sets 32; written back as 32 */
  uint32_t analysis_state; /* MURMELIN_ACTIONS_STATE_ */
  uint64_t bank_generation;
  uint32_t mapped_note_count;
  uint32_t error_code;
  float progress;
  float capture_seconds;
} murmelin_actions_status;

typedef struct murmelin_actions_key {
  uint8_t note;
  uint8_t source_note;
  uint8_t variant_count;
  uint8_t enabled_variant_count;
} murmelin_actions_key;

enum murmelin_action_code {
  MURMELIN_ACTION_START_CAPTURE = 1,
  MURMELIN_ACTION_STOP_CAPTURE = 2,
  MURMELIN_ACTION_DISCARD_TAKE = 3,
  MURMELIN_ACTION_REBUILD_MAPPING = 4,
  MURMELIN_ACTION_PANIC = 5,
};

typedef struct murmelin_actions_extension {
  uint32_t struct_version; /* 1 */
  uint32_t struct_size;    /* 48 */
  void* context;
  uint32_t (*get_status)(void* context, murmelin_actions_status* status);
  uint32_t (*push_audio)(void* context, const float* samples, uint32_t count, uint32_t sample_rate);
  uint32_t (*perform_action)(void* context, uint32_t code);
  uint32_t (*get_key_map)(void* context, murmelin_actions_key* entries, uint32_t capacity);
} murmelin_actions_extension;

#ifdef __cplusplus
static_assert(sizeof(murmelin_actions_status) == 32, "murmelin_actions_status");
static_assert(sizeof(murmelin_actions_key) == 4, "murmelin_actions_key");
static_assert(sizeof(void*) != 8 || sizeof(murmelin_actions_extension) == 48, "murmelin_actions_extension");
}
#endif

#endif
