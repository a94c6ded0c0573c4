/*
 * Checks how read_c_text turns a C string from outside into checked text or an error that starts
 * with the caller's label. The bound counts bytes, and null, empty, overlong and malformed input
 * are refused.
 */
#include "brindlex/plugin_core/c_text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brindlex::plugin_core {
namespace {

TEST(CText, ReadsBoundedUtf8) {
  struct Case {
    const char* name;
    const char* text;
    std::size_t max_bytes;
    const char* error;  // null: accepted
  };
  // The two-byte character fills a bound of 2 exactly, which shows that bytes are counted and not
  // characters.
  const std::vector<Case> cases = {
      {"null", nullptr, 8, "plugin name is null"},
      {"empty", "", 8, "plugin name must contain 1..=8 bytes"},
      {"not UTF-8", "a\xc3", 8, "plugin name is not UTF-8"},
      {"exactly the bound", "12345678", 8, nullptr},
      {"one byte over", "123456789", 8, "plugin name must contain 1..=8 bytes"},
      {"two-byte character", "\xc3\xa9", 2, nullptr},
  };
  for (const auto& c : cases) {
    const auto read = read_c_text(c.text, c.max_bytes, "plugin name");
    if (c.error == nullptr) {
      ASSERT_TRUE(read.has_value()) << c.name;
      EXPECT_EQ(*read, c.text) << c.name;
    } else {
      ASSERT_FALSE(read.has_value()) << c.name;
      EXPECT_EQ(read.error().text(), c.error) << c.name;
    }
  }
}

TEST(CText, NeverScansPastTheBoundPlusOne) {
  // No NUL anywhere in the buffer: the scan must stop at max_bytes + 1, inside it.
  const std::vector<char> unterminated(9, 'x');
  const auto read = read_c_text(unterminated.data(), 8, "instance id");
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().text(), "instance id must contain 1..=8 bytes");
}

}  // namespace
}  // namespace brindlex::plugin_core
