#pragma once
// Random bytes from a cryptographically secure generator.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "brindlex/base/error.hpp"

namespace brindlex::base {

struct RandomError {
  std::string detail;  // the generator's own words

  [[nodiscard]] std::string text() const;  // "random bytes: <detail>"
};

Result<void, RandomError> fill_random(std::span<std::uint8_t> out);

// The same bytes for small draws (an id's 16), taken from a buffer of this thread's own that
// fill_random refills a few KiB at a time, so that a draw costs a copy rather than a call into the
// generator. Bytes are handed out once and wiped from the buffer as they go. A larger `out` than
// kRandomDrawLimit is filled by fill_random directly.
inline constexpr std::size_t kRandomDrawLimit = 64;
Result<void, RandomError> draw_random(std::span<std::uint8_t> out);

// For the child of a fork(), before it draws: its buffer is a copy of its parent's, whose bytes the
// parent hands out too, so the child's next draw refills first. Async-signal-safe. The children
// libs/platform starts call it.
void discard_random_draws_after_fork() noexcept;

}  // namespace brindlex::base
