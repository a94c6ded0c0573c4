/*
 * Checks in real temporary folders that the private locate refuses loose permissions and a linked
 * owner file, while the plain locate accepts every one of the same layouts. Each case writes a
 * sample record, sets the modes and compares the endpoint or the full error text with one expected
 * string. A last step covers a folder that has no owner file.
 */
#include "brindlex/daemon_discovery/discovery.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "brindlex/plugin_bridge/daemon_owner.hpp"
#include "brindlex/plugin_bridge/testing/sample_owner_metadata.hpp"
#include "brindlex/test_support/temporary_folder.hpp"

namespace brindlex::daemon_discovery {
namespace {

std::string owner_file_text(std::string endpoint) {
  plugin_bridge::OwnerMetadata metadata = plugin_bridge::testing::sample_owner_metadata(std::move(endpoint));
  metadata.port = 4000;
  return plugin_bridge::owner_metadata_to_json(metadata).value();
}

// A connection that carries the user's presets trusts only a folder and an owner file that no other
// user could have written.
TEST(DaemonOwnerPrivate, RefusesAFolderOrOwnerFileOthersCouldHaveWritten) {
  struct Case {
    const char* name;
    std::filesystem::perms folder_mode;
    std::filesystem::perms file_mode;
    bool file_is_link;
    std::string outcome;  // the endpoint, or the error text
  };
  // For the file only write access counts: 0644 passes although others can read it, and 0660
  // fails. The folder is held to more, since 0750 grants no write access and still fails.
  const std::vector<Case> cases = {
      {"private", std::filesystem::perms{0700}, std::filesystem::perms{0600}, false, "ws://127.0.0.1:4000/"},
      {"readable file", std::filesystem::perms{0700}, std::filesystem::perms{0644}, false, "ws://127.0.0.1:4000/"},
      {"folder others may enter", std::filesystem::perms{0750}, std::filesystem::perms{0600}, false,
       "daemon runtime directory is not private: the directory is open to other users (mode 0750)"},
      {"folder others may write", std::filesystem::perms{0770}, std::filesystem::perms{0600}, false,
       "daemon runtime directory is not private: the directory is writable by other users (mode 0770)"},
      {"file the group may write", std::filesystem::perms{0700}, std::filesystem::perms{0660}, false, "daemon owner file is not private: the file is writable by other users"},
      {"file is a link", std::filesystem::perms{0700}, std::filesystem::perms{0600}, true, "daemon owner file is not private: the file is not a regular file"},
  };
  for (const auto& c : cases) {
    test_support::TemporaryFolder root;
    const auto folder = root.path() / "run";
    std::filesystem::create_directory(folder);
    const auto owner = folder / kDaemonOwnerFileName;
    const auto real = c.file_is_link ? root.path() / "elsewhere.json" : owner;
    // The temporary stream closes at the end of this statement, so the record is on disk before
    // the modes change and the file is read.
    std::ofstream(real) << owner_file_text("ws://127.0.0.1:4000/");
    // Setting the mode explicitly replaces whatever the umask left at creation.
    std::filesystem::permissions(real, c.file_mode);
    if (c.file_is_link) std::filesystem::create_symlink(real, owner);
    std::filesystem::permissions(folder, c.folder_mode);
    const auto located = daemon_owner_locate_private(folder);
    EXPECT_EQ(located ? *located : located.error().text(), c.outcome) << c.name;
    // The plain locate keeps reading such a folder: only the user-data connection is stricter.
    EXPECT_TRUE(daemon_owner_locate(folder).has_value()) << c.name;
  }
  // The open failure surfaces with its path, because the locate runs before the permission checks.
  test_support::TemporaryFolder empty;
  EXPECT_EQ(daemon_owner_locate_private(empty.path()).error().text(),
            (empty.path() / kDaemonOwnerFileName).string() + ": No such file or directory");
}

}  // namespace
}  // namespace brindlex::daemon_discovery
