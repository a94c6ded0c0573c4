/*
 * Creates session files through private_session_file_create inside a temporary folder and checks
 * their content, permissions and lifetime. The returned object owns the file, and the last
 * argument decides whether the file is removed when that object is destroyed. A path that already
 * exists and a folder that others may write both come back as errors.
 */
#include "brindlex/plugin_host/nested_clap/private_session_file.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "brindlex/test_support/temporary_folder.hpp"

namespace brindlex::plugin_host::nested_clap {
namespace {

namespace fs = std::filesystem;

TEST(PrivateSessionFile, IsOwnerOnlyNewAndGoesWithItsOwnerWhenAsked) {
  test_support::TemporaryFolder folder;
  // Group and other write bits are cleared first, because creation is refused in a folder that
  // others may write.
  fs::permissions(folder.path(), fs::perms::owner_all, fs::perm_options::replace);
  const fs::path kept = folder.path() / "kept.session";
  const fs::path temporary = folder.path() / "temporary.session";
  {
    auto file = PrivateSessionFile::private_session_file_create(kept, "token", false);
    ASSERT_TRUE(file.has_value()) << file.error().text();
    auto gone = PrivateSessionFile::private_session_file_create(temporary, "token", true);
    ASSERT_TRUE(gone.has_value());
    EXPECT_EQ(fs::status(kept).permissions(), fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(test_support::file_content(kept), "token");
    EXPECT_TRUE(fs::exists(temporary));
    auto twice = PrivateSessionFile::private_session_file_create(kept, "other", false);
    ASSERT_FALSE(twice.has_value());
    EXPECT_EQ(twice.error().text(), "Could not create private mirror session file: File exists");
  }
  // Both owners were destroyed at the closing brace above, so what differs now comes from the flag
  // alone.
  EXPECT_TRUE(fs::exists(kept));
  EXPECT_FALSE(fs::exists(temporary));

  // A folder that others may write is refused before anything is created in it.
  const fs::path shared = folder.path() / "shared";
  fs::create_directory(shared);
  // Replacing the mode sets these bits exactly; the umask does not mask them as it does at
  // creation.
  fs::permissions(shared, fs::perms::owner_all | fs::perms::group_write | fs::perms::others_write,
                  fs::perm_options::replace);
  auto refused = PrivateSessionFile::private_session_file_create(shared / "x.session", "token", false);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().text().starts_with("Could not create private mirror session file: the directory is "
                                                 "writable by other users"))
      << refused.error().text();
  EXPECT_FALSE(fs::exists(shared / "x.session"));
}

}  // namespace
}  // namespace brindlex::plugin_host::nested_clap
