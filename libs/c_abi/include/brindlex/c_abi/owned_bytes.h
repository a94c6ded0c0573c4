/* The byte results that the core library's C interfaces hand out (the nested CLAP interface, the
   hosted bridge and the daemon link): the length; a copy of all of it (BRINDLEX_STATUS_OK,
   _INVALID_ARGUMENT for a null argument, _CAPACITY when capacity is short); release. Null is
   ignored by the length and the release. */
#pragma once

#include <stdint.h>

#include "brindlex/c_abi/status.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct brindlex_owned_bytes brindlex_owned_bytes;

uint64_t brindlex_bytes_len(const brindlex_owned_bytes* bytes) BRINDLEX_C_NOEXCEPT;
int32_t brindlex_bytes_copy(const brindlex_owned_bytes* bytes, uint8_t* destination, uint64_t capacity) BRINDLEX_C_NOEXCEPT;
void brindlex_bytes_free(brindlex_owned_bytes* bytes) BRINDLEX_C_NOEXCEPT;

#ifdef __cplusplus
}
#endif
