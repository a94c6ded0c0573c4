/*
 * Checks how the folders for documents, program data and shared data are derived from environment
 * variables and from the user's XDG settings file. The variables come from a lookup function
 * passed in, so the real environment of the test run plays no part.
 */
#include "brindlex/platform/document_folders.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <string>

#include "brindlex/test_support/temporary_folder.hpp"

namespace brindlex::platform {
namespace {

// The lookup owns its variables. A name not in the map is unset, which is different from one set
// to an empty text.
EnvironmentLookup lookup_of(std::map<std::string, std::string> variables) {
  return [variables = std::move(variables)](std::string_view name) -> std::optional<std::string> {
    const auto found = variables.find(std::string(name));
    return found == variables.end() ? std::nullopt : std::optional(found->second);
  };
}

TEST(DocumentFolders, FollowTheXdgRulesThenHome) {
  test_support::TemporaryFolder home;
  const std::string h = home.path().string();
  EXPECT_EQ(documents_folder(lookup_of({{"HOME", h}})), home.path() / "Documents");
  EXPECT_EQ(documents_folder(lookup_of({{"HOME", h}, {"XDG_DOCUMENTS_DIR", "/data/docs"}})), "/data/docs");
  // A relative path does not count, so the default below HOME is used.
  EXPECT_EQ(documents_folder(lookup_of({{"HOME", h}, {"XDG_DOCUMENTS_DIR", "docs"}})), home.path() / "Documents");
  // Written only now, since the checks above need a home without the settings file. From here on
  // $HOME/Papers replaces the default.
  std::filesystem::create_directories(home.path() / ".config");
  std::ofstream(home.path() / ".config" / "user-dirs.dirs") << "# written by xdg-user-dirs-update\n"
                                                             << "XDG_DESKTOP_DIR=\"$HOME/Desktop\"\n"
                                                             << "XDG_DOCUMENTS_DIR=\"$HOME/Papers\"\n";
  EXPECT_EQ(documents_folder(lookup_of({{"HOME", h}})), home.path() / "Papers");
  EXPECT_EQ(documents_folder(lookup_of({})), std::nullopt);

  EXPECT_EQ(program_data_folder(lookup_of({{"PROGRAMDATA", "/srv/programdata"}})), "/srv/programdata");
  EXPECT_EQ(program_data_folder(lookup_of({{"PROGRAMDATA", ""}})), std::nullopt);
  EXPECT_EQ(program_data_folder(lookup_of({})), std::nullopt);
}

TEST(DocumentFolders, SharedDataFoldersKeepTheListsOrder) {
  using Paths = std::vector<std::filesystem::path>;
  const Paths standard{"/usr/local/share", "/usr/share"};
  EXPECT_EQ(shared_data_folders(lookup_of({})), standard);
  EXPECT_EQ(shared_data_folders(lookup_of({{"XDG_DATA_DIRS", ""}})), standard);
  // The relative and the empty entry are dropped, and the other two keep their order.
  EXPECT_EQ(shared_data_folders(lookup_of({{"XDG_DATA_DIRS", "/opt/share:relative::/usr/share"}})),
            (Paths{"/opt/share", "/usr/share"}));
  // The standard folders stand in only for a list that is unset or empty, not for one whose
  // entries were all dropped.
  EXPECT_EQ(shared_data_folders(lookup_of({{"XDG_DATA_DIRS", "relative"}})), Paths{});
}

}  // namespace
}  // namespace brindlex::platform
