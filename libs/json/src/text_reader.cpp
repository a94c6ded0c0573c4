// The JSON grammar, read once from left to right, with the error texts and positions callers see.

#include <bit>
#include <charconv>
#include <cstring>
#include <cmath>
#include <limits>
#include <system_error>

#include "brindlex/base/text.hpp"
#include "brindlex/json/detail/codecs.hpp"
#include "brindlex/json/detail/source.hpp"
#include "plain_run.hpp"

namespace brindlex::json::detail {
namespace {

using Kind = DecodeError::Kind;

// Reads JSON by moving one position forward over the input; a step that fails stores an error and
// returns false. A caller peeks at the kind of the next token and calls the matching read, or
// opens a container and alternates next_element or next_key with reading a value until has comes
// back false; finish then checks that nothing follows. skip_value first tries a quick pass that
// reports no errors, and falls back to the exact reading. ReplayReader applies the same grammar to
// a part of the text from a given start, and can leave out one member or the first element.
constexpr bool is_whitespace(char byte) { return byte == ' ' || byte == '\t' || byte == '\n' || byte == '\r'; }
constexpr bool is_digit(char byte) { return byte >= '0' && byte <= '9'; }

// Gives -1 for a byte that is no hexadecimal digit, so callers test for a negative result before
// using it.
int hex_digit(char byte) {
  if (byte >= '0' && byte <= '9') return byte - '0';
  if (byte >= 'a' && byte <= 'f') return byte - 'a' + 10;
  if (byte >= 'A' && byte <= 'F') return byte - 'A' + 10;
  return -1;
}

// A decimal text whose double is out of range: true when it is too small rather than too large.
bool underflows(std::string_view text) {
  // Runs after a conversion reported a result out of range, so a rough size is enough. The
  // magnitude m places the value between 10^(m-1) and 10^m: 123 gives 3 and 0.001 gives -2.
  std::size_t i = text.empty() || text[0] != '-' ? 0 : 1;
  long magnitude = 0;  // decimal exponent of the first non-zero digit, roughly
  bool seen_non_zero = false;
  long integer_digits = 0;
  for (; i < text.size() && is_digit(text[i]); ++i) {
    if (text[i] != '0') seen_non_zero = true;
    if (seen_non_zero) ++integer_digits;
  }
  magnitude = integer_digits;
  if (i < text.size() && text[i] == '.') {
    for (++i; i < text.size() && is_digit(text[i]); ++i) {
      // Once a non-zero digit was seen, further fraction digits do not move the leading one.
      if (seen_non_zero) continue;
      if (text[i] != '0') {
        seen_non_zero = true;
      } else {
        --magnitude;
      }
    }
  }
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    long exponent = 0;
    // std::from_chars takes a minus sign but no plus sign, so a plus is stepped over first.
    const char* digits = text.data() + i + 1 + (text[i + 1] == '+' ? 1 : 0);
    if (std::from_chars(digits, text.data() + text.size(), exponent).ec == std::errc::result_out_of_range) {
      // An exponent beyond a long is beyond any double: tiny when negative, huge when positive.
      return *digits == '-';
    }
    // Both tests come before the addition because overflow of a signed long is undefined.
    if (exponent > 0 && magnitude > std::numeric_limits<long>::max() - exponent) return false;
    if (exponent < 0 && magnitude < std::numeric_limits<long>::min() - exponent) return true;
    magnitude += exponent;
  }
  // 1e-400 arrives here with 1 - 400 = -399 and counts as too small; 1e400 arrives with 401 and
  // counts as too large.
  return magnitude <= 0;
}

// A decimal without exponent whose digits fit 2^53 and whose fraction has at most 22 digits: both
// the digits and the power of ten are exact doubles, so one division rounds correctly, to the same
// double as a full conversion. False for any other text.
bool short_decimal(std::string_view text, double& value) {
  static constexpr double kPowers[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                       1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
  // The text must not be empty and must already have passed scan_number; this loop checks no
  // grammar beyond telling digits from an exponent.
  std::size_t i = text[0] == '-' ? 1 : 0;
  std::uint64_t digits = 0;
  std::size_t count = 0;
  std::size_t fraction = 0;
  bool in_fraction = false;
  for (; i < text.size(); ++i) {
    const char byte = text[i];
    if (byte == '.') {
      in_fraction = true;
      continue;
    }
    if (!is_digit(byte)) return false;  // an exponent
    digits = digits * 10 + static_cast<std::uint64_t>(byte - '0');
    // Fifteen digits stay below 10^15 and so below 2^53, which keeps the integer exact as a
    // double. Leading zeros count too, so some short values still take the full conversion.
    if (++count > 15) return false;
    if (in_fraction) ++fraction;
  }
  if (fraction > 22) return false;
  // For 12.75 the digits are 1275 and the fraction has two of them, so the value is 1275 / 100.
  value = static_cast<double>(digits) / kPowers[fraction];
  // The sign is applied last, which also makes -0.0 from the text "-0.0"; an integer zero could
  // not have carried it.
  if (text[0] == '-') value = -value;
  return true;
}

// The run of bytes from `at` that a string holds as they are: no quotation mark, no backslash, and
// when `checked`, no control character and nothing beyond ASCII.
template <bool checked>
[[gnu::always_inline]] inline std::size_t plain_run(std::string_view input, std::size_t at) {
  // One flag sets both kinds of extra stop. Unchecked, the run ends just at a quotation mark, a
  // backslash or the end of the input.
  return scan_plain_run<checked, checked>(input, at);
}

// The length of the UTF-8 character at `at` (a lead byte of 0x80 or above), or 0 when it is not one.
std::size_t utf8_length_at(std::string_view input, std::size_t at) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(input.data()) + at;
  const std::size_t left = input.size() - at;
  const unsigned lead = bytes[0];
  // Lead bytes 0xc0 and 0xc1 are left out because they could encode only ASCII in two bytes, which
  // UTF-8 forbids. The length is tested before the following bytes are read.
  if (lead >= 0xc2 && lead <= 0xdf && left >= 2 && (bytes[1] & 0xc0) == 0x80) return 2;
  if (lead >= 0xe0 && lead <= 0xef && left >= 3 && (bytes[1] & 0xc0) == 0x80 && (bytes[2] & 0xc0) == 0x80) {
    const unsigned code_point = ((lead & 0x0fU) << 12) | ((bytes[1] & 0x3fU) << 6) | (bytes[2] & 0x3fU);
    // Below 0x800 the three-byte form is overlong, and 0xd800 to 0xdfff are surrogates, which
    // UTF-8 may not hold. The bytes e2 82 ac give 0x20ac and are accepted.
    return code_point >= 0x800 && (code_point < 0xd800 || code_point > 0xdfff) ? 3 : 0;
  }
  // Four-byte characters and whatever failed the tests above are decided by the general decoder.
  const auto decoded = base::decode_utf8_at(input, at);
  return decoded ? decoded->length : 0;
}

}  // namespace

