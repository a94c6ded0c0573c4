/*
 * Checks a file that exists only as long as the object, or the process, that made it. Creation
 * writes the content and holds a lock; the file goes when its owner is destroyed, exits or dies by
 * a signal it can catch. After an outright kill the file stays, and its free lock marks it as
 * stale. Cases that end a process run in a child, and the parent then inspects the folder.
 */
#include "brindlex/platform/live_session_file.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "brindlex/platform/child_process.hpp"
#include "brindlex/platform/private_files.hpp"
#include "brindlex/test_support/eventually.hpp"
#include "brindlex/test_support/temporary_folder.hpp"

namespace brindlex::platform {
namespace {

using namespace std::chrono_literals;

// Returns the whole content; a file that cannot be opened gives an empty string, so a comparison
// with real content fails.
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
    // The mask drops the file type bits and leaves the permissions: read and write for the owner,
    // nothing for others.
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
    // Puts other content at the path while `file` is alive, so its destructor must notice that the
    // path no longer names the file it made.
    ASSERT_TRUE(write_file_atomically(path, "someone else's"));
  }
  EXPECT_EQ(read_text(path), "someone else's") << "a replaced file is not ours to remove";
}

// The child makes the file and ends as the case says; the parent looks at what is left.
TEST(LiveSessionFile, AKilledWritersFileStaysButIsNotHeldWhileExitAndFatalSignalsRemoveIt) {
  // One way for the child to end, and whether its file should still be there afterwards.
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
      // std::exit does not destroy local objects, so the destructor of `file` never runs; the file
      // has to be removed by something that runs at process exit. The abort and the raised signal
      // below skip the destructor too.
      if (item.how == 1) std::exit(0);
      if (item.how == 2) std::abort();
      if (item.how == 3) ::raise(SIGSEGV);
      // Keeps the lock held until the parent's kill arrives.
      for (;;) ::pause();
    });
    ASSERT_TRUE(child) << item.name;
    // The parent waits until the file is there and locked, since a kill before that could leave no
    // file to look at. This signal cannot be caught, so the child gets no chance to clean up.
    if (item.how == 0) {
      (void)test_support::eventually(
          [&] { return std::filesystem::exists(path) && live_session_file_is_held(path).value_or(false); }, 20s, 2ms);
      ASSERT_TRUE(child->signal(ProcessSignal::kill));
    }
    auto status = child->wait(20s);
    ASSERT_TRUE(status && *status) << item.name;
    EXPECT_NE((*status)->value, 2) << item.name << ": the child could not create the file";
    EXPECT_EQ(std::filesystem::exists(path), item.left_behind) << item.name;
    if (item.left_behind) {
      // The system drops a process's locks when it dies, so the file is present but reads as not
      // held.
      EXPECT_EQ(live_session_file_is_held(path), false) << "a stale file is told apart by its lock";
    }
  }
}

// A DAW with many instances each holding a session: well past the first block of slots, every
// file is created, and a fatal signal still removes them all.
TEST(LiveSessionFile, ManyLiveAtOnceAreAllCreatedAndAllRemovedByAFatalSignal) {
  constexpr int kFiles = 70;
  test_support::TemporaryFolder folder;
  const auto path_of = [&](int i) { return folder.path() / ("session-" + std::to_string(i) + ".json"); };
  {
    // A growing vector moves its elements, so ownership of a file has to pass along with the move.
    // This round ends by destructors, the child's round below by a signal.
    std::vector<LiveSessionFile> files;
    for (int i = 0; i < kFiles; ++i) {
      auto file = LiveSessionFile::create(path_of(i), "live");
      ASSERT_TRUE(file) << "file " << i + 1 << ": " << file.error().text();
      files.push_back(std::move(*file));
    }
  }
  for (int i = 0; i < kFiles; ++i) EXPECT_FALSE(std::filesystem::exists(path_of(i))) << i;

  auto child = ChildProcess::start_function({}, [&]() -> int {
    std::vector<LiveSessionFile> files;
    for (int i = 0; i < kFiles; ++i) {
      auto file = LiveSessionFile::create(path_of(i), "live");
      if (!file) return 2;
      files.push_back(std::move(*file));
    }
    ::raise(SIGSEGV);
    return 3;
  });
  ASSERT_TRUE(child);
  auto status = child->wait(20s);
  ASSERT_TRUE(status && *status);
  EXPECT_NE((*status)->value, 2) << "the child could not create every file";
  for (int i = 0; i < kFiles; ++i) EXPECT_FALSE(std::filesystem::exists(path_of(i))) << i;
}

// A crash reporter that installs its handler between two creates and calls the one it replaced
// (ours) must not be called back by ours: the two would call each other until the stack ran out.
std::atomic<int> g_reporter_calls{0};  // lock-free, so a handler may touch it
// Filled by sigaction in the child with the handler the reporter replaced, and read when the
// reporter passes the signal on.
struct sigaction g_reporter_previous {};
// The first call passes the signal on; a second one means a loop, and ends the process with 42 for
// the parent to recognise. Only write and _exit are used for that, as both may be called inside a
// signal handler.
void chaining_reporter(int number, siginfo_t* info, void* context) {
  if (g_reporter_calls.fetch_add(1) > 0) {
    static constexpr char kLoop[] = "reporter called again\n";
    (void)!::write(2, kLoop, sizeof kLoop - 1);
    ::_exit(42);
  }
  // Only a handler of the three-argument form can be called this way; without the flag the field
  // is not valid to use.
  if ((g_reporter_previous.sa_flags & SA_SIGINFO) != 0 && g_reporter_previous.sa_sigaction != nullptr) {
    g_reporter_previous.sa_sigaction(number, info, context);
  }
}

TEST(LiveSessionFile, AHandlerChainingToOursIsNotCalledBackAndTheFilesStillGo) {
  test_support::TemporaryFolder folder;
  const auto first_path = folder.path() / "first.json";
  const auto second_path = folder.path() / "second.json";
  auto child = ChildProcess::start_function({}, [&]() -> int {
    auto first = LiveSessionFile::create(first_path, "first");
    if (!first) return 2;
    struct sigaction reporter {};
    reporter.sa_sigaction = chaining_reporter;
    reporter.sa_flags = SA_SIGINFO;
    sigemptyset(&reporter.sa_mask);
    // The order matters: `first` is created before the reporter takes over, so the saved handler
    // is ours, and `second` is created after it, when the current handler is the reporter's.
    if (::sigaction(SIGSEGV, &reporter, &g_reporter_previous) != 0) return 4;
    auto second = LiveSessionFile::create(second_path, "second");
    if (!second) return 2;
    ::raise(SIGSEGV);
    return 3;
  });
  ASSERT_TRUE(child);
  auto status = child->wait(20s);
  ASSERT_TRUE(status && *status);
  // The kind is checked along with the number, so only a real exit with 42 counts as the loop.
  EXPECT_FALSE((*status)->kind == ExitStatus::Kind::exited && (*status)->value == 42)
      << "our handler called the reporter back";
  EXPECT_FALSE((*status)->kind == ExitStatus::Kind::exited && ((*status)->value == 2 || (*status)->value == 4));
  EXPECT_FALSE(std::filesystem::exists(first_path));
  EXPECT_FALSE(std::filesystem::exists(second_path));
}

}  // namespace
}  // namespace brindlex::platform
