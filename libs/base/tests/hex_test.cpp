/*
 * Checks the hexadecimal encoder, the decoder, the number formatter and the digit-count test.
 * Decoding accepts lower case only unless the caller passes HexCase::either, and its failures are
 * checked down to their message text.
 */
#include "brindlex/base/hex.hpp"

#include <gtest/gtest.h>

namespace brindlex::base {
namespace {

TEST(Hex, EncodesLowerCaseAndDecodesStrictly) {
  // 0x00 and 0x0f show that each byte keeps its leading zero, unlike hex_number below.
  const std::vector<std::uint8_t> bytes{0x00, 0x0f, 0xa5, 0xff};
  EXPECT_EQ(hex_encode(bytes), "000fa5ff");
  EXPECT_EQ(*hex_decode("000fa5ff"), bytes);
  EXPECT_EQ(*hex_decode("000FA5FF", HexCase::either), bytes);

  const auto upper = hex_decode("000FA5FF");
  ASSERT_FALSE(upper.has_value());
  // The offset counts characters from zero, not decoded bytes: the first F of "000FA5FF" is at
  // index 3.
  EXPECT_EQ(upper.error().text(), "invalid hexadecimal digit at offset 3");
  // All three characters are valid digits, so only the length can be refused.
  EXPECT_EQ(hex_decode("abc").error().text(), "hexadecimal text has an odd length");
  EXPECT_FALSE(hex_decode("0g").has_value());
  // Empty text is a success holding no bytes, not an error.
  EXPECT_TRUE(hex_decode("")->empty());

  // Every byte value, two digits each, in order.
  std::vector<std::uint8_t> all(256);
  for (std::size_t i = 0; i < all.size(); ++i) all[i] = static_cast<std::uint8_t>(i);
  const std::string text = hex_encode(all);
  ASSERT_EQ(text.size(), 512U);
  EXPECT_EQ(text.substr(0, 6), "000102");
  // 512 characters less 6 is 506, where the digits of the last three bytes begin.
  EXPECT_EQ(text.substr(506), "fdfeff");
  EXPECT_EQ(*hex_decode(text), all);
  EXPECT_EQ(hex_encode({}), "");
}

TEST(Hex, WritesANumberWithoutLeadingZeros) {
  // Zero still gets one digit rather than an empty text.
  EXPECT_EQ(hex_number(0), "0");
  EXPECT_EQ(hex_number(0x1F), "1f");
  EXPECT_EQ(hex_number(0x100), "100");
  EXPECT_EQ(hex_number(UINT64_MAX), "ffffffffffffffff");
}

TEST(Hex, TellsTextOfExactlySoManyDigits) {
  struct Case {
    std::string_view text;
    std::size_t digits;
    HexCase accepted;
    bool expected;
  };
  // The count must match exactly, so valid digits fail when there is one too many or too few, and
  // empty text passes when zero are asked for.
  for (const Case& c : {Case{"09af", 4, HexCase::lower_only, true}, Case{"09aF", 4, HexCase::lower_only, false},
                        Case{"09aF", 4, HexCase::either, true}, Case{"09ag", 4, HexCase::either, false},
                        Case{"09af", 3, HexCase::lower_only, false}, Case{"09a", 4, HexCase::lower_only, false},
                        Case{"", 0, HexCase::lower_only, true}, Case{"0 9a", 4, HexCase::either, false}}) {
    EXPECT_EQ(is_hex_text(c.text, c.digits, c.accepted), c.expected) << c.text << " " << c.digits;
  }
}

}  // namespace
}  // namespace brindlex::base
