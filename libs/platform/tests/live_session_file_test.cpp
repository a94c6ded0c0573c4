#include "brindlex/platform/live_session_file.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "brindlex/platform/child_process.hpp"
#include "brindlex/platform/private_files.hpp"
#include "brindlex/test_support/temporary_folder.hpp"

namespace brindlex::platform {
namespace {

using namespace std::chrono_literals;

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(LiveSessionFile, IsNewOwnerOnlyHeldAndGoesWithItsOwner) {
  test_support::TemporaryFolder folder;
  ASSERT_TRUE(ensure_private_folder(folder.path() / "sessions"));
  const auto path = folder.path() / "sessions" / "one.json";
  {
    auto file = LiveSessionFile::create(path, R"({"url":"x"})");
    ASSERT_TRUE(file) << file.error().text();
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600U);
    EXPECT_EQ(read_text(path), R"({"url":"x"})");
    EXPECT_EQ(live_session_file_is_held(path), true);
    EXPECT_FALSE(LiveSessionFile::create(path, "other")) << "the file must be new";
    EXPECT_EQ(read_text(path), R"({"url":"x"})") << "and the failed attempt leaves it alone";
  }
  EXPECT_FALSE(std::filesystem::exists(path)) << "removed with its owner";

  {
    auto file = LiveSessionFile::create(path, "mine");
    ASSERT_TRUE(file);
    ASSERT_TRUE(write_file_atomically(path, "someone else's"));
  }
  EXPECT_EQ(read_text(path), "someone else's") << "a replaced file is not ours to remove";
}

// The child makes the file and ends as the case says; the parent looks at what is left.
TEST(LiveSessionFile, AKilledWritersFileStaysButIsNotHeldWhileExitAndFatalSignalsRemoveIt) {
  struct Case {
    const char* name;
    int how;  // 0: killed outright, 1: exit, 2: abort, 3: segmentation fault
    bool left_behind;
  };
  const Case cases[] = {{"killed", 0, true}, {"exit", 1, false}, {"abort", 2, false}, {"segfault", 3, false}};
  for (const Case& item : cases) {
    test_support::TemporaryFolder folder;
    const auto path = folder.path() / "session.json";
    auto child = ChildProcess::start_function({}, [&]() -> int {
      auto file = LiveSessionFile::create(path, "live");
      if (!file) return 2;
      if (item.how == 1) std::exit(0);
      if (item.how == 2) std::abort();
      if (item.how == 3) ::raise(SIGSEGV);
      for (;;) ::pause();
    });
    ASSERT_TRUE(child) << item.name;
    if (item.how == 0) {
      const auto limit = std::chrono::steady_clock::now() + 20s;  // a safety net only
      while (!(std::filesystem::exists(path) && live_session_file_is_held(path).value_or(false)) &&
             std::chrono::steady_clock::now() < limit) {
        std::this_thread::sleep_for(2ms);
      }
      ASSERT_TRUE(child->signal(ProcessSignal::kill));
    }
    auto status = child->wait(20s);
    ASSERT_TRUE(status && *status) << item.name;
    EXPECT_NE((*status)->value, 2) << item.name << ": the child could not create the file";
    EXPECT_EQ(std::filesystem::exists(path), item.left_behind) << item.name;
    if (item.left_behind) {
      EXPECT_EQ(live_session_file_is_held(path), false) << "a stale file is told apart by its lock";
    }
  }
}

}  // namespace
}  // namespace brindlex::platform
