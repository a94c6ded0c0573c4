#include "brindlex/platform/file_lock.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace brindlex::platform {
namespace {

// A path that keeps being replaced under us is not a lock file we can trust; give up after this.
constexpr int kMaxAttempts = 16;

int lock_whole_file(int descriptor, short type) {
  struct flock request {};
  request.l_type = type;
  request.l_whence = SEEK_SET;
  request.l_start = 0;
  request.l_len = 0;  // to the end of the file, however long it grows
  request.l_pid = 0;  // required by open-file-description locks
  return fcntl(descriptor, F_OFD_SETLK, &request);
}

bool same_file(int descriptor, const std::filesystem::path& path) {
  struct stat opened {};
  struct stat named {};
  if (fstat(descriptor, &opened) != 0 || stat(path.c_str(), &named) != 0) {
    return false;
  }
  return opened.st_dev == named.st_dev && opened.st_ino == named.st_ino;
}

}  // namespace

std::string FileLockError::detail() const { return std::strerror(code); }

std::string FileLockError::text() const {
  switch (kind) {
    case Kind::open:
      return "open lock file: " + detail();
    case Kind::held_elsewhere:
      return "lock file is held elsewhere: " + detail();
    case Kind::lock:
      return "lock file: " + detail();
  }
  return detail();
}

base::Result<ExclusiveFileLock, FileLockError> ExclusiveFileLock::try_acquire(const std::filesystem::path& path) {
  for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
    Descriptor descriptor(open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (!descriptor.valid()) {
      return std::unexpected(FileLockError{FileLockError::Kind::open, errno});
    }
    const int number = descriptor.get();
    ExclusiveFileLock lock(std::move(descriptor));
    if (lock_whole_file(number, F_WRLCK) != 0) {
      const int code = errno;
      const auto kind = (code == EAGAIN || code == EACCES) ? FileLockError::Kind::held_elsewhere
                                                            : FileLockError::Kind::lock;
      return std::unexpected(FileLockError{kind, code});
    }
    if (same_file(number, path)) {
      return lock;
    }
    // The file was deleted or replaced between open and lock: try again on what the path names now.
  }
  return std::unexpected(FileLockError{FileLockError::Kind::lock, ESTALE});
}

ExclusiveFileLock::ExclusiveFileLock(ExclusiveFileLock&& other) noexcept = default;

ExclusiveFileLock& ExclusiveFileLock::operator=(ExclusiveFileLock&& other) noexcept {
  if (this != &other) {
    (void)release();  // the lock is replaced; its unlock failing changes nothing for the caller
    descriptor_ = std::move(other.descriptor_);
  }
  return *this;
}

ExclusiveFileLock::~ExclusiveFileLock() { (void)release(); }  // nobody is left to hear of a failure

base::Result<void, base::SystemError> ExclusiveFileLock::release() {
  if (!descriptor_.valid()) {
    return {};
  }
  Descriptor descriptor = std::move(descriptor_);
  const bool unlocked = lock_whole_file(descriptor.get(), F_UNLCK) == 0;
  const int code = errno;
  (void)descriptor.close();  // closing drops the lock too, so only the unlock's failure is news
  if (!unlocked) {
    return std::unexpected(base::SystemError{"unlock", code});
  }
  return {};
}

bool ExclusiveFileLock::still_at(const std::filesystem::path& path) const {
  return descriptor_.valid() && same_file(descriptor_.get(), path);
}

}  // namespace brindlex::platform
