/*
 * Checks two ways of reading a file under a byte limit. One returns at most that many bytes from
 * the start and also works on a device; the other takes whole regular files only and refuses one
 * over the limit instead of cutting it. Failures are told apart by the operation that failed or by
 * a kind.
 */
#include "brindlex/platform/file_read.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "brindlex/test_support/temporary_folder.hpp"

namespace brindlex::platform {
namespace {

TEST(ReadFilePrefix, StopsAtTheLimitEvenOnAnEndlessDevice) {
  // The device has no end, so only counting can stop the read. The limit is odd, so reading on to
  // the end of an even-sized block would show in the size.
  const auto zeros = read_file_prefix("/dev/zero", 100001);
  ASSERT_TRUE(zeros.has_value());
  EXPECT_EQ(zeros->size(), 100001U);

  test_support::TemporaryFolder folder;
  const auto file = folder.path() / "small";
  std::ofstream(file) << "abc";
  EXPECT_EQ(read_file_prefix(file, 10).value(), "abc");
  EXPECT_EQ(read_file_prefix(file, 2).value(), "ab");
}

TEST(ReadFilePrefix, NamesWhatFailed) {
  test_support::TemporaryFolder folder;
  const auto missing = read_file_prefix(folder.path() / "missing", 10);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().operation, "open");
  EXPECT_EQ(missing.error().code, kNoSuchFileCode);

  // On Linux a folder can be opened for reading and fails only at the read itself, hence another
  // operation than for the missing file.
  const auto directory = read_file_prefix(folder.path(), 10);
  ASSERT_FALSE(directory.has_value());
  EXPECT_EQ(directory.error().operation, "read");
  EXPECT_EQ(directory.error().text(), "read: Is a directory");
}

TEST(ReadRegularFile, RefusesLinksPipesFoldersAndOversizeFiles) {
  test_support::TemporaryFolder folder;
  const auto file = folder.path() / "file";
  std::ofstream(file) << "12345";
  auto read = read_regular_file(file, 5);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(*read, "12345");
  using Kind = RegularFileError::Kind;
  // The limit is inclusive: five bytes pass with 5 and are refused with 4.
  EXPECT_EQ(read_regular_file(file, 4).error().kind, Kind::too_large);
  std::filesystem::create_symlink(file, folder.path() / "link");
  EXPECT_EQ(read_regular_file(folder.path() / "link", 5).error().kind, Kind::not_regular);
  // Nobody opens the writing end, so a plain blocking open for reading would hang the test here.
  ASSERT_EQ(mkfifo((folder.path() / "pipe").c_str(), 0600), 0);
  EXPECT_EQ(read_regular_file(folder.path() / "pipe", 5).error().kind, Kind::not_regular) << "refused, not waited on";
  EXPECT_EQ(read_regular_file(folder.path(), 5).error().kind, Kind::not_regular);
  const auto missing = read_regular_file(folder.path() / "missing", 5);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().text(), "open: No such file or directory");
}

}  // namespace
}  // namespace brindlex::platform
