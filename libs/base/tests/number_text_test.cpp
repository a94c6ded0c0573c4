/*
 * Pins the exact characters the number formatters return, from signed zero and NaN to the largest
 * double and the largest unsigned 64-bit integer.
 */
#include "brindlex/base/number_text.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace brindlex::base {
namespace {

TEST(NumberText, ExactTexts) {
  EXPECT_EQ(shortest_text(0.1), "0.1");
  EXPECT_EQ(shortest_text(-0.0), "-0");
  EXPECT_EQ(shortest_text(1e16), "1e+16");
  // Formatted in float precision: the same value widened to double would need 0.10000000149011612.
  EXPECT_EQ(shortest_text(0.1f), "0.1");
  EXPECT_EQ(shortest_text(std::numeric_limits<double>::quiet_NaN()), "NaN");
  EXPECT_EQ(shortest_text(-std::numeric_limits<double>::infinity()), "-inf");

  EXPECT_EQ(plain_decimal_text(2.0), "2");
  EXPECT_EQ(plain_decimal_text(-0.25), "-0.25");
  EXPECT_EQ(plain_decimal_text(1e-7), "0.0000001");
  EXPECT_EQ(plain_decimal_text(1.5e20), "150000000000000000000");
  EXPECT_EQ(plain_decimal_text(std::numeric_limits<double>::max()).size(), 309U);

  EXPECT_EQ(fixed_text(1.0 / 3.0, 3), "0.333");
  EXPECT_EQ(fixed_text(2.5, 0), "2");  // round half to even, as to_chars does
  // More digits than any fixed-size buffer holds: the largest double with 200 decimals.
  const std::string widest = fixed_text(-std::numeric_limits<double>::max(), 200);
  // Sign, 309 integer digits, point and 200 decimals: 511 characters.
  EXPECT_EQ(widest.size(), 1U + 309U + 1U + 200U);
  EXPECT_TRUE(widest.starts_with("-17976931348623157"));
  EXPECT_TRUE(widest.ends_with("." + std::string(200, '0')));
  EXPECT_EQ(integer_text(std::int64_t{-42}), "-42");
  // This value does not fit a signed 64-bit integer, so a detour through one would print -1.
  EXPECT_EQ(integer_text(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615");
}

}  // namespace
}  // namespace brindlex::base
