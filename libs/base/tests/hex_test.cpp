#include "brindlex/base/hex.hpp"

#include <gtest/gtest.h>

namespace brindlex::base {
namespace {

TEST(Hex, EncodesLowerCaseAndDecodesStrictly) {
  const std::vector<std::uint8_t> bytes{0x00, 0x0f, 0xa5, 0xff};
  EXPECT_EQ(hex_encode(bytes), "000fa5ff");
  EXPECT_EQ(*hex_decode("000fa5ff"), bytes);
  EXPECT_EQ(*hex_decode("000FA5FF", HexCase::either), bytes);

  const auto upper = hex_decode("000FA5FF");
  ASSERT_FALSE(upper.has_value());
  EXPECT_EQ(upper.error().text(), "invalid hexadecimal digit at offset 3");
  EXPECT_EQ(hex_decode("abc").error().text(), "hexadecimal text has an odd length");
  EXPECT_FALSE(hex_decode("0g").has_value());
  EXPECT_TRUE(hex_decode("")->empty());
}

TEST(Hex, WritesANumberWithoutLeadingZeros) {
  EXPECT_EQ(hex_number(0), "0");
  EXPECT_EQ(hex_number(0x1F), "1f");
  EXPECT_EQ(hex_number(0x100), "100");
  EXPECT_EQ(hex_number(UINT64_MAX), "ffffffffffffffff");
}

}  // namespace
}  // namespace brindlex::base
