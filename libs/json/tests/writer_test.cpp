/*
 * Compares JSON output byte for byte with expected text: first numbers and strings formatted on
 * their own, then a Writer driven call by call, then Value trees written whole. A Writer is fed in
 * document order, a key before its value and a matching end for each begin, and its text is read
 * once the outermost value is complete. The expected text is spelled out by hand or built beside
 * the writer by a slower, simpler method. The two rule sets differ here in one point, the sign of
 * a positive exponent.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "brindlex/json/codec.hpp"
#include "brindlex/json/value.hpp"
#include "brindlex/json/writer.hpp"

namespace brindlex::json {
namespace {

// One double with its text under ExponentSign::negative_only (plugin) and ExponentSign::always
// (relay); the two differ only where the exponent is positive.
struct NumberCase {
  double value;
  const char* plugin;
  const char* relay;
};

TEST(NumberText, LaysOutShortestDigitsPerRuleSet) {
  // The rows sit on both sides of each switch of layout: 1e15 is still written out but 1e16 takes
  // an exponent, and 0.00001 is written out but 0.000001 becomes 1e-6. Whole numbers keep ".0",
  // negative zero keeps its sign, and NaN and the infinities become null because JSON has no
  // number for them.
  const NumberCase cases[] = {
      {120.0, "120.0", "120.0"},
      {1.0, "1.0", "1.0"},
      {-0.0, "-0.0", "-0.0"},
      {0.0, "0.0", "0.0"},
      {0.1, "0.1", "0.1"},
      {12.34, "12.34", "12.34"},
      {-2.5, "-2.5", "-2.5"},
      {100000.0, "100000.0", "100000.0"},
      {1e15, "1000000000000000.0", "1000000000000000.0"},
      {1e16, "1e16", "1e+16"},
      {1.5e16, "1.5e16", "1.5e+16"},
      {0.00001, "0.00001", "0.00001"},
      {0.000125, "0.000125", "0.000125"},
      {0.000001, "1e-6", "1e-6"},
      {1.25e-7, "1.25e-7", "1.25e-7"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e308", "1.7976931348623157e+308"},
      {std::numeric_limits<double>::denorm_min(), "5e-324", "5e-324"},
      {-1e300, "-1e300", "-1e+300"},
      {123456789012345.6, "123456789012345.6", "123456789012345.6"},
      {std::nan(""), "null", "null"},
      {std::numeric_limits<double>::infinity(), "null", "null"},
      {-std::numeric_limits<double>::infinity(), "null", "null"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(number_text(c.value, ExponentSign::negative_only), c.plugin) << c.plugin;
    EXPECT_EQ(number_text(c.value, ExponentSign::always), c.relay) << c.relay;
  }
}

TEST(NumberText, EveryWrittenDoubleReadsBack) {
  // 9007199254740993 is 2^53 + 1, which no double holds, so the literal is already rounded to
  // 9007199254740992 before it is written. 4.9e-320 is subnormal and has fewer significant bits.
  const double values[] = {0.1, 1.0 / 3.0, 2.0 / 3.0 * 1e-9, 6.02214076e23, 9007199254740993.0, 4.9e-320};
  for (const double value : values) {
    auto parsed = parse_value(number_text(value));
    ASSERT_TRUE(parsed.has_value());
    // Exact equality on purpose: the digits written must name this very double, not a near one.
    EXPECT_EQ(*parsed->if_floating(), value);
  }
}

TEST(StringEscapes, OnlyQuoteBackslashAndControlBytes) {
  std::string out;
  // The length counts bytes, so the accented letter at the end counts as two; it must change
  // together with the literal. DEL (0x7f) and the slash pass through unescaped.
  append_string(out, std::string("q\" b\\ t\t n\n r\r f\f b\b \x01 \x1b \x7f / \xc3\xa9", 31));
  EXPECT_EQ(out, "\"q\\\" b\\\\ t\\t n\\n r\\r f\\f b\\b \\u0001 \\u001b \x7f / \xc3\xa9\"");
  out.clear();
  // The explicit length is needed: built from the bare literal, the view would stop at the null
  // byte and be empty.
  append_string(out, std::string_view("\0", 1));
  EXPECT_EQ(out, "\"\\u0000\"");
}

// Clean text is passed in blocks (of 64, 16 or 8 bytes): an escape must be found at every place in
// and across those blocks, between bytes that need none (ASCII and UTF-8 alike).
TEST(StringEscapes, FoundAtEveryPlaceOfALongText) {
  for (const char special : {'"', '\\', '\n', '\x1f', '\0'}) {
    // 150 bytes make two blocks of 64, one of 16 and a tail of 6, so the escape also lands on
    // block edges and in the tail.
    for (std::size_t at = 0; at < 150; ++at) {
      std::string text(150, 'a');
      // 0xe9 is negative where char is signed; a signed "below 0x20" test would take it for a
      // control byte. The space below is 0x20 itself, the lowest byte that needs no escape.
      for (std::size_t i = 0; i < text.size(); i += 5) text[i] = '\xe9';
      for (std::size_t i = 3; i < text.size(); i += 7) text[i] = ' ';
      // Set after the filler so that neither loop can overwrite it.
      text[at] = special;
      std::string expected = "\"";
      for (const char c : text) {
        if (c == '"') expected += "\\\"";
        else if (c == '\\') expected += "\\\\";
        else if (c == '\n') expected += "\\n";
        else if (c == '\x1f') expected += "\\u001f";
        else if (c == '\0') expected += "\\u0000";
        else expected += c;
      }
      expected += '"';
      std::string out;
      append_string(out, text);
      EXPECT_EQ(out, expected) << "byte " << static_cast<int>(special) << " at " << at;
    }
  }
}

TEST(Writer, CompactPlacesCommasAndColons) {
  Writer writer;
  writer.begin_object();
  writer.key("a");
  writer.integer(-5);
  writer.key("b");
  writer.begin_array();
  writer.integer(std::uint64_t{18446744073709551615u});
  writer.number(2.0);
  writer.null();
  writer.boolean(false);
  writer.begin_object();
  writer.end_object();
  writer.begin_array();
  writer.end_array();
  writer.end_array();
  writer.key("c");
  writer.string("x");
  writer.key("d");
  // All 128 bits set, 2^128 - 1: the 39 digits must come out whole, not cut to 64 bits.
  writer.integer(~UInt128{0});
  writer.end_object();
  EXPECT_EQ(writer.text(),
            R"({"a":-5,"b":[18446744073709551615,2.0,null,false,{},[]],"c":"x","d":340282366920938463463374607431768211455})");
}

// Each level's commas stay its own across the 64 innermost levels and the deeper ones, going in
// and coming back out; the expected text is built beside it with one flag per level.
TEST(Writer, CommasOfDeeplyNestedArrays) {
  for (const int depth : {63, 64, 65, 130}) {
    Writer writer;
    std::string expected;
    std::vector<bool> has_value;
    auto value = [&](int number) {
      if (has_value.back()) expected += ',';
      has_value.back() = true;
      expected += std::to_string(number);
      writer.integer(number);
    };
    for (int level = 0; level < depth; ++level) {
      // An array is itself a value of the level around it, so it may need a comma there and marks
      // that level as filled. The outermost one has no such level.
      if (!has_value.empty()) {
        if (has_value.back()) expected += ',';
        has_value.back() = true;
      }
      writer.begin_array();
      expected += '[';
      has_value.push_back(false);
      // Only every third level gets a number before its child, so child arrays open both with and
      // without a comma: "[0,[[[3,[".
      if (level % 3 == 0) value(level);
    }
    for (int level = depth - 1; level >= 0; --level) {
      writer.end_array();
      expected += ']';
      has_value.pop_back();
      // The flag of the closed level is gone, so the number goes into the parent, after the child
      // just closed. Level 0 has no parent, and a second top-level value would not be JSON.
      if (level % 2 == 0 && !has_value.empty()) value(level);
    }
    EXPECT_EQ(writer.text(), expected) << depth;
  }
}

TEST(Writer, ReusedBufferStartsEmpty) {
  Writer first(kRelayRules);
  first.begin_object();
  first.key("a");
  first.integer(1);
  first.end_object();
  std::string buffer = first.take();
  // Taken before the move. The address can survive only if the characters are on the heap; text
  // held inside the string object itself would move with it.
  const auto* storage = buffer.data();
  Writer second(std::move(buffer), kRelayRules);
  second.begin_array();
  second.end_array();
  EXPECT_EQ(second.text(), "[]");
  EXPECT_EQ(second.text().data(), storage) << "the storage handed over is the one written";
}

TEST(Writer, LongCleanStringsStayInPlaceAndTheTextIsTheSame) {
  const std::string long_clean(300, 'A');
  std::string long_escaped(300, 'B');
  // The quote is the last byte, so the string can be judged clean only after a scan to its end.
  long_escaped[299] = '"';
  const Value message(Value::Object{{"action", "load"}, {"state", long_clean}, {"other", long_escaped},
                                    {"tail", Value::Array{Value(long_clean), Value(std::string("x"))}}});
  Writer writer;
  // The limit is inclusive: the strings are exactly 300 bytes long. Pieces kept in place point
  // into `message`, which must outlive their use.
  writer.keep_long_strings_in_place(300);
  write_value(writer, message, KeyOrder::as_stored);
  const auto pieces = writer.pieces();
  // In order: text up to the opening quote of "state", its 300 bytes, text up to the quote in
  // "tail" (with the escaped string), the 300 bytes there, and the rest.
  ASSERT_EQ(pieces.size(), 5u) << "the two clean long strings in place, the escaped one copied";
  EXPECT_EQ(pieces[1].data(), message.find("state")->if_string()->data());
  std::string joined;
  for (const auto piece : pieces) joined += piece;
  EXPECT_EQ(joined, value_to_json(message, kPluginRules, KeyOrder::as_stored));
  EXPECT_EQ(writer.size(), joined.size());

  Writer copying;
  write_value(copying, message, KeyOrder::as_stored);
  EXPECT_EQ(copying.pieces(), std::vector<std::string_view>{copying.text()}) << "by default every string is copied";
}

TEST(Writer, PrettyLayoutIndentsTwoSpaces) {
  Writer writer(kPluginRules, Layout::pretty);
  writer.begin_object();
  writer.key("contract");
  writer.string("brindlex.daemon.owner");
  writer.key("capabilities");
  writer.begin_array();
  writer.string("a");
  writer.string("b");
  writer.end_array();
  writer.key("empty");
  writer.begin_array();
  writer.end_array();
  writer.end_object();
  EXPECT_EQ(writer.text(),
            "{\n  \"contract\": \"brindlex.daemon.owner\",\n  \"capabilities\": [\n    \"a\",\n    \"b\"\n  ],\n"
            "  \"empty\": []\n}");
}

TEST(Writer, LossyStringRepairsAndCutsAtCharacterBoundary) {
  Writer writer;
  writer.begin_array();
  // 0xff occurs in no UTF-8 text and becomes U+FFFD, the bytes ef bf bd.
  writer.lossy_string("ok\xff!");
  // Three bytes would end on a lone c3; that half letter is dropped, not replaced, and two bytes
  // remain.
  writer.lossy_string("\xc3\xa9\xc3\xa9", 3);  // the cut falls inside the second letter
  writer.lossy_string("plain", 100);
  writer.end_array();
  EXPECT_EQ(writer.text(), "[\"ok\xef\xbf\xbd!\",\"\xc3\xa9\",\"plain\"]");
}

TEST(Writer, LogLineKeyByKey) {
  Writer writer;
  writer.begin_object();
  write_member(writer, "timestamp", std::string("2026-12-18T20:00:00.000Z"));
  write_member(writer, "level", std::string("WARN"));
  writer.key("fields");
  writer.begin_object();
  writer.key("message");
  // Here the text itself ends in half a letter, with no limit cutting it, so U+FFFD takes its
  // place.
  writer.lossy_string("peer sent \xc3");
  write_member(writer, "pid", std::uint32_t{42});
  write_member(writer, "ready", true);
  writer.end_object();
  write_member(writer, "target", std::string("brindlex_daemon"));
  writer.end_object();
  EXPECT_EQ(writer.text(),
            "{\"timestamp\":\"2026-12-18T20:00:00.000Z\",\"level\":\"WARN\",\"fields\":{\"message\":\"peer sent "
            "\xef\xbf\xbd\",\"pid\":42,\"ready\":true},\"target\":\"brindlex_daemon\"}");
}

TEST(Writer, RelayRulesWriteTheExponentSign) {
  Writer writer(kRelayRules);
  writer.number(1e16);
  EXPECT_EQ(writer.text(), "1e+16");
}

TEST(ValueWriting, AscendingKeysKeepTheValueSetLast) {
  Value value = Value::object();
  value.set("type", "x");
  value.set("reason", "y");
  value.set("ab", 1);
  value.set("a", 2);
  auto* members = value.if_object();
  // Pushed straight into the member list, because set() would not show how a repeated key is
  // written: sorted output keeps only the last value, 3, while stored order keeps both.
  members->push_back({"a", Value(3)});  // a repeat as a parse would keep it
  EXPECT_EQ(value_to_json(value), R"({"a":3,"ab":1,"reason":"y","type":"x"})");
  EXPECT_EQ(value_to_json(value, kPluginRules, KeyOrder::as_stored), R"({"type":"x","reason":"y","ab":1,"a":2,"a":3})");
  Value number(5);
  // Setting a member on a number turns it into an object; the 5 is lost.
  number.set("a", 1);
  EXPECT_EQ(value_to_json(number), R"({"a":1})");
  Value utf8 = Value::object();
  // Keys sort by unsigned byte: 0xc3 comes after 'z' (0x7a), where signed chars would put it
  // first.
  utf8.set("\xc3\xa9", 1);
  utf8.set("z", 2);
  EXPECT_EQ(value_to_json(utf8), "{\"z\":2,\"\xc3\xa9\":1}");
}

}  // namespace
}  // namespace brindlex::json
