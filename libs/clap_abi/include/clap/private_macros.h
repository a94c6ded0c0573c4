/* Shared by every header of our CLAP declarations: export and calling-convention markers. */
#pragma once

#if defined(_WIN32)
#  define CLAP_EXPORT __declspec(dllexport)
#  define CLAP_ABI __cdecl
#else
#  define CLAP_EXPORT __attribute__((visibility("default")))
#  define CLAP_ABI
#endif

#if defined(__cplusplus)
#  define CLAP_CONSTEXPR constexpr
#else
#  define CLAP_CONSTEXPR
#endif

#if !defined(__cplusplus)
#  include <stdbool.h>
#endif
#include <stddef.h>
#include <stdint.h>
