/*
 * Checks how the per-user data folder is chosen from environment variables and which folders are
 * built below it. The variables come from a map wrapped as a lookup function, so the results do
 * not depend on the environment of the machine that runs the tests. Only path text is compared;
 * none of the folders has to exist.
 */
#include "brindlex/platform/user_folders.hpp"

#include <gtest/gtest.h>

#include <map>

namespace brindlex::platform {
namespace {

EnvironmentLookup lookup_in(std::map<std::string, std::string> variables) {
  // The map is moved into the closure, so the lookup stays valid after this function returns. A
  // variable set to an empty string is returned as such and stays distinct from an absent one.
  return [variables = std::move(variables)](std::string_view name) -> std::optional<std::string> {
    const auto found = variables.find(std::string(name));
    if (found == variables.end()) {
      return std::nullopt;
    }
    return found->second;
  };
}

TEST(LocalDataFolder, FollowsTheDataHomeRulesWithHomeAsFallback) {
  struct Case {
    std::map<std::string, std::string> variables;
    std::string expected;
  };
  const Case cases[] = {
      {{{"XDG_DATA_HOME", "/data"}, {"HOME", "/home/u"}}, "/data"},
      {{{"HOME", "/home/u"}}, "/home/u/.local/share"},
      {{{"XDG_DATA_HOME", ""}, {"HOME", "/home/u"}}, "/home/u/.local/share"},
      // A relative data home is invalid and ignored.
      {{{"XDG_DATA_HOME", "data"}, {"HOME", "/home/u"}}, "/home/u/.local/share"},
  };
  for (const auto& test : cases) {
    const auto folder = local_data_folder(lookup_in(test.variables));
    ASSERT_TRUE(folder.has_value()) << test.expected;
    EXPECT_EQ(folder->string(), test.expected);
  }
}

TEST(LocalDataFolder, WithoutHomeNamesTheMissingVariable) {
  // Both ways to end up without a base: nothing set at all, and an empty HOME beside a relative
  // data home. The error names HOME, the last fallback, in both.
  for (const auto& variables : {std::map<std::string, std::string>{},
                                std::map<std::string, std::string>{{"HOME", ""}, {"XDG_DATA_HOME", "rel"}}}) {
    const auto folder = local_data_folder(lookup_in(variables));
    ASSERT_FALSE(folder.has_value());
    EXPECT_EQ(folder.error().text(), "environment variable `HOME` is unavailable");
  }
}

TEST(SuiteFolders, AreNamedBelowTheLocalDataFolder) {
  const std::filesystem::path local("/home/u/.local/share");
  EXPECT_EQ(runtime_folder(local).string(), "/home/u/.local/share/Brindlex/run");
  EXPECT_EQ(audition_library_folder(local).string(), "/home/u/.local/share/Brindlex/library");
}

}  // namespace
}  // namespace brindlex::platform
