#pragma once
// What a brindlex_owned_bytes is, for the code that makes one: every C interface of the core library
// returns its bytes in this one type, read and freed with brindlex_bytes_* (owned_bytes.h).

#include <cstdint>
#include <vector>

#include "brindlex/c_abi/owned_bytes.h"

struct brindlex_owned_bytes {
  std::vector<std::uint8_t> data;
};
