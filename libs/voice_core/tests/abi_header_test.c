/* The C interface as a C program sees it: the header compiles as C and the records have their
   exact sizes and offsets. */
#include <stddef.h>

#include "brindlex/voice_core/murmelin_engine.h"

_Static_assert(sizeof(MurmelinStatus) == 56, "MurmelinStatus is 56 bytes");
_Static_assert(offsetof(MurmelinStatus, capture_seconds) == 20 && offsetof(MurmelinStatus, reserved) == 28 &&
                   offsetof(MurmelinStatus, bank_generation) == 32 && offsetof(MurmelinStatus, error_code) == 48,
               "MurmelinStatus layout");
_Static_assert(sizeof(MurmelinTakeInfo) == 32 && offsetof(MurmelinTakeInfo, sample_rate) == 8 &&
                   offsetof(MurmelinTakeInfo, length) == 16 && offsetof(MurmelinTakeInfo, crossfade) == 28,
               "MurmelinTakeInfo layout");
_Static_assert(sizeof(KeySummary) == 12 && offsetof(KeySummary, best_score) == 4 && offsetof(KeySummary, enabled_count) == 11,
               "KeySummary layout");
_Static_assert(sizeof(MurmelinKeyTake) == 16 && offsetof(MurmelinKeyTake, score) == 8 && offsetof(MurmelinKeyTake, seconds) == 12,
               "MurmelinKeyTake layout");
_Static_assert(sizeof(MurmelinMidiEvent) == 12 && offsetof(MurmelinMidiEvent, data1) == 8 &&
                   offsetof(MurmelinMidiEvent, all_channels) == 11,
               "MurmelinMidiEvent layout");

/* Called from the C++ tests: a C caller's view of creation, a status read and freeing. */
int c_caller_round_trip(void) {
  MurmelinEngine* refused = murmelin_engine_new(7999.0f, 60);
  MurmelinEngine* engine = murmelin_engine_new(48000.0f, 0);
  MurmelinStatus status;
  int ok = refused == NULL && engine != NULL && murmelin_status_get(engine, &status) && status.state == 0 &&
           status.detected_note == -1 && status.input_level_db == -120.0f && status.bank_generation == 0;
  murmelin_engine_free(engine);
  return ok;
}
