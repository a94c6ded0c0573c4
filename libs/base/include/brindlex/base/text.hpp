#pragma once
// Text rules shared by the whole system. Texts are UTF-8; lengths are in bytes.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace brindlex::base {

// Unicode White_Space property.
bool is_white_space(char32_t code_point);
// A code point below U+0020 or from U+007F to U+009F.
bool is_control(char32_t code_point);

// Empty after trimming White_Space from both ends (invalid UTF-8 is not blank).
bool is_blank(std::string_view text);
// The text without leading and trailing White_Space.
std::string_view trim_white_space(std::string_view text);
bool contains_nul(std::string_view text);
// True when any code point of valid UTF-8 text is a control character; invalid bytes are not.
bool contains_control(std::string_view text);

bool is_valid_utf8(std::string_view text);
// Byte offset of the first invalid sequence, or nothing when the text is valid.
std::optional<std::size_t> first_invalid_utf8(std::string_view text);

// Decodes the code point at `offset`; returns it and its length, or nothing at an invalid sequence.
struct DecodedCodePoint {
  char32_t code_point;
  std::size_t length;
};
std::optional<DecodedCodePoint> decode_utf8_at(std::string_view text, std::size_t offset);
// True when `text` is the start of one valid character that lacks its last bytes, so more text may
// still complete it (a character cut at a buffer or message boundary).
bool is_cut_utf8_character(std::string_view text);
// Appends the UTF-8 form of a code point; one that is not a Unicode scalar value (a surrogate, or
// beyond U+10FFFF) is written as U+FFFD.
void append_utf8(std::string& out, char32_t code_point);

// The first `count` characters (code points) of a text, never cut inside one; a byte that begins
// no valid character counts as one character.
std::string_view first_characters(std::string_view text, std::size_t count);
// The longest prefix of at most `max_bytes` bytes that does not end inside a character.
std::string_view truncate_utf8(std::string_view text, std::size_t max_bytes);
// Valid UTF-8 with every invalid sequence replaced by U+FFFD.
std::string replace_invalid_utf8(std::string_view text);
// A text in double quotes as a message shows a value: quotes and backslashes escaped, line breaks
// and tabs written as \n, \r and \t, every other byte as it is.
std::string quoted_text(std::string_view text);

}  // namespace brindlex::base
