#pragma once
// Failures are values: a fallible function returns Result<T, E>, where E is a small error type of
// its library with one text() that renders the exact text callers log or forward.

#include <concepts>
#include <expected>
#include <string>
#include <type_traits>
#include <utility>

namespace brindlex::base {

// std::expected that cannot be dropped unread: the build's warnings-as-errors refuse a call whose
// result is ignored, so a failure is never lost by accident. Discarding on purpose is spelled
// `(void)call();` and wants a comment saying why.
template <class T, class E>
class [[nodiscard]] Result : public std::expected<T, E> {
 public:
  using Expected = std::expected<T, E>;
  using Expected::Expected;
  using Expected::operator=;

  // User-provided, so that `return {}` builds the value in place: a defaulted constructor would make
  // value-initialisation zero the whole object first (the error type's bytes included).
  constexpr Result() requires std::is_default_constructible_v<Expected> : Expected() {}
  // From the standard type, for code that receives one from elsewhere.
  constexpr Result(const Expected& other) : Expected(other) {}
  constexpr Result(Expected&& other) : Expected(std::move(other)) {}
};

// Without this, the standard's value comparison would take a whole Result as the value. Both sides
// are deduced, so a plain value is never converted into a Result to get here.
template <class LeftValue, class LeftError, class RightValue, class RightError>
constexpr bool operator==(const Result<LeftValue, LeftError>& left, const Result<RightValue, RightError>& right) {
  return static_cast<const std::expected<LeftValue, LeftError>&>(left) ==
         static_cast<const std::expected<RightValue, RightError>&>(right);
}

template <class E>
concept ErrorValue = requires(const E& error) {
  { error.text() } -> std::convertible_to<std::string>;
};

// A failed operating-system call: the operation that failed and its errno.
struct SystemError {
  std::string operation;
  int code = 0;

  [[nodiscard]] std::string detail() const;  // the system's text for `code`
  [[nodiscard]] std::string text() const;    // "<operation>: <detail>"
};

}  // namespace brindlex::base
