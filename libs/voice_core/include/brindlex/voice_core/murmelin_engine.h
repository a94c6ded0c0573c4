/* The voice engine's C interface: an opaque engine handle, the block render, capture and
   analysis, and flat records of its status and bank. Every function accepts a null handle and
   then does nothing and returns false, 0 or 0.0; none keeps a caller's pointer. List functions
   are called twice: with a null buffer for the count, then with room for that many. */
#ifndef BRINDLEX_VOICE_CORE_MURMELIN_ENGINE_H
#define BRINDLEX_VOICE_CORE_MURMELIN_ENGINE_H

#include <stdbool.h>
#include <stdint.h>

#include "brindlex/c_abi/status.h"
#include "brindlex/voice_core/murmelin_records.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct MurmelinEngine MurmelinEngine;

/* The engine's state (MurmelinStatus.state). */
enum {
  MURMELIN_STATE_EMPTY = 0,
  MURMELIN_STATE_CAPTURING = 1,
  MURMELIN_STATE_ANALYSING = 2,
  MURMELIN_STATE_READY = 3,
  MURMELIN_STATE_FAILED = 4,
};

/* The engine's last error (MurmelinStatus.error_code). */
enum {
  MURMELIN_ERROR_NONE = 0,
  MURMELIN_ERROR_SOURCE_TOO_SHORT = 1,
  MURMELIN_ERROR_NO_PITCHED_PART = 2,
  MURMELIN_ERROR_SAMPLE_RATE = 3,
  MURMELIN_ERROR_SOURCE_TOO_LONG = 4,
  MURMELIN_ERROR_IMPORT_REFUSED = 5,
  MURMELIN_ERROR_IMPORT_INVALID = 6,
  MURMELIN_ERROR_STATE_REFUSED = 10,
  /* Added to the stored error while the capture buffer has run full. */
  MURMELIN_ERROR_CAPTURE_FULL = 100,
};

typedef struct MurmelinStatus {
  uint32_t state; /* MURMELIN_STATE_ */
  int32_t detected_note;
  float detected_cents;
  float pitch_confidence;
  float input_level_db;
  float capture_seconds;
  float progress;
  uint32_t reserved;
  uint64_t bank_generation;
  uint32_t mapped_key_count;
  uint32_t region_count;
  uint32_t error_code; /* MURMELIN_ERROR_, plus _CAPTURE_FULL while the capture buffer has run full */
} MurmelinStatus;

typedef struct MurmelinTakeInfo {
  uint8_t key;
  uint8_t take;
  uint8_t source_note;
  uint8_t layer;
  uint8_t enabled;
  uint8_t has_loop;
  uint8_t recorded;
  uint8_t reserved;
  float sample_rate;
  float score;
  uint32_t length;
  uint32_t loop_start;
  uint32_t loop_end;
  uint32_t crossfade;
} MurmelinTakeInfo;

typedef struct MurmelinKeyTake {
  uint8_t key;
  uint8_t take;
  uint8_t source_note;
  uint8_t layer;
  uint8_t enabled;
  uint8_t has_loop;
  uint8_t recorded;
  uint8_t reserved;
  float score;
  float seconds;
} MurmelinKeyTake;

MurmelinEngine* murmelin_engine_new(float sample_rate, uint32_t max_capture_seconds) BRINDLEX_C_NOEXCEPT;
void murmelin_engine_free(MurmelinEngine* engine) BRINDLEX_C_NOEXCEPT;
void murmelin_param_set(MurmelinEngine* engine, uint32_t index, float value) BRINDLEX_C_NOEXCEPT;
bool murmelin_engine_process(MurmelinEngine* engine, const float* voice_left, const float* voice_right,
                             const float* carrier_left, const float* carrier_right, float* out_left, float* out_right,
                             uint64_t frames, const MurmelinMidiEvent* events, uint64_t event_count) BRINDLEX_C_NOEXCEPT;
bool murmelin_monitor_process(MurmelinEngine* engine, const float* voice_left, const float* voice_right, uint64_t frames) BRINDLEX_C_NOEXCEPT;
float murmelin_monitor_pitch(MurmelinEngine* engine) BRINDLEX_C_NOEXCEPT;
bool murmelin_capture_start(MurmelinEngine* engine) BRINDLEX_C_NOEXCEPT;
bool murmelin_capture_stop(MurmelinEngine* engine) BRINDLEX_C_NOEXCEPT;
bool murmelin_capture_abort(MurmelinEngine* engine) BRINDLEX_C_NOEXCEPT;
bool murmelin_panic(MurmelinEngine* engine) BRINDLEX_C_NOEXCEPT;
bool murmelin_audio_import(MurmelinEngine* engine, const float* samples, uint64_t count, float sample_rate) BRINDLEX_C_NOEXCEPT;
bool murmelin_bank_rebuild(MurmelinEngine* engine) BRINDLEX_C_NOEXCEPT;
bool murmelin_bank_reset(MurmelinEngine* engine) BRINDLEX_C_NOEXCEPT;
bool murmelin_status_get(MurmelinEngine* engine, MurmelinStatus* out) BRINDLEX_C_NOEXCEPT;
uint64_t murmelin_take_list(MurmelinEngine* engine, MurmelinTakeInfo* out, uint64_t capacity) BRINDLEX_C_NOEXCEPT;
uint64_t murmelin_keymap_get(MurmelinEngine* engine, KeySummary* out, uint64_t capacity) BRINDLEX_C_NOEXCEPT;
uint64_t murmelin_key_takes(MurmelinEngine* engine, uint8_t key, MurmelinKeyTake* out, uint64_t capacity) BRINDLEX_C_NOEXCEPT;
bool murmelin_take_preview(MurmelinEngine* engine, uint8_t key, uint64_t take) BRINDLEX_C_NOEXCEPT;
bool murmelin_take_configure(MurmelinEngine* engine, uint8_t key, uint64_t take, uint8_t enabled) BRINDLEX_C_NOEXCEPT;
uint64_t murmelin_sample_copy(MurmelinEngine* engine, uint8_t key, uint64_t take, float* dst, uint64_t capacity) BRINDLEX_C_NOEXCEPT;
uint64_t murmelin_state_save(MurmelinEngine* engine, uint8_t* dst, uint64_t capacity) BRINDLEX_C_NOEXCEPT;
bool murmelin_state_load(MurmelinEngine* engine, const uint8_t* blob, uint64_t length) BRINDLEX_C_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif
