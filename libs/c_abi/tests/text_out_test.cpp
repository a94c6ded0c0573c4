// The two text-out forms at their edges: a buffer one short, exact, empty texts and no buffer, and a
// cut that never ends inside a UTF-8 sequence.
#include "brindlex/c_abi/text_out.hpp"

#include <gtest/gtest.h>

#include <array>
#include <new>
#include <string>
#include <string_view>

#include "brindlex/c_abi/entry.hpp"

namespace brindlex::c_abi {
namespace {

struct TextCase {
  std::string_view text;
  std::size_t capacity;
  std::string_view cut;  // what copy_cut_text leaves
  bool whole;            // whether copy_whole_text copies
};

TEST(TextOut, CutsAfterAWholeCharacterOrCopiesTheWholeTextOrNothing) {
  const TextCase cases[] = {
      {"abc", 4, "abc", true},
      {"abc", 3, "ab", false},
      {"abc", 1, "", false},
      {"", 1, "", true},
      {"h\xC3\xA9", 3, "h", false},  // two bytes of "é" do not fit beside "h" and the NUL
      {"h\xC3\xA9", 4, "h\xC3\xA9", true},
  };
  for (const TextCase& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " into " + std::to_string(c.capacity));
    std::array<char, 8> cut{};
    cut.fill('#');
    EXPECT_EQ(copy_cut_text(c.text, cut.data(), c.capacity), c.cut.size());
    EXPECT_EQ(std::string_view(cut.data()), c.cut);

    std::array<char, 8> whole{};
    whole.fill('#');
    EXPECT_EQ(copy_whole_text(c.text, whole.data(), c.capacity), c.whole);
    if (c.whole) {
      EXPECT_EQ(std::string_view(whole.data()), c.text);
    } else {
      EXPECT_EQ(whole[0], '#') << "nothing written";
    }
  }
  EXPECT_EQ(copy_cut_text("abc", nullptr, 4), 0u);
  EXPECT_FALSE(copy_whole_text("abc", nullptr, 4));
  char one = '#';
  EXPECT_EQ(copy_cut_text("abc", &one, 0), 0u);
  EXPECT_EQ(one, '#');
}

TEST(GuardedEntry, AThrowBecomesTheFailureValueAndAResultPassesThrough) {
  EXPECT_EQ(guarded_entry<int>(4, [] { return 0; }), 0);
  EXPECT_EQ(guarded_entry<int>(4, []() -> int { throw std::bad_alloc(); }), 4);
  bool ran = false;
  guarded_entry([&] {
    ran = true;
    throw 1;
  });
  EXPECT_TRUE(ran);
}

}  // namespace
}  // namespace brindlex::c_abi