TextReader::TextReader(std::string_view input, const Rules& rules) : SourceBase(rules), input_(input) {}

bool TextReader::fail_at(std::size_t index, Kind kind, std::string message) {
  // Without positions the line stays 0, which has_position() reads as no position.
  if (!positions_) {
    error_ = DecodeError{kind, std::move(message), 0, 0};
    return false;
  }
  std::size_t start_of_line = 0;
  std::size_t line = 1;
  for (std::size_t i = 0; i < index; ++i) {
    if (input_[i] == '\n') {
      ++line;
      start_of_line = i + 1;
    }
  }
  error_ = DecodeError{kind, std::move(message), line, index - start_of_line};
  return false;
}

bool TextReader::fail_here(Kind kind, std::string message) { return fail_at(position_, kind, std::move(message)); }

// For a byte that was looked at but not consumed: adding one makes the column point at it. In "[1
// 2]" the 2 stands at position 3 and is reported as column 4. At the end of the input the index is
// held to its size.
bool TextReader::fail_peek(Kind kind, std::string message) {
  return fail_at(std::min(input_.size(), position_ + 1), kind, std::move(message));
}

bool TextReader::fail(Kind kind, std::string message) { return fail_here(kind, std::move(message)); }

bool TextReader::fail(DecodeError error) {
  // An error that already knows its place keeps it; any other gets the current position.
  if (error.has_position()) {
    error_ = std::move(error);
    return false;
  }
  return fail_here(error.kind, std::move(error.message));
}

// Inlined into every reading step: compact text has no whitespace to skip.
[[gnu::always_inline]] inline bool TextReader::skip_whitespace_and_peek(char& byte) {
  while (position_ < input_.size() && is_whitespace(input_[position_])) ++position_;
  // False means the end of the input, and then byte is left unchanged.
  if (position_ == input_.size()) return false;
  byte = input_[position_];
  return true;
}

// Skips whitespace but leaves the token itself unread. The read functions for null, booleans,
// numbers and strings, and the opening of containers, rely on standing at the token's first byte,
// so a peek comes before them.
bool TextReader::peek(Token& token) {
  char byte = 0;
  if (!skip_whitespace_and_peek(byte)) return fail_peek(Kind::eof, "EOF while parsing a value");
  switch (byte) {
    case 'n': token = Token::null; return true;
    case 't':
    case 'f': token = Token::boolean; return true;
    case '"': token = Token::string; return true;
    case '[': token = Token::array; return true;
    case '{': token = Token::object; return true;
    default:
      // The first byte alone decides the kind; a text such as "-x" passes here and is refused by
      // scan_number.
      if (byte == '-' || is_digit(byte)) {
        token = Token::number;
        return true;
      }
      return fail_peek(Kind::syntax, "expected value");
  }
}

