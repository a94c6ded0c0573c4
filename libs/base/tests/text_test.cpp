#include "brindlex/base/text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brindlex::base {
namespace {

TEST(Text, BlankTrimsUnicodeWhiteSpace) {
  struct Case {
    std::string text;
    bool blank;
  };
  const Case cases[] = {
      {"", true},
      {" \t\r\n\v\f", true},
      {"\xc2\xa0\xe2\x80\x83\xe3\x80\x80", true},  // U+00A0, U+2003, U+3000
      {"\xc2\x85", true},                          // U+0085 NEXT LINE is White_Space
      {"\xe2\x80\x8b", false},                     // U+200B ZERO WIDTH SPACE is not
      {" a ", false},
      {"\xff", false},  // invalid UTF-8 is not blank
  };
  for (const Case& c : cases) EXPECT_EQ(is_blank(c.text), c.blank) << c.text;
  EXPECT_EQ(trim_white_space("\xc2\xa0 ab c\xe3\x80\x80"), "ab c");
}

TEST(Text, NulAndControlCharacters) {
  EXPECT_TRUE(contains_nul(std::string("a\0b", 3)));
  EXPECT_FALSE(contains_nul("ab"));
  EXPECT_TRUE(contains_control("a\x1f"));
  EXPECT_TRUE(contains_control("a\x7f"));
  EXPECT_TRUE(contains_control("a\xc2\x9f"));   // U+009F
  EXPECT_FALSE(contains_control("a\xc2\xa0"));  // U+00A0
  EXPECT_FALSE(contains_control("plain text"));
}

TEST(Text, Utf8Validation) {
  struct Case {
    std::string text;
    std::optional<std::size_t> first_invalid;
  };
  const Case cases[] = {
      {"ascii", std::nullopt},
      {"\xf0\x9f\x8e\xb9", std::nullopt},  // U+1F3B9
      {"a\xc0\xaf", 1},                    // over-long
      {"ab\xed\xa0\x80", 2},               // surrogate
      {"\xf4\x90\x80\x80", 0},             // beyond U+10FFFF
      {"abc\xe2\x82", 3},                  // truncated
      {"\x80", 0},                         // lone continuation
  };
  for (const Case& c : cases) EXPECT_EQ(first_invalid_utf8(c.text), c.first_invalid) << c.text;
  EXPECT_EQ(replace_invalid_utf8("a\xffz"), "a\xef\xbf\xbdz");
}

// The answer a byte at a time, as the word-wise scan must give it.
std::optional<std::size_t> first_invalid_byte_by_byte(std::string_view text) {
  std::size_t offset = 0;
  while (offset < text.size()) {
    const auto decoded = decode_utf8_at(text, offset);
    if (!decoded) return offset;
    offset += decoded->length;
  }
  return std::nullopt;
}

// Each sequence at every position of ASCII texts long enough to cross the scan's 8- and 16-byte
// words, with ASCII or another sequence after it, read through a view whose next byte is invalid.
TEST(Text, Utf8ValidationAgreesWithTheByteByByteAnswerAtEveryBoundary) {
  const std::string sequences[] = {
      "\xc3\xa9",          "\xe2\x82\xac",       "\xf0\x9f\x8e\xb9", "\x80",     "\xbf",
      "\xc0\xaf",          "\xc1\xbf",          "\xc2",              "\xe2\x82", "\xf0\x9f\x8e",
      "\xed\xa0\x80",      "\xf4\x90\x80\x80",   "\xf5\x80\x80\x80",   "\xfe",     "\xff",
      "\xe0\x80\x80",      "\xc3\x28",           "\x7f",
  };
  for (const std::string& sequence : sequences) {
    for (std::size_t before = 0; before <= 34; ++before) {
      for (const std::string& after : {std::string(), std::string(19, 'z'), std::string("\xc3\xa9") + "abc"}) {
        const std::string text = std::string(before, 'a') + sequence + after;
        const std::string backing = text + "\xff";
        const std::string_view view(backing.data(), text.size());
        ASSERT_EQ(first_invalid_utf8(view), first_invalid_byte_by_byte(view))
            << "sequence of " << sequence.size() << " bytes after " << before << ", then " << after.size();
      }
    }
  }
  for (std::size_t length = 0; length <= 48; ++length) {
    const std::string plain(length, 'q');
    EXPECT_EQ(first_invalid_utf8(plain), std::nullopt) << length;
    EXPECT_EQ(first_invalid_utf8(plain + "\x80"), length) << length;
  }
}

TEST(Text, CutCharacterIsAValidCharacterLackingItsEnd) {
  struct Case {
    std::string text;
    bool cut;
  };
  const Case cases[] = {
      {"\xc3", true},          {"\xe0\xa0", true},     {"\xed\x9f", true},     {"\xf0\x90\x80", true},
      {"\xf4\x8f\xbf", true}, {"", false},            {"a", false},           {"\xc3\xa9", false},
      {"\xe0\x80", false},     {"\xed\xa0", false},     {"\xf0\x8f", false},    {"\xf4\x90", false},
      {"\xc1", false},          {"\xf5", false},         {"\x80", false},         {"\xf0\x90\x80\x80", false},
      {"\xc3" "a", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_cut_utf8_character(c.text), c.cut) << testing::PrintToString(c.text);
}

TEST(Text, AppendWritesEveryScalarValueAndReplacesTheRest) {
  struct Case {
    char32_t code_point;
    std::string expected;
  };
  const Case cases[] = {
      {0x24, "\x24"},           {0x7f, "\x7f"},
      {0x80, "\xc2\x80"},       {0x7ff, "\xdf\xbf"},
      {0x800, "\xe0\xa0\x80"},  {0xd7ff, "\xed\x9f\xbf"},
      {0xd800, "\xef\xbf\xbd"}, {0xdfff, "\xef\xbf\xbd"},  // surrogates
      {0xffff, "\xef\xbf\xbf"}, {0x10000, "\xf0\x90\x80\x80"},
      {0x10ffff, "\xf4\x8f\xbf\xbf"}, {0x110000, "\xef\xbf\xbd"},
  };
  for (const Case& c : cases) {
    std::string out;
    append_utf8(out, c.code_point);
    EXPECT_EQ(out, c.expected) << static_cast<std::uint32_t>(c.code_point);
    EXPECT_TRUE(is_valid_utf8(out));
  }
}

TEST(Text, TruncateNeverSplitsACharacter) {
  const std::string text = "a\xc3\xa9\xe2\x82\xac";  // a, é (2 bytes), € (3 bytes)
  EXPECT_EQ(truncate_utf8(text, 10), text);
  EXPECT_EQ(truncate_utf8(text, 6), text);
  EXPECT_EQ(truncate_utf8(text, 5), "a\xc3\xa9");
  EXPECT_EQ(truncate_utf8(text, 4), "a\xc3\xa9");
  EXPECT_EQ(truncate_utf8(text, 2), "a");
  EXPECT_EQ(truncate_utf8(text, 0), "");
}

TEST(Text, TruncateCutsStrayBytesLikeCharacters) {
  struct Case {
    std::string text;
    std::size_t max_bytes;
    std::string expected;
  };
  const Case cases[] = {
      {"ab\x80\x80\x80\x80", 3, "ab\x80"},              // stray continuation bytes after ASCII
      {"ab\x80\x80\x80\x80", 5, "ab\x80\x80\x80"},
      {"\xc3\xa9\x80\x80", 3, "\xc3\xa9\x80"},            // after a whole character
      {"\xc3\xa9\x80\x80", 1, ""},                       // inside the character
      {"\xf0\x9f\x8e\xb9z", 3, ""},                       // inside a four-byte character
      {"\xf0\x9f\x8e\xb9z", 4, "\xf0\x9f\x8e\xb9"},
      {"ab\xe2\x82z", 3, "ab\xe2"},                       // a lead byte whose sequence is broken
      {"a\xff\xfe", 2, "a\xff"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(truncate_utf8(c.text, c.max_bytes), c.expected) << c.text << " to " << c.max_bytes;
  }
}

TEST(Text, FirstCharactersCountCodePointsNotBytes) {
  struct Case {
    std::string text;
    std::size_t count;
    std::string expected;
  };
  const Case cases[] = {
      {std::string(100, 'a'), 80, std::string(80, 'a')},
      {"short", 80, "short"},
      {"\xc3\xa9\xc3\xa9\xc3\xa9", 2, "\xc3\xa9\xc3\xa9"},  // two-byte characters
      {"ab\xf0\x9f\x8e\xb5" "cd", 3, "ab\xf0\x9f\x8e\xb5"},  // a four-byte character is one
      {"a\x80\x80" "b", 3, "a\x80\x80"},                       // each stray byte counts as one
      {"ab\xe2\x82z", 3, "ab\xe2"},                            // a broken sequence's lead byte too
      {"abc", 0, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(first_characters(c.text, c.count), c.expected) << c.text << " to " << c.count;
  }
}

TEST(Text, TrimLeavesInvalidSequencesInPlace) {
  struct Case {
    std::string text;
    std::string trimmed;
  };
  const Case cases[] = {
      {" \x80 ", "\x80"},                                  // stray continuation byte
      {"\xe3 \xe3\x80\x80", "\xe3"},                       // broken lead, then U+3000
      {"\x80\x80\x80\xc2\xa0", "\x80\x80\x80"},           // continuation bytes, then U+00A0
      {"\xc2\xa0\xe2\x80", "\xe2\x80"},                    // U+00A0, then a truncated U+2000
      {"x\xa0", "x\xa0"},                                  // U+00A0's last byte alone is not space
      {"\xe2\x80\x80\x80 ", "\x80"},                       // U+2000, a stray byte, a space
  };
  for (const Case& c : cases) EXPECT_EQ(trim_white_space(c.text), c.trimmed) << c.text;
}

// The cutting and trimming functions look backwards from the end; a plain forward walk over the
// characters (a stray byte counting as one) must agree with them on every short byte string.
TEST(Text, BackwardStepsAgreeWithAForwardWalk) {
  struct Unit {
    std::size_t start;
    std::size_t length;
    bool white_space;
  };
  const auto units_of = [](std::string_view text) {
    std::vector<Unit> units;
    for (std::size_t offset = 0; offset < text.size();) {
      const auto decoded = decode_utf8_at(text, offset);
      const std::size_t length = decoded ? decoded->length : 1;
      units.push_back({offset, length, decoded && is_white_space(decoded->code_point)});
      offset += length;
    }
    return units;
  };
  // Pieces of ASCII, U+00A0, U+2000, U+1F3B9 and bytes that are never valid.
  const std::string_view alphabet[] = {"a", " ", "\xc2", "\xa0", "\xe2", "\x80", "\xf0", "\x9f", "\x8e", "\xb9", "\xff"};
  std::vector<std::string> texts{""};
  for (int length = 1; length <= 4; ++length) {
    std::vector<std::string> longer;
    for (const auto& text : texts) {
      if (text.size() + 1 != static_cast<std::size_t>(length)) continue;
      for (const auto piece : alphabet) longer.push_back(text + std::string(piece));
    }
    texts.insert(texts.end(), longer.begin(), longer.end());
  }
  for (const auto& text : texts) {
    const auto units = units_of(text);
    for (std::size_t max_bytes = 0; max_bytes <= text.size(); ++max_bytes) {
      std::size_t end = 0;
      for (const Unit& unit : units) {
        if (unit.start + unit.length > max_bytes) break;
        end = unit.start + unit.length;
      }
      ASSERT_EQ(truncate_utf8(text, max_bytes), text.substr(0, end)) << text << " to " << max_bytes;
    }
    std::size_t first = 0;
    std::size_t last = units.size();
    while (first < last && units[first].white_space) ++first;
    while (last > first && units[last - 1].white_space) --last;
    const std::size_t begin = first < units.size() ? units[first].start : text.size();
    const std::size_t end = last > first ? units[last - 1].start + units[last - 1].length : begin;
    ASSERT_EQ(trim_white_space(text), std::string_view(text).substr(begin, end - begin)) << text;
  }
}

TEST(Text, QuotedTextEscapesWhatWouldEndOrBreakTheQuote) {
  const struct {
    std::string_view text;
    std::string_view quoted;
  } cases[] = {
      {"", "\"\""},
      {"plain", "\"plain\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"a\\b", "\"a\\\\b\""},
      {"one\ntwo\r\tthree", "\"one\\ntwo\\r\\tthree\""},
      {"caf\xc3\xa9 \x01", "\"caf\xc3\xa9 \x01\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(quoted_text(c.text), c.quoted) << c.text;
  }
}

}  // namespace
}  // namespace brindlex::base
