/*
 * Defines the 32-bit ids and reserves the largest value, leaving 0 valid.
 */
#pragma once
#include "private_macros.h"

typedef uint32_t clap_id;

static const CLAP_CONSTEXPR clap_id CLAP_INVALID_ID = UINT32_MAX;