// The mismatching byte is consumed before the error, so the column names it. What follows the
// literal is not looked at: in "nullx" the x is left for the next step to refuse.
bool TextReader::expect_literal(std::string_view rest) {
  for (const char expected : rest) {
    if (position_ == input_.size()) return fail_here(Kind::eof, "EOF while parsing a value");
    if (input_[position_++] != expected) return fail_here(Kind::syntax, "expected ident");
  }
  return true;
}

bool TextReader::read_null() {
  // Steps over the n that peek has already recognised.
  ++position_;
  return expect_literal("ull");
}

bool TextReader::read_bool(bool& value) {
  // Peek has admitted t or f here, so one comparison settles the value and which letters must
  // follow.
  value = input_[position_++] == 't';
  return expect_literal(value ? "rue" : "alse");
}

// Checks the grammar and finds the end without moving position_. The caller converts the text and
// moves on itself, which lets read_wide_number hand the same number to read_number afterwards.
bool TextReader::scan_number(std::size_t& end, bool& is_integer) {
  std::size_t i = position_;
  const std::size_t size = input_.size();
  if (input_[i] == '-') ++i;
  // A minus sign with nothing after it is a syntax error, while an input that ends after a point
  // or exponent mark is reported as an end of file.
  if (i == size) return fail_at(size, Kind::syntax, "invalid number");
  if (input_[i] == '0') {
    ++i;
    // JSON allows no leading zero: "012" fails at its second byte, column 2.
    if (i < size && is_digit(input_[i])) return fail_at(i + 1, Kind::syntax, "invalid number");
  } else if (is_digit(input_[i])) {
    while (i < size && is_digit(input_[i])) ++i;
  } else {
    return fail_at(i + 1, Kind::syntax, "invalid number");
  }
  is_integer = true;
  if (i < size && input_[i] == '.') {
    // A fraction or exponent makes the number floating even when its value is whole, so 1.0 and
    // 1e3 are not integers.
    is_integer = false;
    ++i;
    if (i == size) return fail_at(size, Kind::eof, "EOF while parsing a value");
    if (!is_digit(input_[i])) return fail_at(i + 1, Kind::syntax, "invalid number");
    while (i < size && is_digit(input_[i])) ++i;
  }
  if (i < size && (input_[i] == 'e' || input_[i] == 'E')) {
    is_integer = false;
    ++i;
    if (i < size && (input_[i] == '+' || input_[i] == '-')) ++i;
    if (i == size) return fail_at(size, Kind::eof, "EOF while parsing a value");
    if (!is_digit(input_[i])) return fail_at(i + 1, Kind::syntax, "invalid number");
    while (i < size && is_digit(input_[i])) ++i;
  }
  end = i;
  return true;
}

bool TextReader::read_number(Number& number) {
  std::size_t end = 0;
  bool is_integer = false;
  if (!scan_number(end, is_integer)) return false;
  const std::string_view text = input_.substr(position_, end - position_);
  if (is_integer) {
    const bool negative = text[0] == '-';
    std::uint64_t magnitude = 0;
    bool overflow = false;
    for (std::size_t i = negative ? 1 : 0; i < text.size(); ++i) {
      const auto digit = static_cast<std::uint64_t>(text[i] - '0');
      // Asks whether the next step would pass 2^64 - 1 without computing it. After
      // 1844674407370955161 the digit 5 still fits and gives the maximum; the digit 6 does not.
      if (magnitude > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
        overflow = true;
        break;
      }
      magnitude = magnitude * 10 + digit;
    }
    if (!overflow) {
      position_ = end;
      if (!negative) {
        number.kind = Number::Kind::unsigned_integer;
        number.unsigned_value = magnitude;
        return true;
      }
      // The magnitude 2^63 is allowed because -2^63 is the lowest signed value. A larger negative
      // integer falls through and is read as a double.
      if (magnitude != 0 && magnitude <= (std::uint64_t{1} << 63)) {
        number.kind = Number::Kind::signed_integer;
        // The subtraction is done unsigned, where wrapping is defined; negating a signed 2^63
        // would overflow.
        number.signed_value = static_cast<std::int64_t>(std::uint64_t{0} - magnitude);
        return true;
      }
      // No integer can hold the sign of "-0", so it becomes a floating value.
      if (magnitude == 0) {
        number.kind = Number::Kind::floating;
        number.floating_value = -0.0;
        return true;
      }
    }
  }
  // Integers beyond 64 bits are read as doubles too.
  double value = 0.0;
  // Oversized integers also pass this way but are turned down at their sixteenth digit, leaving
  // them to the full conversion.
  if (short_decimal(text, value)) {
    position_ = end;
    number.kind = Number::Kind::floating;
    number.floating_value = value;
    return true;
  }
  const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
  if (result.ec == std::errc::result_out_of_range) {
    // Too large is an error, reported at the number's last byte, while too small rounds to a zero
    // that keeps the sign: 1e400 is refused and -1e-400 gives -0.0.
    if (!underflows(text)) return fail_at(end, Kind::syntax, "number out of range");
    value = text[0] == '-' ? -0.0 : 0.0;
  }
  position_ = end;
  number.kind = Number::Kind::floating;
  number.floating_value = value;
  return true;
}

