#pragma once
// The byte results that this library's C interfaces hand out, read and freed with brindlex_bytes_*
// (nested_clap_abi.h). Shared by every interface that returns bytes.

#include <cstdint>
#include <vector>

struct brindlex_owned_bytes {
  std::vector<std::uint8_t> data;
};
