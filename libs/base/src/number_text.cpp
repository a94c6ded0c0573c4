/*
 * Turns floating-point and integer values into text through std::to_chars, so the current locale
 * never changes the result. The floating-point functions first send NaN and the infinities to a
 * shared helper that fixes their spelling; finite values are then written into a buffer sized for
 * their longest form.
 */
#include "brindlex/base/number_text.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>

namespace brindlex::base {
namespace {

template <class T, class... Format>
std::string to_chars_text(T value, Format... format) {
  // Fixed notation of a double can need over 300 digits.
  std::array<char, 400> buffer{};
  const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value, format...);
  return std::string(buffer.data(), result.ptr);
}

std::string non_finite_text(double value) {
  if (std::isnan(value)) return "NaN";
  // NaN has already returned, so this sees infinities only and the comparison tells their sign.
  return value < 0 ? "-inf" : "inf";
}

}  // namespace

std::string shortest_text(double value) {
  if (!std::isfinite(value)) return non_finite_text(value);
  return to_chars_text(value);
}

std::string shortest_text(float value) {
  if (!std::isfinite(value)) return non_finite_text(value);
  // The value stays a float here: 0.1f gives "0.1", where widening it to double first would give
  // "0.10000000149011612".
  return to_chars_text(value);
}

std::string plain_decimal_text(double value) {
  if (!std::isfinite(value)) return non_finite_text(value);
  // No exponent is ever used: 1e21 comes out as a 1 and 21 zeros.
  return to_chars_text(value, std::chars_format::fixed);
}

std::string fixed_text(double value, int digits) {
  if (!std::isfinite(value)) return non_finite_text(value);
  // Sign, up to 309 integer digits, the point and the digits asked for.
  std::string text(312 + static_cast<std::size_t>(std::max(digits, 0)), '\0');
  const auto result = std::to_chars(text.data(), text.data() + text.size(), value, std::chars_format::fixed, digits);
  // result.ptr is one past the last character written: 1.5 with two digits fills 4 of the 314
  // bytes, and the rest is cut off.
  text.resize(static_cast<std::size_t>(result.ptr - text.data()));
  return text;
}

std::string integer_text(std::int64_t value) { return to_chars_text(value); }
std::string integer_text(std::uint64_t value) { return to_chars_text(value); }

}  // namespace brindlex::base