// Keeps an integer as a sign and a 128-bit magnitude, without checking whether both fit a signed
// type; the magnitude may reach 2^128 - 1 for either sign. Here "-0" is a wide number with
// magnitude 0 and the negative mark set.
bool TextReader::read_wide_number(WideNumber& number) {
  std::size_t end = 0;
  bool is_integer = false;
  const std::size_t start = position_;
  if (!scan_number(end, is_integer)) return false;
  number.wide = false;
  if (is_integer) {
    const std::string_view text = input_.substr(start, end - start);
    number.negative = text[0] == '-';
    UInt128 magnitude = 0;
    bool overflow = false;
    const UInt128 max = ~UInt128{0};
    for (std::size_t i = number.negative ? 1 : 0; i < text.size(); ++i) {
      const auto digit = static_cast<UInt128>(text[i] - '0');
      // The same test before multiplying as in read_number, against the 128-bit maximum.
      if (magnitude > (max - digit) / 10) {
        overflow = true;
        break;
      }
      magnitude = magnitude * 10 + digit;
    }
    if (!overflow) {
      number.wide = true;
      number.magnitude = magnitude;
      position_ = end;
      return true;
    }
  }
  // Fractions, exponents and still larger integers are scanned again from position_, which has not
  // moved. The wide flag is false by now, so the result is to be taken from the inner number.
  return read_number(number.number);
}

bool TextReader::parse_hex4(std::uint16_t& value) {
  // With fewer than four bytes left the error is an end of file at the end of the input, whatever
  // those bytes are.
  if (position_ + 4 > input_.size()) {
    position_ = input_.size();
    return fail_here(Kind::eof, "EOF while parsing a string");
  }
  value = 0;
  for (int i = 0; i < 4; ++i) {
    // The digit is consumed before it is tested, so the column of an invalid one points at it.
    const int digit = hex_digit(input_[position_++]);
    if (digit < 0) return fail_here(Kind::syntax, "invalid escape");
    value = static_cast<std::uint16_t>(value * 16 + digit);
  }
  return true;
}

// Starts just after the backslash and appends the decoded character to out as UTF-8. On failure
// out may already hold the earlier parts of the string.
bool TextReader::parse_escape(std::string& out) {
  if (position_ == input_.size()) return fail_here(Kind::eof, "EOF while parsing a string");
  const char kind = input_[position_++];
  switch (kind) {
    case '"': out.push_back('"'); return true;
    case '\\': out.push_back('\\'); return true;
    case '/': out.push_back('/'); return true;
    case 'b': out.push_back('\b'); return true;
    case 'f': out.push_back('\f'); return true;
    case 'n': out.push_back('\n'); return true;
    case 'r': out.push_back('\r'); return true;
    case 't': out.push_back('\t'); return true;
    case 'u': break;
    default: return fail_here(Kind::syntax, "invalid escape");
  }
  std::uint16_t first = 0;
  if (!parse_hex4(first)) return false;
  // A low surrogate has a meaning only as the second half of a pair.
  if (first >= 0xdc00 && first <= 0xdfff) return fail_here(Kind::syntax, "lone leading surrogate in hex escape");
  if (first < 0xd800 || first > 0xdbff) {
    base::append_utf8(out, first);
    return true;
  }
  for (const char expected : {'\\', 'u'}) {
    if (position_ == input_.size()) return fail_here(Kind::eof, "EOF while parsing a string");
    if (input_[position_++] != expected) return fail_here(Kind::syntax, "unexpected end of hex escape");
  }
  std::uint16_t second = 0;
  if (!parse_hex4(second)) return false;
  if (second < 0xdc00 || second > 0xdfff) return fail_here(Kind::syntax, "lone leading surrogate in hex escape");
  base::append_utf8(out, 0x10000 + ((static_cast<char32_t>(first - 0xd800) << 10) | (second - 0xdc00u)));
  return true;
}

