#include "brindlex/base/random.hpp"

#include <openssl/err.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <climits>
#include <cstring>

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

namespace {

constexpr std::size_t kDrawBufferBytes = 4096;

// Bumped in a forked child, where the forking thread's buffer is a copy of its parent's: a buffer
// filled in another generation is thrown away before its next draw.
std::atomic<std::uint64_t> fork_generation{1};

// Trivial to construct and destroy, so that a thread's buffer registers nothing to run at its
// exit: a library that draws from a host's thread can still be unloaded.
struct DrawBuffer {
  std::array<std::uint8_t, kDrawBufferBytes> bytes;
  std::size_t next;  // the first byte not yet handed out
  std::uint64_t generation;  // the fork generation it was filled in; 0: never filled
};

thread_local constinit DrawBuffer draw_buffer{};

}  // namespace

void discard_random_draws_after_fork() noexcept { fork_generation.fetch_add(1, std::memory_order_relaxed); }

Result<void, RandomError> draw_random(std::span<std::uint8_t> out) {
  if (out.size() > kRandomDrawLimit) return fill_random(out);
  DrawBuffer& buffer = draw_buffer;
  const std::uint64_t generation = fork_generation.load(std::memory_order_relaxed);
  if (buffer.generation != generation) {
    OPENSSL_cleanse(buffer.bytes.data(), buffer.bytes.size());
    buffer.next = kDrawBufferBytes;
    buffer.generation = generation;
  }
  if (kDrawBufferBytes - buffer.next < out.size()) {
    if (auto filled = fill_random(buffer.bytes); !filled) {
      buffer.next = kDrawBufferBytes;
      return filled;
    }
    buffer.next = 0;
  }
  std::memcpy(out.data(), buffer.bytes.data() + buffer.next, out.size());
  std::memset(buffer.bytes.data() + buffer.next, 0, out.size());
  buffer.next += out.size();
  return {};
}

}  // namespace brindlex::base
