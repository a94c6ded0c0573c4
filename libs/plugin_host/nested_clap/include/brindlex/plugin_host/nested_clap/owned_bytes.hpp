#pragma once
// The byte results that the core library's C interfaces hand out (brindlex_bytes_len, _copy, _free):
// one type for the nested host and the hosted bridge, so a caller reads every result the same way.

#include <cstdint>
#include <vector>

struct brindlex_owned_bytes {
  std::vector<std::uint8_t> data;
};
