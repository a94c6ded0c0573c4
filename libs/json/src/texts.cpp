// Lists and counts as the decode error texts spell them.

#include <string>

#include "brindlex/json/detail/codecs.hpp"

namespace brindlex::json::detail {

// One name gives `a`, two give `a` or `b`, and three give one of `a`, `b`, `c`. An empty list
// gives an empty string, so both callers below test for that first and use their own wording.
std::string name_list(std::span<const std::string_view> names) {
  std::string out;
  if (names.size() >= 3) out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += names.size() == 2 ? " or " : ", ";
    out += '`';
    out += names[i];
    out += '`';
  }
  return out;
}

// With echo off the key is left out of the text, and only the expected names are listed.
std::string unknown_field_text(std::string_view key, std::span<const std::string_view> keys, bool echo) {
  std::string out = echo ? "unknown field `" + std::string(key) + "`, " : std::string("unknown field, ");
  return keys.empty() ? out + "there are no fields" : out + "expected " + name_list(keys);
}

std::string unknown_variant_text(std::string_view text, std::span<const std::string_view> names, bool echo) {
  std::string out = echo ? "unknown variant `" + std::string(text) + "`, " : std::string("unknown variant, ");
  return names.empty() ? out + "there are no variants" : out + "expected " + name_list(names);
}

std::string elements_text(std::size_t count) {
  return std::to_string(count) + (count == 1 ? " element" : " elements");
}

// Digits come out lowest first and are inserted at the front. The loop tests at its end so that a
// magnitude of 0 still gives "0".
std::string wide_integer_text(bool negative, UInt128 magnitude) {
  std::string digits;
  do {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(magnitude % 10)));
    magnitude /= 10;
  } while (magnitude != 0);
  return negative ? "-" + digits : digits;
}

}  // namespace brindlex::json::detail