// A string without escapes comes back as a view of the input, at no copy. One with escapes is a
// view of scratch, which the next escaped string read into the same scratch overwrites, so a
// caller that needs it longer must copy it first.
bool TextReader::parse_string_raw(std::string_view& text, std::string& scratch) {
  ++position_;  // the opening quotation mark
  const std::size_t size = input_.size();
  std::size_t segment = position_;
  bool escaped = false;
  while (true) {
    // A text read before is known to be valid: only its quotation marks and escapes matter.
    position_ += positions_ ? plain_run<true>(input_, position_) : plain_run<false>(input_, position_);
    if (position_ == size) return fail_here(Kind::eof, "EOF while parsing a string");
    const auto byte = static_cast<unsigned char>(input_[position_]);
    if (byte == '"') {
      if (escaped) {
        scratch.append(input_.data() + segment, position_ - segment);
        text = scratch;
      } else {
        text = input_.substr(segment, position_ - segment);
      }
      ++position_;
      return true;
    }
    if (byte == '\\') {
      if (!escaped) {
        // Cleared at the first escape, because scratch may still hold an earlier string.
        scratch.clear();
        escaped = true;
      }
      // The plain bytes before the escape are copied, then the decoded character is added and a
      // new segment starts behind it. For a\tb that means "a", the tab, then "b" at the closing
      // mark.
      scratch.append(input_.data() + segment, position_ - segment);
      ++position_;
      if (!parse_escape(scratch)) return false;
      segment = position_;
      continue;
    }
    // The tests from here on can be reached only in the checked scan; the unchecked one does not
    // stop at such bytes.
    if (byte < 0x20) {
      ++position_;
      return fail_here(Kind::syntax, "control character (\\u0000-\\u001F) found while parsing a string");
    }
    // Quotation mark, backslash and control characters are ruled out, so this byte is 0x80 or
    // above, as utf8_length_at requires. The scan resumes behind the character.
    const std::size_t length = utf8_length_at(input_, position_);
    if (length == 0) {
      ++position_;
      return fail_here(Kind::syntax, "invalid unicode code point");
    }
    position_ += length;
  }
}

// Shares scratch_ with next_key: reading a string value can overwrite a key that had escapes.
bool TextReader::read_string(std::string_view& text) { return parse_string_raw(text, scratch_); }

bool TextReader::open_container() {
  // Tested before the bracket is consumed, so the error points at the bracket. With a limit of
  // 127, the 128th container open at once is refused.
  if (depth_ >= rules_.max_depth) return fail_peek(Kind::recursion_limit, "recursion limit exceeded");
  ++depth_;
  // One flag serves all levels: opening sets it for the new container, and closing clears it
  // because the outer container then holds at least the value just ended.
  first_ = true;
  ++position_;
  return true;
}

bool TextReader::begin_array() { return open_container(); }
bool TextReader::begin_object() { return open_container(); }

void TextReader::close_container() {
  ++position_;
  --depth_;
  first_ = false;
}

// Takes the byte already peeked and, after a comma, replaces it with the first byte of what
// follows. Before the first entry there is no comma to take and byte stays as it was.
[[gnu::always_inline]] inline bool TextReader::skip_separator(char close, char& byte) {
  if (first_) {
    first_ = false;
    return true;
  }
  if (byte != ',') return fail_peek(Kind::syntax, close == ']' ? "expected `,` or `]`" : "expected `,` or `}`");
  ++position_;
  if (!skip_whitespace_and_peek(byte)) return fail_peek(Kind::eof, "EOF while parsing a value");
  // The closing bracket is refused here, right after a comma; next_element and next_key accept it
  // earlier, before a separator is looked for.
  if (byte == close) return fail_peek(Kind::syntax, "trailing comma");
  return true;
}

// With has true the reader stands at the element's first byte and the caller must read or skip the
// whole element before calling again. With has false the closing bracket has been consumed.
bool TextReader::next_element(bool& has) {
  char byte = 0;
  if (!skip_whitespace_and_peek(byte)) return fail_peek(Kind::eof, "EOF while parsing a list");
  if (byte == ']') {
    close_container();
    has = false;
    return true;
  }
  if (!skip_separator(']', byte)) return false;
  has = true;
  return true;
}

// For a decoder that has taken as many elements as it wants: only the closing bracket may follow.
// After two elements of "[1,2,3]" the error is "trailing characters" at column 6, the 3.
bool TextReader::finish_sequence(std::size_t /*consumed*/) {
  char byte = 0;
  if (!skip_whitespace_and_peek(byte)) return fail_peek(Kind::eof, "EOF while parsing a list");
  if (byte == ']') {
    close_container();
    return true;
  }
  if (byte == ',') {
    ++position_;
    // Stepping over the comma first tells "[1,]", a trailing comma, from an array that goes on.
    if (skip_whitespace_and_peek(byte) && byte == ']') return fail_peek(Kind::syntax, "trailing comma");
  }
  return fail_peek(Kind::trailing_characters, "trailing characters");
}

// Consumes the key and its colon, leaving the reader before the value. A key with escapes lives in
// scratch_, so it must be compared or copied before the value is read.
bool TextReader::next_key(std::string_view& key, bool& has) {
  char byte = 0;
  if (!skip_whitespace_and_peek(byte)) return fail_peek(Kind::eof, "EOF while parsing an object");
  if (byte == '}') {
    close_container();
    has = false;
    return true;
  }
  if (!skip_separator('}', byte)) return false;
  if (byte != '"') return fail_peek(Kind::syntax, "key must be a string");
  if (!parse_string_raw(key, scratch_)) return false;
  if (!skip_whitespace_and_peek(byte)) return fail_peek(Kind::eof, "EOF while parsing an object");
  if (byte != ':') return fail_peek(Kind::syntax, "expected `:`");
  ++position_;
  has = true;
  return true;
}

