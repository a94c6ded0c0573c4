/*
 * Starts real Xvfb servers and checks who may connect, which files stand on disk while one runs,
 * and that they are gone after stop. Both tests are skipped where Xvfb is not installed. The first
 * follows one display from start to stop, so its later checks need the paths and the socket
 * identity recorded while the server was running.
 */
#include "brindlex/platform/private_display.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <utility>

namespace brindlex::platform {
namespace {

PrivateDisplayOptions small(std::uint32_t width, std::uint32_t height) {
  PrivateDisplayOptions options;
  options.width = width;
  options.height = height;
  return options;
}

// Which file a path names now: its inode and its change time, so that a file made later in its
// place, even on a reused inode, is told apart.
std::optional<std::pair<ino_t, std::pair<long, long>>> file_identity(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  return std::pair{info.st_ino, std::pair<long, long>{info.st_ctim.tv_sec, info.st_ctim.tv_nsec}};
}

std::uint32_t mode_of(const std::filesystem::path& path) {
  struct stat info {};
  // The mask drops the file type and keeps the permission and special bits. A failed stat gives 0,
  // which matches neither mode expected below.
  return ::stat(path.c_str(), &info) == 0 ? info.st_mode & 07777U : 0U;
}

TEST(PrivateDisplay, ServesOnlyTheCookieAndLeavesNothingWhenStopped) {
  if (!find_program("Xvfb")) GTEST_SKIP() << "Xvfb is not installed";
  auto display = PrivateDisplay::start(small(320, 200));
  ASSERT_TRUE(display) << display.error().text();
  ASSERT_TRUE(display->running());
  const std::string name = display->name();
  ASSERT_EQ(name.rfind(':', 0), 0U);
  // A name such as ":7" leaves "7", the part that the socket and lock file names contain.
  const std::string number = name.substr(1);

  EXPECT_TRUE(x_display_admits(name, display->cookie()));
  EXPECT_FALSE(x_display_admits(name, std::nullopt)) << "no cookie, no entry";
  auto wrong = display->cookie();
  // One flipped bit keeps the length right, so the refusal rests on the value of the cookie alone.
  wrong[0] ^= 1;
  EXPECT_FALSE(x_display_admits(name, wrong));

  const auto authority = display->authority_file();
  EXPECT_EQ(mode_of(authority), 0600U);
  EXPECT_EQ(mode_of(authority.parent_path()), 0700U);
  // One Xauthority entry with an empty address and display number: five two-byte fields, the 18
  // letters of the protocol name and the 16-byte cookie make 44 bytes.
  EXPECT_EQ(std::filesystem::file_size(authority), 2U + 2U + 2U + 2U + 18U + 2U + 16U);

  const std::string socket = "/tmp/.X11-unix/X" + number;
  const auto served = file_identity(socket);
  ASSERT_TRUE(served) << "the server listens on its socket";
  display->stop();
  EXPECT_FALSE(display->running());
  EXPECT_FALSE(std::filesystem::exists(authority));
  EXPECT_FALSE(std::filesystem::exists(authority.parent_path()));
  // Another X server beside the tests may take the freed number at once: its socket is a new file.
  EXPECT_NE(file_identity(socket), served) << "the server removed its socket";
  EXPECT_FALSE(std::filesystem::exists("/tmp/.X" + number + "-lock"));
  EXPECT_FALSE(x_display_admits(name, display->cookie()));
}

TEST(PrivateDisplay, TwoAtOnceGetTheirOwnNumbers) {
  if (!find_program("Xvfb")) GTEST_SKIP() << "Xvfb is not installed";
  auto first = PrivateDisplay::start(small(64, 64));
  // The first display is still running here, so its number is taken.
  auto second = PrivateDisplay::start(small(64, 64));
  ASSERT_TRUE(first && second);
  EXPECT_NE(first->name(), second->name());
  EXPECT_FALSE(x_display_admits(first->name(), second->cookie()));
  EXPECT_TRUE(x_display_admits(second->name(), second->cookie()));
}

}  // namespace
}  // namespace brindlex::platform
