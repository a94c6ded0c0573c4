#pragma once
// Lower-case hexadecimal.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "brindlex/base/error.hpp"

namespace brindlex::base {

// Two digits per byte, the high half first, "0"-"9" and "a"-"f", no separators.
[[nodiscard]] std::string bytes_to_lower_hex(std::span<const std::uint8_t> bytes);
// The name most callers know it by.
inline std::string hex_encode(std::span<const std::uint8_t> bytes) { return bytes_to_lower_hex(bytes); }

// A number's digits without leading zeros ("0" for zero), as messages show flag bits.
std::string hex_number(std::uint64_t value);

enum class HexCase : std::uint8_t { lower_only, either };

// True when the text is exactly `digits` hexadecimal digits (identities, tokens, digests).
[[nodiscard]] bool is_hex_text(std::string_view text, std::size_t digits, HexCase accepted = HexCase::lower_only);

struct HexDecodeError {
  enum class Kind : std::uint8_t { odd_length, invalid_digit };
  Kind kind;
  std::size_t offset = 0;  // of the bad digit
  [[nodiscard]] std::string text() const;
};

Result<std::vector<std::uint8_t>, HexDecodeError> hex_decode(std::string_view text,
                                                             HexCase accepted = HexCase::lower_only);

}  // namespace brindlex::base