namespace {

// The fast skip's string, from its opening quotation mark; false where the exact reading must decide.
[[gnu::always_inline]] inline bool skip_fast_string(std::string_view input, std::size_t& i) {
  const char* data = input.data();
  const std::size_t size = input.size();
  ++i;
  while (true) {
    // The checked scan is used whatever the reader's mode, so bytes that the exact reading would
    // refuse are not passed over.
    i += plain_run<true>(input, i);
    if (i == size) return false;
    const auto byte = static_cast<unsigned char>(data[i]);
    if (byte == '"') {
      ++i;
      return true;
    }
    if (byte == '\\') {
      if (i + 1 == size) return false;
      const char kind = data[i + 1];
      if (kind == 'u') {
        // The whole escape, backslash and u included, takes six bytes.
        if (i + 6 > size) return false;
        unsigned value = 0;
        for (std::size_t k = 2; k < 6; ++k) {
          const int digit = hex_digit(data[i + k]);
          if (digit < 0) return false;
          value = value * 16 + static_cast<unsigned>(digit);
        }
        if (value >= 0xd800 && value <= 0xdfff) return false;  // pairs are left to the exact reading
        i += 6;
        continue;
      }
      if (kind != '"' && kind != '\\' && kind != '/' && kind != 'b' && kind != 'f' && kind != 'n' && kind != 'r' &&
          kind != 't') {
        return false;
      }
      i += 2;
      continue;
    }
    if (byte < 0x20) return false;
    const std::size_t length = utf8_length_at(input, i);
    if (length == 0) return false;
    i += length;
  }
}

// The fast skip's number: no exponent and no more digits than a double surely holds.
[[gnu::always_inline]] inline bool skip_fast_number(std::string_view input, std::size_t& i) {
  const char* data = input.data();
  const std::size_t size = input.size();
  std::size_t k = i + (data[i] == '-' ? 1 : 0);
  // Here and below, i is moved only on success; a refusal leaves it at the number's start.
  if (k == size || !is_digit(data[k])) return false;
  if (data[k] == '0') {
    ++k;
    if (k < size && is_digit(data[k])) return false;
  } else {
    const std::size_t digits = k;
    while (k < size && is_digit(data[k])) ++k;
    // A whole part of up to 300 digits stays below 10^300, well inside the range of a double.
    // Longer ones, and those with an exponent, need the conversion to tell whether they are in
    // range.
    if (k - digits > 300) return false;  // a double that may be out of range
  }
  if (k < size && data[k] == '.') {
    ++k;
    if (k == size || !is_digit(data[k])) return false;
    while (k < size && is_digit(data[k])) ++k;
  }
  if (k < size && (data[k] == 'e' || data[k] == 'E')) return false;
  i = k;
  return true;
}

}  // namespace

// Walks a value without recursion, decoding or error texts. False does not mean the text is wrong,
// just that this pass cannot settle it; position_ is written only on success, so the exact reading
// can start over from the same place.
bool TextReader::skip_value_fast() {
  const char* data = input_.data();
  const std::size_t size = input_.size();
  std::size_t i = position_;
  // The kinds of the containers opened here ('[' or '{'); deeper values take the exact reading.
  char open[64];
  std::size_t opened = 0;
  const auto skip_whitespace = [&] {
    while (i < size && is_whitespace(data[i])) ++i;
    return i < size;
  };
  while (true) {
    // A value.
    if (!skip_whitespace()) return false;
    const char byte = data[i];
    if (byte == '"') {
      if (!skip_fast_string(input_, i)) return false;
    } else if (byte == '-' || is_digit(byte)) {
      if (!skip_fast_number(input_, i)) return false;
    } else if (byte == 't' || byte == 'f' || byte == 'n') {
      const std::string_view literal = byte == 't' ? "true" : byte == 'f' ? "false" : "null";
      if (input_.substr(i, literal.size()) != literal) return false;
      i += literal.size();
    } else if (byte == '[' || byte == '{') {
      // Adding the containers already open around this value keeps the same depth limit as
      // open_container.
      if (opened == sizeof open || depth_ + opened >= rules_.max_depth) return false;
      open[opened++] = byte;
      ++i;
      if (!skip_whitespace()) return false;
      // An empty container ends at once and counts as a finished value; otherwise the loop goes
      // round to read the first entry.
      if (data[i] == (byte == '[' ? ']' : '}')) {
        ++i;
        --opened;
      } else {
        if (byte == '{') {
          // An object's key and colon are taken here and again after each comma, so the top of the
          // loop stands before a value in arrays and objects alike.
          if (data[i] != '"' || !skip_fast_string(input_, i) || !skip_whitespace() || data[i] != ':') return false;
          ++i;
        }
        continue;
      }
    } else {
      return false;
    }
    // After a value: a separator, or the end of containers.
    while (true) {
      // Tested before whitespace is skipped, so the reader stops directly behind the value.
      if (opened == 0) {
        position_ = i;
        return true;
      }
      if (!skip_whitespace()) return false;
      const char kind = open[opened - 1];
      if (data[i] == (kind == '[' ? ']' : '}')) {
        ++i;
        --opened;
        continue;
      }
      if (data[i] != ',') return false;
      ++i;
      if (!skip_whitespace()) return false;
      // A brace after the comma is no quotation mark, so a trailing comma in an object is refused
      // by the same test that looks for a key.
      if (kind == '{') {
        if (data[i] != '"' || !skip_fast_string(input_, i) || !skip_whitespace() || data[i] != ':') return false;
        ++i;
      } else if (data[i] == ']') {
        return false;  // a trailing comma
      }
      break;
    }
  }
}

