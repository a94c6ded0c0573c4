/*
 * Turns bytes and numbers into lower-case hexadecimal and reads such text back into bytes.
 * Checking and decoding both judge a character through digit_value, so they accept the same digits
 * for a given HexCase. Decoding stops at the first fault and returns no partial bytes.
 */
#include "brindlex/base/hex.hpp"

#include "brindlex/base/number_text.hpp"

namespace brindlex::base {

std::string bytes_to_lower_hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  // Written in place: a push_back per digit checks the capacity and ends the text anew each time.
  std::string text;
  text.resize_and_overwrite(bytes.size() * 2, [bytes](char* out, std::size_t size) {
    for (const std::uint8_t byte : bytes) {
      *out++ = kDigits[byte >> 4];
      *out++ = kDigits[byte & 0x0f];
    }
    // The size returned becomes the text's length, so the loop must have written every one of
    // those characters.
    return size;
  });
  return text;
}

std::string hex_number(std::uint64_t value) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string digits;
  // Digits come out lowest first, so each goes in front: 0x1f gives "f", then "1f". Testing after
  // the body lets zero yield "0".
  do {
    digits.insert(digits.begin(), kDigits[value & 0xFU]);
    value >>= 4;
  } while (value != 0);
  return digits;
}

std::string HexDecodeError::text() const {
  if (kind == Kind::odd_length) return "hexadecimal text has an odd length";
  return "invalid hexadecimal digit at offset " + integer_text(static_cast<std::uint64_t>(offset));
}

namespace {

// A digit's value, or -1.
int digit_value(char c, HexCase accepted) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (accepted == HexCase::either && c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

bool is_hex_text(std::string_view text, std::size_t digits, HexCase accepted) {
  if (text.size() != digits) return false;
  for (const char c : text) {
    if (digit_value(c, accepted) < 0) return false;
  }
  return true;
}

Result<std::vector<std::uint8_t>, HexDecodeError> hex_decode(std::string_view text, HexCase accepted) {
  // Checked before any digit, so that text[i + 1] below stays in range.
  if (text.size() % 2 != 0) return std::unexpected(HexDecodeError{HexDecodeError::Kind::odd_length});
  const auto value = [accepted](char c) { return digit_value(c, accepted); };
  std::vector<std::uint8_t> bytes;
  bytes.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int high = value(text[i]);
    if (high < 0) return std::unexpected(HexDecodeError{HexDecodeError::Kind::invalid_digit, i});
    const int low = value(text[i + 1]);
    if (low < 0) return std::unexpected(HexDecodeError{HexDecodeError::Kind::invalid_digit, i + 1});
    // Both halves are 0 to 15 here: "a7" gives 10 << 4 | 7, which is 167.
    bytes.push_back(static_cast<std::uint8_t>(high << 4 | low));
  }
  return bytes;
}

}  // namespace brindlex::base
