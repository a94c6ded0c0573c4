#pragma once
#include "private_macros.h"

#ifdef __cplusplus
extern "C" {
#endif

/* One port's channels for one block; exactly one of data32 and data64 is set. Bit n of
   constant_mask says that channel n holds the same value in every frame. */
typedef struct clap_audio_buffer {
   float  **data32;
   double **data64;
   uint32_t channel_count;
   uint32_t latency;
   uint64_t constant_mask;
} clap_audio_buffer_t;

#ifdef __cplusplus
}
#endif
