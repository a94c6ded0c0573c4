// Every test program runs in a home of its own: a suite installed for this user, the user's
// preferences and runtime folders must change no result.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

std::filesystem::path variable_path(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::filesystem::path() : std::filesystem::path(value);
}

bool inside(const std::filesystem::path& path, const std::filesystem::path& folder) {
  const auto relative = path.lexically_relative(folder);
  return !relative.empty() && *relative.begin() != "..";
}

TEST(PrivateHome, TheHomeIsEmptyAndNotTheUsersAndTheFoldersFollowIt) {
  const std::filesystem::path home = variable_path("HOME");
  ASSERT_TRUE(home.is_absolute()) << "HOME: " << home;
  const passwd* user = getpwuid(getuid());
  ASSERT_NE(user, nullptr);
  EXPECT_NE(std::filesystem::weakly_canonical(home), std::filesystem::weakly_canonical(user->pw_dir));
  // Nothing a previous run or another test left.
  EXPECT_TRUE(std::filesystem::is_directory(home));
  EXPECT_TRUE(std::filesystem::is_empty(home)) << home;

  // The XDG folders follow the home, as they do with nothing set.
  for (const char* name : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"}) {
    EXPECT_EQ(std::getenv(name), nullptr) << name << ": " << variable_path(name);
  }
  // A runtime folder of its own that only this user may enter, as the XDG rules ask of one.
  const std::filesystem::path runtime = variable_path("XDG_RUNTIME_DIR");
  ASSERT_TRUE(runtime.is_absolute()) << "XDG_RUNTIME_DIR: " << runtime;
  EXPECT_FALSE(inside(runtime, user->pw_dir)) << runtime;
  struct stat status {};
  ASSERT_EQ(stat(runtime.c_str(), &status), 0) << runtime;
  EXPECT_EQ(status.st_uid, getuid());
  EXPECT_EQ(status.st_mode & 0777, 0700u);

  // Nothing that points at the user's own daemon, helpers or session bus.
  for (const char* name : {"BRINDLEX_RUNTIME_DIR", "BRINDLEX_DAEMON_PORT", "BRINDLEX_NATIVE_HOST_EXECUTABLE",
                           "BRINDLEX_PRESET_WORKER", "CLAP_PATH", "VST3_PATH", "DBUS_SESSION_BUS_ADDRESS"}) {
    EXPECT_EQ(std::getenv(name), nullptr) << name;
  }
}

}  // namespace
