#pragma once

#ifdef __cplusplus
extern "C" {
#endif

/* Capacities of the fixed character arrays in the ABI's structures, terminating NUL included. */
enum {
   CLAP_NAME_SIZE = 256,
   CLAP_PATH_SIZE = 1024,
};

#ifdef __cplusplus
}
#endif
