/* What every C interface of ours shares: the statuses its entries return (an interface whose entry
   answers a status answers one of these), and the mark that no entry lets an exception out (C++
   sees it as noexcept; the definition runs its body through c_abi::guarded_entry, entry.hpp). */
#pragma once

#ifdef __cplusplus
#define BRINDLEX_C_NOEXCEPT noexcept
#else
#define BRINDLEX_C_NOEXCEPT
#endif

#ifdef __cplusplus
extern "C" {
#endif

enum {
  BRINDLEX_STATUS_OK = 0,
  BRINDLEX_STATUS_INVALID_ARGUMENT = 1, /* a required pointer is null or an argument is out of range: nothing done */
  BRINDLEX_STATUS_WRONG_STATE = 2,      /* not possible in the object's present state (a handle emptied by deactivation) */
  BRINDLEX_STATUS_CAPACITY = 3,         /* the destination is too small */
  BRINDLEX_STATUS_FAILED = 4,           /* the operation failed, an allocation included */
};

#ifdef __cplusplus
}
#endif
