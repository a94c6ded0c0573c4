/*
 * Lets C callers measure, copy out and finally free a heap-allocated byte buffer that they hold by
 * pointer.
 */
#include "brindlex/plugin_host/c_abi/owned_bytes.hpp"

#include <algorithm>

extern "C" {

uint64_t brindlex_bytes_len(const brindlex_owned_bytes* bytes) { return bytes == nullptr ? 0 : bytes->data.size(); }

int32_t brindlex_bytes_copy(const brindlex_owned_bytes* bytes, uint8_t* destination, uint64_t capacity) {
  if (bytes == nullptr || destination == nullptr) {
    return 1;
  }
  // Checked before copying, so a short destination is left untouched.
  if (capacity < bytes->data.size()) {
    return 3;
  }
  std::copy(bytes->data.begin(), bytes->data.end(), destination);
  return 0;
}

void brindlex_bytes_free(brindlex_owned_bytes* bytes) { delete bytes; }

}  // extern "C"
