/* Version of the ABI a plugin or host was built for. */
#pragma once
#include "private_macros.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct clap_version {
   uint32_t major;
   uint32_t minor;
   uint32_t revision;
} clap_version_t;

#ifdef __cplusplus
}
#endif

#define CLAP_VERSION_MAJOR 1u
#define CLAP_VERSION_MINOR 2u
#define CLAP_VERSION_REVISION 2u

/* A brace list, so it works only as an initializer; its order must match the members of
   clap_version. */
#define CLAP_VERSION_INIT { CLAP_VERSION_MAJOR, CLAP_VERSION_MINOR, CLAP_VERSION_REVISION }

/* Asks whether these headers are older than the given version, comparing a lower number only when
   the higher ones are equal. With 1.2.2, LT(1, 3, 0) is true through the second line and LT(1, 2,
   0) is false. */
#define CLAP_VERSION_LT(maj, min, rev)                                                   \
   ((CLAP_VERSION_MAJOR < (maj)) ||                                                      \
    ((maj) == CLAP_VERSION_MAJOR && CLAP_VERSION_MINOR < (min)) ||                       \
    ((maj) == CLAP_VERSION_MAJOR && (min) == CLAP_VERSION_MINOR && CLAP_VERSION_REVISION < (rev)))
#define CLAP_VERSION_EQ(maj, min, rev) \
   (((maj) == CLAP_VERSION_MAJOR) && ((min) == CLAP_VERSION_MINOR) && ((rev) == CLAP_VERSION_REVISION))
#define CLAP_VERSION_GE(maj, min, rev) (!CLAP_VERSION_LT(maj, min, rev))

#ifdef __cplusplus
static const CLAP_CONSTEXPR clap_version_t CLAP_VERSION = CLAP_VERSION_INIT;
#else
static const clap_version_t CLAP_VERSION = CLAP_VERSION_INIT;
#endif

/* Every 1.x release is binary compatible with every other; 0.x releases were not. */
static inline CLAP_CONSTEXPR bool clap_version_is_compatible(const clap_version_t v) {
   /* Minor and revision play no part: 1.0.0 passes and 0.19.0 does not. */
   return v.major >= 1;
}
