/*
 * Writes JSON text piece by piece into one growing string, with free functions for numbers and
 * strings and a Writer that adds the punctuation. Every value and key goes through before_value,
 * which places commas, line breaks and indentation from the state that open, close and key keep. A
 * caller opens a container, writes its values, each preceded by key in an object, and closes it
 * with the matching call. Long strings that need no escape may stay outside the buffer, and pieces
 * then yields the full text in order.
 */
#include "brindlex/json/writer.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <utility>

#include "brindlex/base/text.hpp"
#include "plain_run.hpp"

namespace brindlex::json {
namespace {

constexpr std::size_t kInitialCapacity = 128;

// Digits come out lowest first and are then appended in reverse. The do loop makes 0 print as "0",
// and 40 places hold the 39 digits of the largest 128-bit value.
template <class Unsigned>
void append_unsigned(std::string& out, Unsigned value) {
  std::array<char, 40> digits{};
  std::size_t length = 0;
  do {
    digits[length++] = static_cast<char>('0' + static_cast<int>(value % 10));
    value /= 10;
  } while (value != 0);
  while (length > 0) out.push_back(digits[--length]);
}

}  // namespace

void append_number(std::string& out, double value, ExponentSign sign) {
  // JSON has no form for NaN or the infinities.
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  // signbit also sees the sign of negative zero, which a comparison with 0 would miss: -0.0 is
  // written as "-0.0".
  if (std::signbit(value)) out.push_back('-');
  const double magnitude = std::fabs(value);
  if (magnitude == 0.0) {
    out += "0.0";
    return;
  }
  // Scientific form of the shortest round-trip digits: "d[.ddd]e[+-]xx".
  std::array<char, 32> buffer{};
  const auto result =
      std::to_chars(buffer.data(), buffer.data() + buffer.size(), magnitude, std::chars_format::scientific);
  const std::string_view text(buffer.data(), static_cast<std::size_t>(result.ptr - buffer.data()));
  const std::size_t e_at = text.find('e');
  std::array<char, 20> digits{};
  std::size_t digit_count = 0;
  for (std::size_t i = 0; i < e_at; ++i) {
    if (text[i] != '.') digits[digit_count++] = text[i];
  }
  int exponent = 0;
  // to_chars always writes the exponent's sign.
  std::from_chars(text.data() + e_at + 2, text.data() + text.size(), exponent);
  // The sign is applied by hand because from_chars accepts no leading plus: for "2.5e-07" it reads
  // 07, and the result becomes -7.
  if (text[e_at + 1] == '-') exponent = -exponent;
  const std::string_view all(digits.data(), digit_count);

  // Plain notation runs from 0.00001 (exponent -5) to just below 1e16; anything smaller or larger
  // takes the exponent form.
  if (exponent >= -5 && exponent <= 15) {
    if (exponent < 0) {
      out += "0.";
      // For 1.2e-04 the digits are "12" and three zeros go in front, giving 0.00012.
      out.append(static_cast<std::size_t>(-exponent - 1), '0');
      out += all;
    } else if (digit_count <= static_cast<std::size_t>(exponent) + 1) {
      // For 1.5e+03 the digits "15" get two zeros and ".0", giving 1500.0. The ".0" keeps a whole
      // double from reading back as an integer.
      out += all;
      out.append(static_cast<std::size_t>(exponent) + 1 - digit_count, '0');
      out += ".0";
    } else {
      // For 1.25e+01 the point falls after two digits, giving 12.5.
      out += all.substr(0, static_cast<std::size_t>(exponent) + 1);
      out.push_back('.');
      out += all.substr(static_cast<std::size_t>(exponent) + 1);
    }
    return;
  }
  out.push_back(all[0]);
  if (digit_count > 1) {
    out.push_back('.');
    out += all.substr(1);
  }
  out.push_back('e');
  if (exponent < 0) {
    out.push_back('-');
  } else if (sign == ExponentSign::always) {
    out.push_back('+');
  }
  // Written from the integer, so the padding zero of to_chars is gone: 1e-7, not 1e-07.
  append_unsigned(out, static_cast<unsigned>(exponent < 0 ? -exponent : exponent));
}

std::string number_text(double value, ExponentSign sign) {
  std::string out;
  append_number(out, value, sign);
  return out;
}

void append_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  // Room for the text as it is and a little more, taken once: a long clean run is then one copy
  // into memory taken once, and the members that follow it do not move it again.
  out.reserve(out.size() + text.size() + text.size() / 16 + 64);
  out.push_back('"');
  std::size_t clean_from = 0;
  std::size_t i = 0;
  while (true) {
    // Whole runs that need no escape (most text, and all of a large state's characters) are
    // passed over by the shared scan and copied in one block.
    i += detail::scan_plain_run<true, false>(text, i);
    if (i == text.size()) break;
    const auto byte = static_cast<unsigned char>(text[i]);
    out.append(text.data() + clean_from, i - clean_from);
    // Moves both marks past the special byte, so the next block copy starts after it and only its
    // escape is written.
    clean_from = ++i;
    switch (byte) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        out += "\\u00";
        out.push_back(kHex[byte >> 4]);
        out.push_back(kHex[byte & 0x0f]);
    }
  }
  // Copies what follows the last escape, or the whole text if there was none.
  out.append(text.data() + clean_from, text.size() - clean_from);
  out.push_back('"');
}

Writer::Writer(const Rules& rules, Layout layout) : rules_(rules), layout_(layout) {
  out_.reserve(kInitialCapacity);
}

// Takes over the caller's string for its storage; its old contents are dropped.
Writer::Writer(std::string buffer, const Rules& rules, Layout layout)
    : out_(std::move(buffer)), rules_(rules), layout_(layout) {
  out_.clear();
  out_.reserve(kInitialCapacity);
}

// The lowest bit of has_value_bits_ tells whether the innermost container already holds something.
// A value right after its key needs no separator, because key has already placed it.
void Writer::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (depth_ == 0) return;
  if ((has_value_bits_ & 1U) != 0) out_.push_back(',');
  has_value_bits_ |= 1U;
  if (layout_ == Layout::pretty) {
    out_.push_back('\n');
    out_.append(2 * depth_, ' ');
  }
}

// before_value must run first: the bracket is itself a value of the outer container, whose bit has
// to be set before the shift makes room for the new one.
void Writer::open(char bracket) {
  before_value();
  out_.push_back(bracket);
  constexpr std::size_t kBits = 64;
  // With 64 containers open every bit is in use, so the one about to be shifted out is saved in
  // deeper_.
  if (depth_ >= kBits) deeper_.push_back((has_value_bits_ >> (kBits - 1)) != 0);
  has_value_bits_ <<= 1;
  ++depth_;
}

void Writer::close(char bracket) {
  constexpr std::size_t kBits = 64;
  const bool had_value = (has_value_bits_ & 1U) != 0;
  has_value_bits_ >>= 1;
  --depth_;
  // The depth is already lowered, so this matches the test in open and restores the bit saved
  // there.
  if (depth_ >= kBits) {
    if (deeper_.back()) has_value_bits_ |= std::uint64_t{1} << (kBits - 1);
    deeper_.pop_back();
  }
  // An empty container stays "[]" or "{}" even in the pretty layout.
  if (layout_ == Layout::pretty && had_value) {
    out_.push_back('\n');
    out_.append(2 * depth_, ' ');
  }
  out_.push_back(bracket);
}

void Writer::begin_object() { open('{'); }
void Writer::end_object() { close('}'); }
void Writer::begin_array() { open('['); }
void Writer::end_array() { close(']'); }

void Writer::key(std::string_view name) {
  before_value();
  append_string(out_, name);
  out_ += layout_ == Layout::pretty ? ": " : ":";
  after_key_ = true;
}

void Writer::null() {
  before_value();
  out_ += "null";
}

void Writer::boolean(bool value) {
  before_value();
  out_ += value ? "true" : "false";
}

void Writer::signed_integer(std::int64_t value) {
  before_value();
  if (value < 0) {
    out_.push_back('-');
    // Unsigned negation gives the right magnitude even for the smallest 64-bit value.
    append_unsigned(out_, static_cast<std::uint64_t>(0) - static_cast<std::uint64_t>(value));
  } else {
    append_unsigned(out_, static_cast<std::uint64_t>(value));
  }
}

void Writer::unsigned_integer(std::uint64_t value) {
  before_value();
  append_unsigned(out_, value);
}

void Writer::integer(UInt128 value) {
  before_value();
  append_unsigned(out_, value);
}

void Writer::integer(Int128 value) {
  before_value();
  if (value < 0) {
    out_.push_back('-');
    append_unsigned(out_, static_cast<UInt128>(0) - static_cast<UInt128>(value));
  } else {
    append_unsigned(out_, static_cast<UInt128>(value));
  }
}

void Writer::number(double value) {
  before_value();
  append_number(out_, value, rules_.exponent_sign);
}

// A long text without escapes is kept as a view, and only its two quotes enter out_. The caller
// must keep that text alive until the pieces have been used.
void Writer::string(std::string_view text) {
  before_value();
  if (text.size() >= in_place_from_ && detail::scan_plain_run<true, false>(text, 0) == text.size()) {
    out_.push_back('"');
    in_place_.push_back({out_.size(), text});
    in_place_bytes_ += text.size();
    out_.push_back('"');
    return;
  }
  append_string(out_, text);
}

// An array of a kept "abc" and 1 leaves ["",1] in out_ with the mark at 2, and gives the pieces ["
// then abc then ",1]. The views into out_ can dangle after further writing.
std::vector<std::string_view> Writer::pieces() const {
  std::vector<std::string_view> pieces;
  pieces.reserve(2 * in_place_.size() + 1);
  std::size_t from = 0;
  for (const InPlace& string : in_place_) {
    pieces.push_back(std::string_view(out_).substr(from, string.at - from));
    pieces.push_back(string.text);
    from = string.at;
  }
  pieces.push_back(std::string_view(out_).substr(from));
  return pieces;
}

// The limit is applied after the repair, because a replacement character takes three bytes and can
// lengthen the text.
void Writer::lossy_string(std::string_view text, std::size_t max_bytes) {
  before_value();
  if (base::is_valid_utf8(text)) {
    append_string(out_, base::truncate_utf8(text, max_bytes));
    return;
  }
  const std::string repaired = base::replace_invalid_utf8(text);
  append_string(out_, base::truncate_utf8(repaired, max_bytes));
}

// Nothing is checked or indented again, so the caller must pass one complete JSON value.
void Writer::raw_value(std::string_view json) {
  before_value();
  out_ += json;
}

}  // namespace brindlex::json
