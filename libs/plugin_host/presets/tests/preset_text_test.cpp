/*
 * Checks the cleaning of preset texts for display and the splitting of tag strings into a list.
 * Cleaning works on UTF-8 and is limited in bytes; tag parsing adds to a list the caller keeps, so
 * several calls share one set of distinct tags.
 */
#include "brindlex/plugin_host/presets/preset_text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brindlex::plugin_host::presets {
namespace {

TEST(PresetText, CleansDisplayTexts) {
  struct Case {
    std::string got;
    std::string expected;
  };
  const std::string euro = "\xe2\x82\xac";
  // An absolute path shrinks to its last part, while the relative "Lead/Saw" keeps its slash. With
  // the three-byte euro sign, 95 + 3 passes the 96-byte limit, so the whole character goes rather
  // than part of it. The split literal keeps B from being read as a hex digit of \x01.
  const Case cases[] = {
      {preset_display_text("C:\\Users\\Ann\\Ann Smith"), "Ann Smith"},
      {preset_display_text("/Factory/"), ""},
      {preset_display_text("  Lead/Saw  "), "Lead/Saw"},
      {preset_text_sanitize(std::string(100, 'c')), std::string(96, 'c')},
      {preset_text_sanitize(std::string(95, 'c') + euro), std::string(95, 'c')},
      {preset_text_sanitize("\xc2\xa0 A\x01" "B\xc2\x9f \xc2\xa0"), "AB"},
  };
  for (const Case& test : cases) EXPECT_EQ(test.got, test.expected);
}

TEST(PresetText, SplitsTagsAtBarsAndKeepsTheFirstEightDistinct) {
  std::vector<std::string> tags;
  preset_tags_parse("Bass|Dark", tags);
  // "bass" equals the stored "Bass" when case is ignored; the first spelling stays.
  preset_tags_parse("bass|Pluck", tags);
  EXPECT_EQ(tags, (std::vector<std::string>{"Bass", "Dark", "Pluck"}));

  std::vector<std::string> pieces;
  // A piece of 49 bytes is dropped, not shortened, while 48 bytes pass; blank pieces vanish.
  preset_tags_parse("  Warm  ||" + std::string(49, 'x') + "|" + std::string(48, 'y') + "| |", pieces);
  EXPECT_EQ(pieces, (std::vector<std::string>{"Warm", std::string(48, 'y')}));

  std::vector<std::string> nine;
  preset_tags_parse("t1|t2|t3|t4|t5|t6|t7|t8|t9", nine);
  EXPECT_EQ(nine.size(), 8u);
  EXPECT_EQ(nine.back(), "t8");
}

}  // namespace
}  // namespace brindlex::plugin_host::presets