bool TextReader::skip_value() {
  // Valid text can be turned down too, such as 1e5 or a surrogate pair; the exact reading below
  // then accepts it or stores the error with its place.
  if (skip_value_fast()) return true;
  Token token{};
  if (!peek(token)) return false;
  switch (token) {
    case Token::null: return read_null();
    case Token::boolean: {
      bool value = false;
      return read_bool(value);
    }
    case Token::number: {
      Number number;
      return read_number(number);
    }
    case Token::string: {
      std::string_view text;
      return read_string(text);
    }
    case Token::array: {
      if (!begin_array()) return false;
      while (true) {
        bool has = false;
        if (!next_element(has)) return false;
        if (!has) return true;
        if (!skip_value()) return false;
      }
    }
    case Token::object: {
      if (!begin_object()) return false;
      while (true) {
        bool has = false;
        std::string_view key;
        if (!next_key(key, has)) return false;
        if (!has) return true;
        // The nested call tries the quick pass afresh, so one value that needs the exact reading
        // does not slow down its siblings.
        if (!skip_value()) return false;
      }
    }
  }
  return false;
}

// Builds the tree by recursion, whose depth open_container limits. When an array or object fails,
// value keeps what it held, since the parts gathered so far are local.
bool TextReader::read_value(Value& value, RepeatedKeys repeated) {
  Token token{};
  if (!peek(token)) return false;
  switch (token) {
    case Token::null:
      value = Value();
      return read_null();
    case Token::boolean: {
      bool flag = false;
      if (!read_bool(flag)) return false;
      value = Value(flag);
      return true;
    }
    case Token::number: {
      Number number;
      if (!read_number(number)) return false;
      switch (number.kind) {
        case Number::Kind::unsigned_integer: value = Value(number.unsigned_value); break;
        case Number::Kind::signed_integer: value = Value(number.signed_value); break;
        case Number::Kind::floating: value = Value(number.floating_value); break;
      }
      return true;
    }
    case Token::string: {
      std::string_view text;
      if (!read_string(text)) return false;
      // Copied because the view points into the input or into scratch_.
      value = Value(std::string(text));
      return true;
    }
    case Token::array: {
      if (!begin_array()) return false;
      Value::Array elements;
      while (true) {
        bool has = false;
        if (!next_element(has)) return false;
        if (!has) break;
        elements.emplace_back();
        // The new element is filled in place; the nested read grows its own containers, not this
        // vector, so the reference stays valid.
        if (!read_value(elements.back(), repeated)) return false;
      }
      value = Value(std::move(elements));
      return true;
    }
    case Token::object: {
      if (!begin_object()) return false;
      Value::Object members;
      while (true) {
        bool has = false;
        std::string_view key;
        if (!next_key(key, has)) return false;
        if (!has) break;
        Value::Member* target = nullptr;
        // With keep_last the earlier member is reused: {"a":1,"b":2,"a":3} gives a as 3, then b as
        // 2. The search runs over the members read so far for each key.
        if (repeated == RepeatedKeys::keep_last) {
          for (auto& member : members) {
            if (member.key == key) target = &member;
          }
        }
        if (target == nullptr) {
          // The key is copied before its value is read, because that read may overwrite scratch_.
          members.push_back(Value::Member{std::string(key), Value()});
          target = &members.back();
        }
        if (!read_value(target->value, repeated)) return false;
      }
      value = Value(std::move(members));
      return true;
    }
  }
  return false;
}

