/*
 * Checks what is reported about a path without reading it, then a reader that opens regular files
 * only, either by path or beneath a root folder. The tests build small trees of files, links and
 * pipes and compare size, kind and failure. For the reader the point is which file is reached: a
 * link is refused rather than followed, and a relative path may not leave its root.
 */
#include "brindlex/platform/file_status.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>

#include <array>
#include <fstream>
#include <vector>

#include "brindlex/test_support/temporary_folder.hpp"

namespace brindlex::platform {
namespace {

TEST(FileStatus, ReportsKindSizeAndTimeWithoutFollowingALink) {
  test_support::TemporaryFolder folder;
  const auto file = folder.path() / "file";
  std::ofstream(file) << "12345";
  // The first entry leaves the access time alone, the second sets the modification time.
  // 1'700'000'000 seconds times 1'000'000'000 plus 123'456'789 gives the nanoseconds expected
  // below.
  const std::array<timespec, 2> times{timespec{0, UTIME_OMIT}, timespec{1'700'000'000, 123'456'789}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times.data(), 0), 0);
  std::filesystem::create_symlink(file, folder.path() / "link");

  const auto plain = file_status(file, false);
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->kind, PathKind::regular_file);
  EXPECT_EQ(plain->bytes, 5U);
  EXPECT_EQ(plain->modified_nanoseconds, 1'700'000'000'123'456'789U);
  // With false the link itself is described; with true its target is, which shows as the target's
  // five bytes.
  EXPECT_EQ(file_status(folder.path() / "link", false)->kind, PathKind::link);
  EXPECT_EQ(file_status(folder.path() / "link", true)->bytes, 5U);
  EXPECT_EQ(file_status(folder.path(), false)->kind, PathKind::directory);

  // A time before 1970 leaves the nanoseconds empty instead of wrapping to a huge unsigned count,
  // while the rest of the status is still returned.
  const std::array<timespec, 2> before_1970{timespec{0, UTIME_OMIT}, timespec{-10, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), before_1970.data(), 0), 0);
  EXPECT_FALSE(file_status(file, false)->modified_nanoseconds.has_value());
  EXPECT_FALSE(file_status(folder.path() / "missing", false).has_value());
}

TEST(RegularFileReader, ReadsARegularFileAndRefusesEverythingElse) {
  test_support::TemporaryFolder folder;
  const auto file = folder.path() / "file";
  std::ofstream(file) << "abcdef";
  auto reader = RegularFileReader::open(file);
  ASSERT_TRUE(reader.has_value());
  EXPECT_EQ(reader->status().bytes, 6U);
  std::array<std::uint8_t, 4> buffer{};
  // Six bytes through a buffer of four come as 4, then 2, then 0: the end of the file is a
  // successful read of nothing, not an error.
  EXPECT_EQ(reader->read(buffer).value(), 4U);
  EXPECT_EQ(buffer[3], 'd');
  EXPECT_EQ(reader->read(buffer).value(), 2U);
  EXPECT_EQ(reader->read(buffer).value(), 0U);

  std::filesystem::create_symlink(file, folder.path() / "link");
  ASSERT_EQ(::mkfifo((folder.path() / "fifo").c_str(), 0600), 0);
  // The link points at a readable regular file and is refused all the same; the pipe has no
  // writer, so an open that waited for one would never return.
  for (const char* name : {"link", "fifo", "."}) {
    const auto refused = RegularFileReader::open(folder.path() / name);
    ASSERT_FALSE(refused.has_value()) << name;
    EXPECT_EQ(refused.error().kind, RegularFileReader::OpenFailure::not_regular) << name;
  }
  const auto missing = RegularFileReader::open(folder.path() / "missing");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind, RegularFileReader::OpenFailure::io);
}

TEST(RegularFileReader, OpensBeneathItsRootWithoutAnyLinkOnTheWay) {
  test_support::TemporaryFolder folder;
  const auto root = folder.path() / "root";
  std::filesystem::create_directories(root / "bank");
  std::filesystem::create_directories(folder.path() / "elsewhere");
  // The two contents differ in length, six bytes against seven, so the size checked below also
  // tells which file was opened.
  std::ofstream(root / "bank" / "preset") << "inside";
  std::ofstream(folder.path() / "elsewhere" / "preset") << "outside";
  std::filesystem::create_directory_symlink(folder.path() / "elsewhere", root / "linked");
  std::filesystem::create_symlink(folder.path() / "elsewhere" / "preset", root / "bank" / "link");
  std::filesystem::create_directory_symlink(root, folder.path() / "root-link");
  ASSERT_EQ(::mkfifo((root / "fifo").c_str(), 0600), 0);
  using Failure = RegularFileReader::BeneathFailure;
  const auto inside = RegularFileReader::open_beneath(root, "bank/preset");
  ASSERT_TRUE(inside.has_value());
  EXPECT_EQ(inside->status().bytes, 6U);
  // One attempt that must fail: the root to open, the path below it and the failure expected.
  struct Case {
    std::filesystem::path root;
    std::filesystem::path relative;
    Failure expected;
  };
  // The first four paths all lead to a file that exists, so only the rule against leaving the root
  // can refuse them: a linked folder on the way, a link as the last part, a step up, and an
  // absolute path. In the last row the path is good and the root itself is a link.
  const std::vector<Case> refused{
      {root, "linked/preset", Failure::escapes},
      {root, "bank/link", Failure::escapes},
      {root, "../elsewhere/preset", Failure::escapes},
      {root, folder.path() / "elsewhere" / "preset", Failure::escapes},
      {root, "bank/missing", Failure::missing},
      {root, "fifo", Failure::not_regular},
      {root, "bank", Failure::not_regular},
      {folder.path() / "root-link", "bank/preset", Failure::root},
  };
  for (const auto& c : refused) {
    const auto opened = RegularFileReader::open_beneath(c.root, c.relative);
    ASSERT_FALSE(opened.has_value()) << c.relative;
    EXPECT_EQ(opened.error().kind, c.expected) << c.relative;
  }
}

}  // namespace
}  // namespace brindlex::platform
