/*
 * Fills a folder with one entry of each kind and checks that the listing reports each entry
 * itself, with its name as raw bytes, its kind and its size. The entries are gathered in a map by
 * name, so their order does not matter.
 */
#include "brindlex/platform/directory_entries.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "brindlex/test_support/fifo.hpp"
#include "brindlex/test_support/temporary_folder.hpp"

namespace brindlex::platform {
namespace {

namespace fs = std::filesystem;

TEST(DirectoryEntries, EachEntryWithItsOwnKindAndSize) {
  test_support::TemporaryFolder folder("directory-entries");
  test_support::write_file_content(folder.path() / "file", "12345");
  fs::create_directory(folder.path() / "folder");
  fs::create_symlink(folder.path() / "file", folder.path() / "link");
  fs::create_symlink(folder.path() / "folder", folder.path() / "folder-link");
  ASSERT_TRUE(test_support::make_fifo(folder.path() / "pipe"));
  const std::string raw_name = "caf\xE9";  // not UTF-8: the bytes as they are
  test_support::write_file_content(folder.path() / raw_name, "");

  auto entries = DirectoryEntries::open(folder.path(), false);
  ASSERT_TRUE(entries) << entries.error().text();
  std::map<std::string, DirectoryEntries::Entry> seen;
  // Two layers: the outer one is empty when the listing is done, the inner one is an entry or the
  // error met on the way.
  while (auto entry = entries->next_entry()) {
    ASSERT_TRUE(*entry) << entry->error().text();
    seen[entry->value().name] = entry->value();
  }
  // The six made above, so "." and ".." are not reported.
  ASSERT_EQ(seen.size(), 6u);
  EXPECT_EQ(seen["file"].kind, PathKind::regular_file);
  EXPECT_EQ(seen["file"].size, 5u);
  EXPECT_EQ(seen["folder"].kind, PathKind::directory);
  // Links are reported as links, not as what they point at.
  EXPECT_EQ(seen["link"].kind, PathKind::link);
  // A link's size is the length of the path stored in it, not the 5 bytes of the file it points
  // at.
  EXPECT_EQ(seen["link"].size, (folder.path() / "file").string().size());
  EXPECT_EQ(seen["folder-link"].kind, PathKind::link);
  EXPECT_EQ(seen["pipe"].kind, PathKind::other);
  EXPECT_EQ(seen[raw_name].kind, PathKind::regular_file);
}

}  // namespace
}  // namespace brindlex::platform
