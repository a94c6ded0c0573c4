/* The broadcast stage: the output gain smoother of the processor's output stage, followed by the
   outbound path that hands processed blocks to the sharing side. A handle created and freed in
   pairs; statuses are the core library's BRINDLEX_STATUS_ (c_abi/status.h); no entry lets an
   exception out. */
#ifndef BRINDLEX_PLUGIN_CORE_BROADCAST_H
#define BRINDLEX_PLUGIN_CORE_BROADCAST_H

#include <stdbool.h>
#include <stdint.h>

#include "brindlex/c_abi/status.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct BrindlexBroadcastStage BrindlexBroadcastStage;

/* Target 0 dB, current and target gain 1.0, not prepared, no outbound sink. Null when out of memory. */
BrindlexBroadcastStage* brindlex_broadcast_new(void) BRINDLEX_C_NOEXCEPT;
/* Null is ignored. */
void brindlex_broadcast_free(BrindlexBroadcastStage* stage) BRINDLEX_C_NOEXCEPT;
/* BRINDLEX_STATUS_OK when prepared; _INVALID_ARGUMENT for a null stage, channels outside 1..64, a
   block outside 1..1048576 or a sample rate that is not positive and finite. Snaps the current gain
   to its target. */
int32_t brindlex_broadcast_prepare(BrindlexBroadcastStage* stage, double sample_rate, uint32_t maximum_block,
                                   uint32_t channels) BRINDLEX_C_NOEXCEPT;
/* Binds (or keeps) the outbound sink for this identity and rate; false, and no sink, when offline,
   for invalid UTF-8 or a rate that is not a whole number from 8000 to 192000, or when the stream
   could not start. */
bool brindlex_broadcast_configure(BrindlexBroadcastStage* stage, const char* instance_identity, double sample_rate,
                                  int32_t non_realtime) BRINDLEX_C_NOEXCEPT;
/* Why the last configure for real-time rendering left the stage without a sink, copied cut after
   its last whole character and NUL-terminated; the bytes copied. Empty after a configure that bound
   the sink or was offline. */
uint64_t brindlex_broadcast_failure(const BrindlexBroadcastStage* stage, char* destination,
                                    uint64_t capacity) BRINDLEX_C_NOEXCEPT;
/* real-time: hands one processed block (1 or 2 channels, 1..8192 samples) to the outbound sink. */
void brindlex_broadcast_push(BrindlexBroadcastStage* stage, float** channels, uint32_t channel_count,
                             uint32_t samples) BRINDLEX_C_NOEXCEPT;

/* real-time: BRINDLEX_STATUS_INVALID_ARGUMENT for a null stage or a gain that is not finite;
   otherwise clamps to -60..6 dB and moves the smoother's target when the value changed; _OK. */
int32_t brindlex_gain_set_target(BrindlexBroadcastStage* stage, float gain_db) BRINDLEX_C_NOEXCEPT;
/* real-time: BRINDLEX_STATUS_INVALID_ARGUMENT for a null stage or array, no channels or a null
   channel; _WRONG_STATE when not prepared; _CAPACITY for more channels or samples than prepared;
   _OK after applying the smoothed gain in place. */
int32_t brindlex_gain_apply(BrindlexBroadcastStage* stage, float** channels, uint32_t channel_count,
                            uint32_t sample_count) BRINDLEX_C_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif
