/*
 * Checks that JSON text is parsed into value trees exactly as specified: error texts with their
 * positions, the nesting limit, number kinds, string decoding and repeated keys. Most tests run a
 * table or a loop of inputs through parse_value and name the failing input in the message. Two
 * tests go further and compare the parser with another party, std::from_chars for decimals and
 * append_string for escaped text. The random inputs come from a fixed seed, so a failure can be
 * repeated.
 */
#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <random>
#include <string>

#include "brindlex/json/value.hpp"

namespace brindlex::json {
namespace {

// A depth of 2 gives "[[]]".
std::string nested_arrays(int depth) { return std::string(static_cast<std::size_t>(depth), '[') + std::string(static_cast<std::size_t>(depth), ']'); }

// Success yields a marker that matches no expected error, so a text that wrongly parses shows up
// as a plain mismatch.
std::string parse_error(std::string_view text, const Rules& rules = kPluginRules) {
  auto parsed = parse_value(text, rules);
  return parsed ? std::string("<decoded>") : parsed.error().text();
}

struct ErrorCase {
  std::string input;
  const char* expected;
};

TEST(Reader, SyntaxErrorsCarryTheirTextAndPosition) {
  const ErrorCase cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"{} a", "trailing characters at line 1 column 4"},
      {"{} {}", "trailing characters at line 1 column 4"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"trux", "expected ident at line 1 column 4"},
      {"nil", "expected ident at line 1 column 2"},
      {"01", "invalid number at line 1 column 2"},
      {"-", "invalid number at line 1 column 1"},
      {"-a", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.x", "invalid number at line 1 column 3"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1e+x", "invalid number at line 1 column 4"},
      {"1e400", "number out of range at line 1 column 5"},
      {"1e99999999999999999999", "number out of range at line 1 column 22"},
      {"+1", "expected value at line 1 column 1"},
      {"NaN", "expected value at line 1 column 1"},
      {"'a'", "expected value at line 1 column 1"},
      {"[1,/*c*/2]", "expected value at line 1 column 4"},
      {"\xef\xbb\xbf{}", "expected value at line 1 column 1"},
      {"\"\\x\"", "invalid escape at line 1 column 3"},
      {"\"\\u12g4\"", "invalid escape at line 1 column 6"},
      {"\"\\u12", "EOF while parsing a string at line 1 column 5"},
      {"\"\\ud800\"", "unexpected end of hex escape at line 1 column 8"},
      {"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\\ud800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 2"},
      {"\"\xed\xa0\x80\"", "invalid unicode code point at line 1 column 2"},
      {"{\n\"a\":1,\n}", "trailing comma at line 3 column 1"},
      {nested_arrays(128), "recursion limit exceeded at line 1 column 128"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_error(c.input), c.expected) << c.input;
}

// Nesting of 127 is the deepest accepted; the table above shows 128 refused at the 128th bracket.
TEST(Reader, AcceptsWhitespaceAroundOneValueAndNestingTo127) {
  EXPECT_TRUE(parse_value("{}\n  ").has_value());
  EXPECT_TRUE(parse_value(" \t\r\n[true,false,null] \r\n").has_value());
  EXPECT_TRUE(parse_value(nested_arrays(127)).has_value());
  Rules shallow = kPluginRules;
  // Objects and arrays share one count: with a limit of 2, the brace in column 3 opens the third
  // level and is refused.
  shallow.max_depth = 2;
  EXPECT_TRUE(parse_value("[[]]", shallow).has_value());
  EXPECT_EQ(parse_error("[[{}]]", shallow), "recursion limit exceeded at line 1 column 3");
}

// A whole number that fits 64 bits keeps an integer kind, and one step outside the range it turns
// floating. A fraction or an exponent makes it floating whatever its value, and so does "-0",
// since no integer can keep that sign.
TEST(Reader, NumberClassesFollowTheWrittenForm) {
  struct NumberCase {
    const char* text;
    Value::Kind kind;
    double value;
  };
  // Values too small for a double become zero with their sign kept. The last row reaches that
  // without an exponent, through its long run of zeros alone.
  const NumberCase cases[] = {
      {"0", Value::Kind::unsigned_integer, 0},
      {"18446744073709551615", Value::Kind::unsigned_integer, 18446744073709551615.0},
      {"18446744073709551616", Value::Kind::floating, 18446744073709551616.0},
      {"-1", Value::Kind::signed_integer, -1},
      {"-9223372036854775808", Value::Kind::signed_integer, -9223372036854775808.0},
      {"-9223372036854775809", Value::Kind::floating, -9223372036854775809.0},
      {"-0", Value::Kind::floating, -0.0},
      {"1.0", Value::Kind::floating, 1.0},
      {"1e2", Value::Kind::floating, 100.0},
      {"1E-2", Value::Kind::floating, 0.01},
      {"1e-400", Value::Kind::floating, 0.0},
      {"-1e-400", Value::Kind::floating, -0.0},
      {"1e-99999999999999999999", Value::Kind::floating, 0.0},  // an exponent beyond a long is still tiny
      {"-1e-99999999999999999999", Value::Kind::floating, -0.0},
      {"0.000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
       "00000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
       "00000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
       "000000000000000000000001",
       Value::Kind::floating, 0.0},
  };
  for (const auto& c : cases) {
    auto parsed = parse_value(c.text);
    ASSERT_TRUE(parsed.has_value()) << c.text;
    EXPECT_EQ(parsed->kind(), c.kind) << c.text;
    EXPECT_EQ(*parsed->as_double(), c.value) << c.text;
    // -0.0 == 0.0 holds, so the sign needs a check of its own.
    EXPECT_EQ(std::signbit(*parsed->as_double()), std::signbit(c.value)) << c.text;
  }
}

TEST(Reader, DecimalsReadAsAFullConversionReadsThem) {
  // Short decimals take a quicker path than long ones or those with an exponent: every form must
  // give the double that a correctly rounding conversion gives, bit for bit.
  std::mt19937_64 random(2026);
  for (int round = 0; round < 20000; ++round) {
    std::string text = random() % 2 == 0 ? "-" : "";
    // The integer part has one to nine digits and starts with 1 to 9, because JSON refuses a
    // leading zero as in "01".
    const std::size_t integer_digits = 1 + random() % 9;
    text += static_cast<char>('1' + random() % 9);
    for (std::size_t i = 1; i < integer_digits; ++i) text += static_cast<char>('0' + random() % 10);
    // In about a fifth of the rounds the integer part becomes a single 0. Cutting integer_digits
    // characters leaves the minus sign if there is one: "-123" becomes "-0".
    if (random() % 5 == 0) text = text.substr(0, text.size() - integer_digits) + "0";
    text += '.';
    // One to twelve fraction digits; the count is drawn once, when the loop starts.
    for (std::size_t i = 1 + random() % 12; i > 0; --i) text += static_cast<char>('0' + random() % 10);
    // The exponent lies between -20 and 19.
    if (random() % 10 == 0) text += "e" + std::to_string(static_cast<int>(random() % 40) - 20);

    double expected = 0.0;
    ASSERT_EQ(std::from_chars(text.data(), text.data() + text.size(), expected).ec, std::errc{}) << text;
    const auto parsed = parse_value(text);
    ASSERT_TRUE(parsed.has_value()) << text;
    // The text has a decimal point in every round, so an integer kind would be an error.
    ASSERT_NE(parsed->if_floating(), nullptr) << text;
    // Comparing the bits catches an error in the last place and a lost sign on zero, which ==
    // would let through.
    EXPECT_EQ(std::bit_cast<std::uint64_t>(*parsed->if_floating()), std::bit_cast<std::uint64_t>(expected)) << text;
  }
}

TEST(Reader, StringsDecodeEscapesAndSurrogatePairs) {
  auto parsed = parse_value(R"(["\"\\\/\b\f\n\r\t", "\u00e9\ud83d\ude00", "\u0000", "é"])");
  ASSERT_TRUE(parsed.has_value());
  const auto& elements = *parsed->if_array();
  EXPECT_EQ(*elements[0].if_string(), "\"\\/\b\f\n\r\t");
  EXPECT_EQ(*elements[1].if_string(), "\xc3\xa9\xf0\x9f\x98\x80");
  // Built by count, because a "\0" literal would turn into an empty string.
  EXPECT_EQ(*elements[2].if_string(), std::string(1, '\0'));
  EXPECT_EQ(*elements[3].if_string(), "\xc3\xa9");
}

// A string's clean bytes are passed in blocks: an escape, a control byte and a byte that is no UTF-8
// must each be seen at every place in and across those blocks.
TEST(Reader, StringsAreReadExactlyAtEveryPlaceOfALongText) {
  for (std::size_t at = 0; at < 150; ++at) {
    std::string text(150, 'a');
    // Puts a two-byte character at every eleventh byte. Two bytes replace two, so the length stays
    // 150 and at can reach every place.
    for (std::size_t i = 0; i + 1 < text.size(); i += 11) text.replace(i, 2, "\xc3\xa9");
    for (const char special : {'"', '\\', '\n'}) {
      std::string edited = text;
      edited[at] = special;
      // The special byte may have overwritten half of a two-byte character. The half left over is
      // turned into 'b', or the text would no longer be valid UTF-8 and would be refused for the
      // wrong reason.
      if (at > 0 && static_cast<unsigned char>(edited[at - 1]) == 0xc3) edited[at - 1] = 'b';
      if (at + 1 < edited.size() && static_cast<unsigned char>(edited[at + 1]) == 0xa9) edited[at + 1] = 'b';
      std::string literal;
      // The writer makes the escapes that the parser must undo, so both are tested at each place.
      append_string(literal, edited);
      auto parsed = parse_value(literal);
      ASSERT_TRUE(parsed.has_value()) << parsed.error().text() << " at " << at;
      EXPECT_EQ(*parsed->if_string(), edited) << "byte " << static_cast<int>(special) << " at " << at;
    }
    // A raw control byte must be escaped in JSON, and 0xff occurs nowhere in UTF-8.
    for (const char refused : {'\x01', '\xff'}) {
      std::string raw = "\"" + std::string(150, 'a') + "\"";
      // The 1 steps over the opening quote.
      raw[1 + at] = refused;
      EXPECT_FALSE(parse_value(raw).has_value()) << "byte " << static_cast<int>(refused) << " at " << at;
    }
  }
}

TEST(Reader, ObjectsKeepOrderAndRepeatsOrTheLastValue) {
  auto kept = parse_value(R"({"b":1,"a":2,"b":3})");
  ASSERT_TRUE(kept.has_value());
  ASSERT_EQ(kept->if_object()->size(), 3u);
  EXPECT_EQ((*kept->if_object())[0].key, "b");
  // With both members kept, find gives the later one.
  EXPECT_EQ(*kept->find("b"), Value(3));
  auto last = parse_value(R"({"b":1,"a":2,"b":3})", kPluginRules, RepeatedKeys::keep_last);
  ASSERT_TRUE(last.has_value());
  // The last value takes over the place of the first occurrence, so "b" still comes before "a".
  // Writing as stored keeps sorting from hiding that.
  EXPECT_EQ(value_to_json(*last, kPluginRules, KeyOrder::as_stored), R"({"b":3,"a":2})");
}

}  // namespace
}  // namespace brindlex::json
