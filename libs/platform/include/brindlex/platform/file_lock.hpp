#pragma once
// An exclusive lock on a file, held for as long as the object lives.
//
// The lock belongs to the open file itself (an open-file-description lock), so a second attempt
// fails in the same process as it does in another one, and closing some unrelated descriptor of
// the same file never drops it. After locking, the path is checked to still name the locked file:
// a lock taken on a file that was deleted or replaced meanwhile would guard nothing, so the attempt
// starts over on the file that the path now names.

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>

#include "brindlex/base/error.hpp"
#include "brindlex/platform/descriptor.hpp"

namespace brindlex::platform {

struct FileLockError {
  enum class Kind : std::uint8_t {
    open,            // the lock file cannot be opened or created
    held_elsewhere,  // another open file holds the lock
    lock,            // locking failed for another reason
  };
  Kind kind;
  int code = 0;  // errno

  [[nodiscard]] std::string detail() const;  // the operating system's text for `code`
  [[nodiscard]] std::string text() const;    // "<what failed>: <detail>"
};

class ExclusiveFileLock {
 public:
  // Opens (creating with mode 0600, never truncating) and locks the whole file without waiting.
  static base::Result<ExclusiveFileLock, FileLockError> try_acquire(const std::filesystem::path& path);

  ExclusiveFileLock(ExclusiveFileLock&& other) noexcept;
  ExclusiveFileLock& operator=(ExclusiveFileLock&& other) noexcept;
  ExclusiveFileLock(const ExclusiveFileLock&) = delete;
  ExclusiveFileLock& operator=(const ExclusiveFileLock&) = delete;
  ~ExclusiveFileLock();  // releases, ignoring errors

  // Unlocks and closes; the descriptor is closed even when the unlock fails. A second call does nothing.
  base::Result<void, base::SystemError> release();

  [[nodiscard]] bool held() const { return descriptor_.valid(); }
  // Whether the path still names the locked file (it may have been deleted or replaced since).
  [[nodiscard]] bool still_at(const std::filesystem::path& path) const;

 private:
  explicit ExclusiveFileLock(Descriptor descriptor) : descriptor_(std::move(descriptor)) {}
  Descriptor descriptor_;
};

}  // namespace brindlex::platform
