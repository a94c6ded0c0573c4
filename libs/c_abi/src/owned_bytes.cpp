/*
 * Sizes, copies out and frees a byte vector that C callers hold only by pointer.
 */
#include "brindlex/c_abi/owned_bytes.hpp"

#include <algorithm>

extern "C" {

uint64_t brindlex_bytes_len(const brindlex_owned_bytes* bytes) noexcept { return bytes == nullptr ? 0 : bytes->data.size(); }

// An empty object still needs a non-null destination. Ten bytes into a capacity of 9 write
// nothing, not a cut copy.
int32_t brindlex_bytes_copy(const brindlex_owned_bytes* bytes, uint8_t* destination, uint64_t capacity) noexcept {
  if (bytes == nullptr || destination == nullptr) {
    return BRINDLEX_STATUS_INVALID_ARGUMENT;
  }
  if (capacity < bytes->data.size()) {
    return BRINDLEX_STATUS_CAPACITY;
  }
  std::copy(bytes->data.begin(), bytes->data.end(), destination);
  return BRINDLEX_STATUS_OK;
}

void brindlex_bytes_free(brindlex_owned_bytes* bytes) noexcept { delete bytes; }

}  // extern "C"
