#pragma once
// The one error of every JSON decode: what failed and, when it was found while reading text, where.

#include <cstddef>
#include <cstdint>
#include <string>

namespace brindlex::json {

struct DecodeError {
  enum class Kind : std::uint8_t {
    eof,                 // "EOF while parsing ..."
    syntax,              // punctuation and literals: "expected `:`", "invalid escape", ...
    trailing_characters, // "trailing characters"
    recursion_limit,     // "recursion limit exceeded"
    invalid_type,        // "invalid type: <unexpected>, expected <expected>"
    invalid_value,       // "invalid value: <unexpected>, expected <expected>"
    invalid_length,      // "invalid length <n>, expected <expected>"
    unknown_variant,     // "unknown variant `<text>`, expected <list>"
    unknown_field,       // "unknown field `<key>`, expected <list>"
    missing_field,       // "missing field `<key>`"
    duplicate_field,     // "duplicate field `<key>`"
    no_matching_variant, // "data did not match any variant of untagged enum <Enum>"
    uuid,                // "UUID parsing failed: <reason>"
    custom,              // a codec's own check
  };

  Kind kind = Kind::custom;
  std::string message;
  // 1-based line and the column of the byte where reading stopped; line 0 when the error was not
  // found while reading text (a decode from a value tree).
  std::size_t line = 0;
  std::size_t column = 0;

  [[nodiscard]] bool has_position() const { return line != 0; }
  // The message, then " at line <line> column <column>" when the error has a position.
  [[nodiscard]] std::string text() const;

  friend bool operator==(const DecodeError&, const DecodeError&) = default;
};

}  // namespace brindlex::json
