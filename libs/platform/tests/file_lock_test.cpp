/*
 * Exercises an exclusive lock on a file path against a second taker in the same process, a taker
 * in a child process, and a file deleted under its holder. Each test makes its own folder and
 * shares no state with the others. An attempt yields either a lock object or an error, whose kind
 * tells a busy lock from a file that could not be opened.
 */
#include "brindlex/platform/file_lock.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "brindlex/test_support/child_process.hpp"
#include "brindlex/test_support/temporary_folder.hpp"

namespace brindlex::platform {
namespace {

using test_support::TemporaryFolder;

TEST(ExclusiveFileLock, ASecondLockInTheSameProcessIsRefusedUntilRelease) {
  TemporaryFolder folder;
  const auto path = folder.path() / "service.lock";
  auto first = ExclusiveFileLock::try_acquire(path);
  ASSERT_TRUE(first.has_value()) << first.error().text();

  const auto second = ExclusiveFileLock::try_acquire(path);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().kind, FileLockError::Kind::held_elsewhere);

  // The later attempt succeeds while `first` is still in scope, so it is this call, not the
  // destructor, that frees the lock.
  ASSERT_TRUE(first->release().has_value());
  EXPECT_FALSE(first->held());
  EXPECT_TRUE(first->release().has_value());  // a second release does nothing
  EXPECT_TRUE(ExclusiveFileLock::try_acquire(path).has_value());
}

TEST(ExclusiveFileLock, IsRefusedToAnotherProcessAndFreedWhenTheHolderDrops) {
  TemporaryFolder folder;
  const auto path = folder.path() / "service.lock";
  auto held = ExclusiveFileLock::try_acquire(path);
  ASSERT_TRUE(held.has_value());

  auto child_status = [&path] {
    // The number tells the outcomes apart: 0 for a lock gained, 3 for one held elsewhere, 4 for
    // another error, so a failed open cannot pass for a refusal.
    return test_support::run_in_child([&path] {
             const auto attempt = ExclusiveFileLock::try_acquire(path);
             return attempt ? 0 : (attempt.error().kind == FileLockError::Kind::held_elsewhere ? 3 : 4);
           })
        .status;
  };
  EXPECT_EQ(child_status(), 3);
  // Assigning an error destroys the lock object stored in `held`, so the lock goes by destruction
  // and without release(). Nothing reads the kind given here.
  held = std::unexpected(FileLockError{FileLockError::Kind::lock});  // drops the lock
  EXPECT_EQ(child_status(), 0);
}

TEST(ExclusiveFileLock, KeepsTheFileContentAndFollowsAReplacedFile) {
  TemporaryFolder folder;
  const auto path = folder.path() / "service.lock";
  std::ofstream(path) << "left by someone";
  auto first = ExclusiveFileLock::try_acquire(path);
  ASSERT_TRUE(first.has_value());
  std::string content;
  std::getline(std::ifstream(path), content);
  EXPECT_EQ(content, "left by someone");  // never truncated
  EXPECT_TRUE(first->still_at(path));

  // Deleting the lock file leaves the holder with a lock on a file nobody can find any more; a new
  // attempt locks the file that the path names now.
  std::filesystem::remove(path);
  // `first` was never released, yet the next attempt must succeed: the two locks are on different
  // files that had the same name.
  EXPECT_FALSE(first->still_at(path));
  auto second = ExclusiveFileLock::try_acquire(path);
  ASSERT_TRUE(second.has_value());
  EXPECT_TRUE(second->still_at(path));
}

TEST(ExclusiveFileLock, ReportsAFolderThatDoesNotExistAsAnOpenFailure) {
  TemporaryFolder folder;
  const auto attempt = ExclusiveFileLock::try_acquire(folder.path() / "missing" / "service.lock");
  ASSERT_FALSE(attempt.has_value());
  EXPECT_EQ(attempt.error().kind, FileLockError::Kind::open);
  EXPECT_EQ(attempt.error().detail(), "No such file or directory");
}

}  // namespace
}  // namespace brindlex::platform
