#include "brindlex/base/random.hpp"

#include <openssl/err.h>
#include <openssl/rand.h>

#include <algorithm>
#include <climits>

namespace brindlex::base {

std::string RandomError::text() const { return "random bytes: " + detail; }

Result<void, RandomError> fill_random(std::span<std::uint8_t> out) {
  // OpenSSL's generator is seeded from the operating system and reseeds itself, so this library
  // needs no system call of its own.
  while (!out.empty()) {
    const std::size_t chunk = std::min<std::size_t>(out.size(), INT_MAX);
    if (RAND_bytes(out.data(), static_cast<int>(chunk)) != 1) {
      char text[256] = {};
      ERR_error_string_n(ERR_get_error(), text, sizeof text);
      return std::unexpected(RandomError{text});
    }
    out = out.subspan(chunk);
  }
  return {};
}

}  // namespace brindlex::base