// Reads a scalar in full before naming it, so a malformed one reports its own error instead of a
// wrong type, and the position lies behind the value.
bool TextReader::invalid_type(std::string_view expected) {
  Token token{};
  if (!peek(token)) return false;
  std::string unexpected;
  switch (token) {
    case Token::null:
      if (!read_null()) return false;
      unexpected = "null";
      break;
    case Token::boolean: {
      bool flag = false;
      if (!read_bool(flag)) return false;
      unexpected = !echo_values_ ? "boolean" : flag ? "boolean `true`" : "boolean `false`";
      break;
    }
    case Token::number: {
      Number number;
      if (!read_number(number)) return false;
      unexpected = describe_number(number, echo_values_);
      break;
    }
    case Token::string: {
      std::string_view text;
      if (!read_string(text)) return false;
      unexpected = describe_string(text, echo_values_);
      break;
    }
    case Token::array:
    case Token::object:
      // A container is not read; the error points at its opening bracket.
      return fail_peek(Kind::invalid_type, std::string("invalid type: ") + (token == Token::array ? "sequence" : "map") +
                                               ", expected " + std::string(expected));
  }
  return fail_here(Kind::invalid_type, "invalid type: " + unexpected + ", expected " + std::string(expected));
}

bool TextReader::finish() {
  char byte = 0;
  // Whitespace may follow the value; any other byte is an error at that byte.
  if (skip_whitespace_and_peek(byte)) return fail_peek(Kind::trailing_characters, "trailing characters");
  return true;
}

// ---- replaying a part read before -------------------------------------------------------------------

ReplayReader::ReplayReader(std::string_view input, std::size_t start, const Rules& rules, Leave leave,
                           std::string_view key)
    : TextReader(input, rules), leave_(leave), key_(key) {
  position_ = start;
  // Errors then carry no line, and strings are scanned without the control character and UTF-8
  // checks, so the part must have been read in full before.
  positions_ = false;
  // The first reading kept to the limit; the depth counted here starts inside the part.
  rules_.max_depth = static_cast<std::size_t>(-1);
}

ReplayReader ReplayReader::first_attempt(std::string_view input, std::size_t start, const Rules& rules,
                                         std::string_view key, std::size_t depth) {
  // Unlike a plain replay, this reading may be the first, so positions and the string checks are
  // switched back on.
  ReplayReader reader(input, start, rules, Leave::member, key);
  reader.positions_ = true;
  reader.refuse_repeat_ = true;
  // The containers already open outside the part use up the limit: with 127 allowed and 3 open,
  // 124 remain. The comparison prevents the unsigned subtraction from wrapping.
  reader.rules_.max_depth = rules.max_depth > depth ? rules.max_depth - depth : 0;
  return reader;
}

bool ReplayReader::read_wide_number(WideNumber& number) {
  // As a buffered value holds it: integers within 64 bits are wide, larger ones became doubles.
  if (!read_number(number.number)) return false;
  number.wide = number.number.kind != Number::Kind::floating;
  number.negative = number.number.kind == Number::Kind::signed_integer;
  number.magnitude = 0;
  if (number.number.kind == Number::Kind::unsigned_integer) {
    number.magnitude = number.number.unsigned_value;
  } else if (number.negative) {
    // Done unsigned so that -2^63 gives 2^63 without overflow; -5 gives 5.
    number.magnitude = std::uint64_t{0} - static_cast<std::uint64_t>(number.number.signed_value);
  }
  return true;
}

bool ReplayReader::next_element(bool& has) {
  if (!TextReader::next_element(has)) return false;
  // Depth 1 is the part's own array, so nested arrays keep their first elements. After the skip,
  // the base function takes the comma and the caller sees the second element as the first.
  if (has && depth_ == 1 && leave_ == Leave::first_element && !left_out_) {
    left_out_ = true;
    if (!skip_value()) return false;
    return TextReader::next_element(has);
  }
  return true;
}

bool ReplayReader::finish_sequence(std::size_t consumed) {
  // The elements left over are counted, as a buffered array's are.
  std::size_t remaining = 0;
  while (true) {
    bool has = false;
    if (!next_element(has)) return false;
    if (!has) break;
    if (!skip_value()) return false;
    ++remaining;
  }
  if (remaining == 0) return true;
  // With two elements consumed and one left over, the length reported is 3.
  return fail(Kind::invalid_length, "invalid length " + std::to_string(consumed + remaining) + ", expected " +
                                        elements_text(consumed) + " in sequence");
}

bool ReplayReader::next_key(std::string_view& key, bool& has) {
  if (!TextReader::next_key(key, has)) return false;
  // Compared at depth 1 only, so a member of the same name inside a nested object passes through.
  if (has && depth_ == 1 && leave_ == Leave::member && key == key_) {
    if (left_out_ && refuse_repeat_) return fail(Kind::duplicate_field, "duplicate field");
    // The first match is skipped with its value. A later one is an error when repeats are refused,
    // and otherwise reaches the caller like any other member.
    if (!left_out_) {
      left_out_ = true;
      if (!skip_value()) return false;
      return next_key(key, has);
    }
  }
  return true;
}

// The pointer refers to a member of this reader: it lasts as long as the reader, and the next call
// replaces the value behind it. Null means the read failed and the error is stored.
const Value* ReplayReader::take_value() {
  if (!read_value(taken_)) return nullptr;
  return &taken_;
}

}  // namespace brindlex::json::detail
