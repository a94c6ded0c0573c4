#pragma once
// Failures are values: a fallible function returns Result<T, E>, where E is a small error type of
// its library with one text() that renders the exact text callers log or forward.

#include <concepts>
#include <expected>
#include <string>

namespace brindlex::base {

template <class T, class E>
using Result = std::expected<T, E>;

template <class E>
concept ErrorValue = requires(const E& error) {
  { error.text() } -> std::convertible_to<std::string>;
};

// A failed operating-system call: the operation that failed and its errno.
struct SystemError {
  std::string operation;
  int code = 0;

  [[nodiscard]] std::string text() const;  // "<operation>: <strerror(code)>"
};

}  // namespace brindlex::base
