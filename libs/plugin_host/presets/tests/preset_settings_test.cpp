/*
 * Checks how the preset index settings are decoded from JSON and how they are loaded from
 * settings.json in a folder. The first test feeds texts straight to the decoder and compares
 * either the decoded values or the exact error message. The second goes through the file system
 * and tells apart a missing file, which gives defaults, from a file that is there but unusable,
 * which gives nothing.
 */
#include "brindlex/plugin_host/presets/preset_settings.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "brindlex/test_support/temporary_folder.hpp"

namespace brindlex::plugin_host::presets {
namespace {

// Builds settings text with the given number of bank names, each one letter repeated to the given
// length: banks(2, 3) gives {"excludedBanks":["aaa","bbb"]}. The letters start again after 26
// names, so longer lists contain duplicates.
std::string banks(std::size_t count, std::size_t bytes) {
  std::string list = R"({"excludedBanks":[)";
  for (std::size_t index = 0; index < count; ++index) {
    if (index > 0) list += ",";
    list += "\"" + std::string(bytes, static_cast<char>('a' + index % 26)) + "\"";
  }
  return list + "]}";
}

TEST(PresetIndexSettingsJson, ReadsItsTwoKeysWithDefaults) {
  struct Case {
    std::string text;
    std::string outcome;  // "community <0|1> banks <n>" or the decode error's message
  };
  // The array form fills the fields by position, community first, and may stop early. Repeated
  // banks are kept, so ["A","A"] counts 2. Keys are case-sensitive, and null is a wrong type
  // rather than an absent value.
  const Case cases[] = {
      {"{}", "community 0 banks 0"},
      {R"({"community":true})", "community 1 banks 0"},
      {R"({"excludedBanks":["A","A"],"community":false})", "community 0 banks 2"},
      {"[true]", "community 1 banks 0"},
      {R"([false,["x"]])", "community 0 banks 1"},
      {R"({"Community":true})", "unknown field `Community`, expected `community` or `excludedBanks`"},
      {R"({"community":null})", "invalid type: null, expected a boolean"},
      {R"({"community":1})", "invalid type: integer `1`, expected a boolean"},
      {R"({"excludedBanks":null})", "invalid type: null, expected a sequence"},
      {R"({"community":true,"community":true})", "duplicate field `community`"},
  };
  for (const Case& test : cases) {
    const auto decoded = preset_index_settings_from_json(test.text);
    const std::string outcome = decoded ? "community " + std::to_string(decoded->community) + " banks " +
                                              std::to_string(decoded->excluded_banks.size())
                                        : decoded.error().message;
    EXPECT_EQ(outcome, test.outcome) << test.text;
  }
}

TEST(PluginSettingsLoad, GivesDefaultsForNoFileAndNothingForAnUnusableOne) {
  const test_support::TemporaryFolder folder;
  EXPECT_EQ(plugin_settings_load(folder.path()), PresetIndexSettings{});
  struct Case {
    std::string content;
    bool loads;
  };
  // The limits are tested on both sides: 128 banks and 96 bytes load, 129 or 97 do not. The text
  // {"community":true} is 18 bytes, so padding of the limit minus 18 fills the file exactly and
  // minus 17 makes it one byte too long. Trailing spaces are valid JSON, so size alone decides.
  const Case cases[] = {
      {R"({"community":true})", true},
      {banks(128, 96), true},
      {banks(129, 1), false},
      {banks(1, 97), false},
      {R"({"community":true})" + std::string(kPresetSettingsFileBytes - 18, ' '), true},
      {R"({"community":true})" + std::string(kPresetSettingsFileBytes - 17, ' '), false},
      {"not json", false},
  };
  for (const Case& test : cases) {
    test_support::write_file_content(folder.path() / "settings.json", test.content);
    EXPECT_EQ(plugin_settings_load(folder.path()).has_value(), test.loads) << test.content.substr(0, 40);
  }
  // The file has to go before a folder can take its name. A folder there counts as unusable, not
  // as missing, so no defaults come back.
  std::filesystem::remove(folder.path() / "settings.json");
  std::filesystem::create_directory(folder.path() / "settings.json");
  EXPECT_FALSE(plugin_settings_load(folder.path()));
  // A link is not followed, even to good settings.
  std::filesystem::remove(folder.path() / "settings.json");
  // The same text loads when it is stored as settings.json itself, so the refusal below comes from
  // the link.
  test_support::write_file_content(folder.path() / "elsewhere.json", R"({"community":true})");
  std::filesystem::create_symlink(folder.path() / "elsewhere.json", folder.path() / "settings.json");
  EXPECT_FALSE(plugin_settings_load(folder.path()));
}

}  // namespace
}  // namespace brindlex::plugin_host::presets
