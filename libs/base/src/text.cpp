#include "brindlex/base/text.hpp"

#include <bit>
#include <cstdint>
#include <cstring>

namespace brindlex::base {

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f ||
         c == 0x3000;
}

bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7f && c <= 0x9f); }

std::optional<DecodedCodePoint> decode_utf8_at(std::string_view text, std::size_t offset) {
  if (offset >= text.size()) return std::nullopt;
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(offset);
  if (lead < 0x80) return DecodedCodePoint{lead, 1};
  std::size_t length = 0;
  char32_t code_point = 0;
  char32_t minimum = 0;
  if (lead >= 0xc2 && lead <= 0xdf) {
    length = 2, code_point = lead & 0x1f, minimum = 0x80;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3, code_point = lead & 0x0f, minimum = 0x800;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4, code_point = lead & 0x07, minimum = 0x10000;
  } else {
    return std::nullopt;
  }
  if (offset + length > text.size()) return std::nullopt;
  for (std::size_t i = 1; i < length; ++i) {
    const unsigned char continuation = byte(offset + i);
    if ((continuation & 0xc0) != 0x80) return std::nullopt;
    code_point = (code_point << 6) | (continuation & 0x3f);
  }
  if (code_point < minimum || code_point > 0x10ffff || (code_point >= 0xd800 && code_point <= 0xdfff)) {
    return std::nullopt;
  }
  return DecodedCodePoint{code_point, length};
}

bool is_cut_utf8_character(std::string_view text) {
  if (text.empty() || text.size() > 3) return false;
  // Only the second byte's range depends on the first byte, and each such range reaches the lowest
  // or the highest continuation byte: completing with one of the two finds every character that
  // `text` can begin.
  for (const char filler : {'\x80', '\xbf'}) {
    char completed[4] = {filler, filler, filler, filler};
    text.copy(completed, text.size());
    const auto decoded = decode_utf8_at(std::string_view(completed, 4), 0);
    if (decoded && decoded->length > text.size()) return true;
  }
  return false;
}

std::string_view first_characters(std::string_view text, std::size_t count) {
  std::size_t offset = 0;
  for (std::size_t taken = 0; taken < count && offset < text.size(); ++taken) {
    const auto decoded = decode_utf8_at(text, offset);
    offset += decoded ? decoded->length : 1;
  }
  return text.substr(0, offset);
}

namespace {

// Where the first byte of `text` at or after `offset` with its high bit set is, or text.size():
// sixteen bytes at a time while they are all ASCII, then the byte itself within the word.
std::size_t next_non_ascii(std::string_view text, std::size_t offset) {
  constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;
  while (offset + 16 <= text.size()) {
    std::uint64_t low = 0;
    std::uint64_t high = 0;
    std::memcpy(&low, text.data() + offset, 8);
    std::memcpy(&high, text.data() + offset + 8, 8);
    if (((low | high) & kHighBits) == 0) {
      offset += 16;
      continue;
    }
    // Little-endian words: the lowest set high bit is the earliest byte.
    if ((low & kHighBits) != 0) return offset + static_cast<std::size_t>(std::countr_zero(low & kHighBits) / 8);
    return offset + 8 + static_cast<std::size_t>(std::countr_zero(high & kHighBits) / 8);
  }
  while (offset < text.size() && static_cast<unsigned char>(text[offset]) < 0x80) ++offset;
  return offset;
}

}  // namespace

std::optional<std::size_t> first_invalid_utf8(std::string_view text) {
  static_assert(std::endian::native == std::endian::little, "next_non_ascii reads words as little-endian");
  std::size_t offset = next_non_ascii(text, 0);
  while (offset < text.size()) {
    const auto decoded = decode_utf8_at(text, offset);
    if (!decoded) return offset;
    offset += decoded->length;
    offset = next_non_ascii(text, offset);
  }
  return std::nullopt;
}

bool is_valid_utf8(std::string_view text) { return !first_invalid_utf8(text).has_value(); }

void append_utf8(std::string& out, char32_t c) {
  // Surrogates and values beyond U+10FFFF have no UTF-8 form.
  if ((c >= 0xd800 && c <= 0xdfff) || c > 0x10ffff) c = 0xfffd;
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xc0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xe0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
  } else {
    out.push_back(static_cast<char>(0xf0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
  }
}

std::string_view trim_white_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const auto decoded = decode_utf8_at(text, begin);
    if (!decoded || !is_white_space(decoded->code_point)) break;
    begin += decoded->length;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // Step back to the start of the last character.
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xc0) == 0x80 && end - start < 4) {
      --start;
    }
    const auto decoded = decode_utf8_at(text, start);
    if (!decoded || start + decoded->length != end || !is_white_space(decoded->code_point)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

bool is_blank(std::string_view text) { return trim_white_space(text).empty(); }

bool contains_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

bool contains_control(std::string_view text) {
  std::size_t offset = 0;
  while (offset < text.size()) {
    const auto decoded = decode_utf8_at(text, offset);
    if (!decoded) {
      ++offset;
      continue;
    }
    if (is_control(decoded->code_point)) return true;
    offset += decoded->length;
  }
  return false;
}

std::string_view truncate_utf8(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  // Only a valid character can straddle the cut: look back at most three bytes for its first
  // byte. Stray bytes count as characters of their own, as replace_invalid_utf8 treats them, so
  // a run of them is cut like any other text.
  for (std::size_t back = 1; back <= 3 && back <= max_bytes; ++back) {
    const std::size_t start = max_bytes - back;
    if ((static_cast<unsigned char>(text[start]) & 0xc0) == 0x80) continue;
    const auto decoded = decode_utf8_at(text, start);
    if (decoded && start + decoded->length > max_bytes) return text.substr(0, start);
    break;
  }
  return text.substr(0, max_bytes);
}

std::string replace_invalid_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t offset = 0;
  while (offset < text.size()) {
    const auto decoded = decode_utf8_at(text, offset);
    if (!decoded) {
      append_utf8(out, 0xfffd);
      ++offset;
      continue;
    }
    out.append(text.substr(offset, decoded->length));
    offset += decoded->length;
  }
  return out;
}

std::string quoted_text(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    switch (c) {
      case '"':
      case '\\':
        out += '\\';
        out += c;
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out += c;
    }
  }
  return out + "\"";
}

}  // namespace brindlex::base
