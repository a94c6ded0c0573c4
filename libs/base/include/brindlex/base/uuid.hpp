#pragma once
// A 16-byte UUID in the byte order of its text form, ordered by its bytes.

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "brindlex/base/error.hpp"
#include "brindlex/base/random.hpp"

namespace brindlex::base {

// The text forms a caller accepts; combine with |.
enum class UuidForms : std::uint8_t {
  hyphenated = 1 << 0,  // 8-4-4-4-12, 36 characters
  simple = 1 << 1,      // 32 hexadecimal digits
  braced = 1 << 2,      // "{" hyphenated "}", 38 characters
  urn = 1 << 3,         // "urn:uuid:" hyphenated, 45 characters
  lower_case_only = 1 << 4,  // refuse upper-case digits
  all = hyphenated | simple | braced | urn,
  // Exactly the canonical text: lower-case hyphenated.
  canonical = hyphenated | lower_case_only,
};

constexpr UuidForms operator|(UuidForms left, UuidForms right) {
  return static_cast<UuidForms>(static_cast<std::uint8_t>(left) | static_cast<std::uint8_t>(right));
}
constexpr bool has_form(UuidForms set, UuidForms form) {
  return (static_cast<std::uint8_t>(set) & static_cast<std::uint8_t>(form)) != 0;
}

struct UuidParseError {
  [[nodiscard]] std::string text() const { return "invalid UUID text"; }
};

class Uuid {
 public:
  using Bytes = std::array<std::uint8_t, 16>;

  constexpr Uuid() = default;  // the nil UUID
  constexpr explicit Uuid(const Bytes& bytes) : bytes_(bytes) {}

  // Exactly 16 bytes, else nothing.
  static std::optional<Uuid> from_bytes(std::span<const std::uint8_t> bytes);
  static Result<Uuid, UuidParseError> parse(std::string_view text, UuidForms forms);

  // Random version 4 from a cryptographically secure generator (drawn through draw_random).
  static Result<Uuid, RandomError> random_v4();
  // Name-based version 5 (SHA-1 over namespace bytes then name bytes).
  static Uuid v5(const Uuid& name_space, std::span<const std::uint8_t> name);
  static Uuid v5(const Uuid& name_space, std::string_view name);

  [[nodiscard]] const Bytes& bytes() const { return bytes_; }
  [[nodiscard]] bool is_nil() const;
  [[nodiscard]] int version() const { return bytes_[6] >> 4; }
  // Lower-case hyphenated text, 36 characters.
  [[nodiscard]] std::string to_string() const;
  // The same characters without an allocation, for writers that copy them on.
  using Text = std::array<char, 36>;
  [[nodiscard]] Text text() const;

  friend constexpr auto operator<=>(const Uuid&, const Uuid&) = default;

 private:
  Bytes bytes_{};
};

}  // namespace brindlex::base

template <>
struct std::hash<brindlex::base::Uuid> {
  std::size_t operator()(const brindlex::base::Uuid& uuid) const noexcept;
};
