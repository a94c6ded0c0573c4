/*
 * Reports a path's kind, size and modification time, and opens regular files for reading in
 * pieces. A RegularFileReader comes from open, which takes a path as it is, or from open_beneath,
 * which keeps the lookup inside a given folder. Both inspect the opened descriptor rather than the
 * path, so the status kept in the reader belongs to the file it reads. read moves along the file,
 * while read_at takes its own offset.
 */
#include "brindlex/platform/file_status.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

namespace brindlex::platform {
namespace {

FileStatus status_of(const struct stat& info) {
  FileStatus status;
  if (S_ISLNK(info.st_mode)) {
    status.kind = PathKind::link;
  } else if (S_ISDIR(info.st_mode)) {
    status.kind = PathKind::directory;
  } else if (S_ISREG(info.st_mode)) {
    status.kind = PathKind::regular_file;
  }
  status.bytes = info.st_size > 0 ? static_cast<std::uint64_t>(info.st_size) : 0;
  // A time before 1970 does not fit the unsigned field, which then keeps its initial value.
  // Otherwise 2 seconds and 5 nanoseconds become 2,000,000,005.
  if (info.st_mtim.tv_sec >= 0) {
    status.modified_nanoseconds = static_cast<std::uint64_t>(info.st_mtim.tv_sec) * 1'000'000'000U +
                                  static_cast<std::uint64_t>(info.st_mtim.tv_nsec);
  }
  return status;
}

}  // namespace

base::Result<FileStatus, base::SystemError> file_status(const std::filesystem::path& path, bool follow_link) {
  struct stat info {};
  if (::fstatat(AT_FDCWD, path.c_str(), &info, follow_link ? 0 : AT_SYMLINK_NOFOLLOW) != 0) {
    return std::unexpected(base::SystemError{"inspect " + path.string(), errno});
  }
  return status_of(info);
}

base::Result<RegularFileReader, RegularFileReader::OpenError> RegularFileReader::open(
    const std::filesystem::path& path) {
  // A pipe or terminal is refused only after the open, by the fstat check. Until then O_NONBLOCK
  // keeps the open from waiting for a pipe's writer, and O_NOCTTY keeps a terminal from becoming
  // the process's controlling one.
  Descriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
  if (!file.valid()) {
    // O_NOFOLLOW on a final link gives ELOOP: a link is not a regular file.
    if (errno == ELOOP) return std::unexpected(OpenError{OpenFailure::not_regular, {"open", ELOOP}});
    return std::unexpected(OpenError{OpenFailure::io, {"open", errno}});
  }
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) return std::unexpected(OpenError{OpenFailure::io, {"inspect", errno}});
  if (!S_ISREG(info.st_mode)) return std::unexpected(OpenError{OpenFailure::not_regular, {"open", ENODEV}});
  return RegularFileReader(std::move(file), status_of(info));
}

namespace {

constexpr int kFileFlags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;

// One component at a time, each without following a link: what openat2 does where it is missing.
int open_components(int root, const std::filesystem::path& relative) {
  // A duplicate, because the loop closes the current folder at each step and the caller still owns
  // root.
  int current = ::dup(root);
  if (current < 0) return -1;
  std::vector<std::string> parts;
  for (const auto& part : relative) parts.push_back(part.string());
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const bool last = i + 1 == parts.size();
    // ".." could climb out of the root, and an empty part comes from a trailing slash, as in
    // "a/b/". EXDEV is also what openat2 gives for a path that leaves the folder, so the caller
    // handles both alike.
    if (parts[i] == ".." || parts[i].empty()) {
      ::close(current);
      errno = EXDEV;
      return -1;
    }
    // For "a/b/c", a and b must open as folders and c gets the file flags. O_NOFOLLOW guards just
    // the last component of a call, which is why each part needs a call of its own.
    const int next = ::openat(current, parts[i].c_str(), last ? kFileFlags | O_NOFOLLOW : O_RDONLY | O_CLOEXEC | O_DIRECTORY | O_NOFOLLOW);
    const int code = errno;
    ::close(current);
    if (next < 0) {
      errno = code;
      return -1;
    }
    current = next;
  }
  return current;
}

}  // namespace

base::Result<RegularFileReader, RegularFileReader::BeneathError> RegularFileReader::open_beneath(
    const std::filesystem::path& root, const std::filesystem::path& relative) {
  const Descriptor folder(::open(root.c_str(), O_RDONLY | O_CLOEXEC | O_DIRECTORY | O_NOFOLLOW));
  if (!folder.valid()) return std::unexpected(BeneathError{BeneathFailure::root, errno});
  // An absolute path would make openat ignore the folder it starts from, so it is turned away
  // before either way of opening.
  if (relative.empty() || relative.has_root_path()) return std::unexpected(BeneathError{BeneathFailure::escapes, EXDEV});
  open_how how{};
  how.flags = static_cast<std::uint64_t>(kFileFlags);
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
  int opened = static_cast<int>(::syscall(SYS_openat2, folder.get(), relative.c_str(), &how, sizeof how));
  // Only ENOSYS means that the kernel lacks the call. Other errors are its verdict on the path and
  // must not lead to a second try.
  if (opened < 0 && errno == ENOSYS) opened = open_components(folder.get(), relative);
  if (opened < 0) {
    const int code = errno;
    if (code == ENOENT) return std::unexpected(BeneathError{BeneathFailure::missing, code});
    if (code == ELOOP || code == EXDEV) return std::unexpected(BeneathError{BeneathFailure::escapes, code});
    return std::unexpected(BeneathError{BeneathFailure::io, code});
  }
  Descriptor file(opened);
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) return std::unexpected(BeneathError{BeneathFailure::io, errno});
  if (!S_ISREG(info.st_mode)) return std::unexpected(BeneathError{BeneathFailure::not_regular, ENODEV});
  return RegularFileReader(std::move(file), status_of(info));
}

// Fills the buffer unless the file ends first, so a count below buffer.size() means the end was
// reached. After an error the position may already have moved past bytes that were not reported.
base::Result<std::size_t, base::SystemError> RegularFileReader::read(std::span<std::uint8_t> buffer) {
  std::size_t done = 0;
  while (done < buffer.size()) {
    const ssize_t count = ::read(file_.get(), buffer.data() + done, buffer.size() - done);
    if (count < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(base::SystemError{"read", errno});
    }
    if (count == 0) break;
    done += static_cast<std::size_t>(count);
  }
  return done;
}

}  // namespace brindlex::platform

namespace brindlex::platform {

// Leaves the position used by read where it is. If a read of 50 bytes at offset 100 first yields
// 20, the next one asks for 30 at offset 120.
base::Result<std::size_t, base::SystemError> RegularFileReader::read_at(std::uint64_t offset,
                                                                        std::span<std::uint8_t> buffer) {
  std::size_t done = 0;
  while (done < buffer.size()) {
    const ssize_t count = ::pread(file_.get(), buffer.data() + done, buffer.size() - done,
                                  static_cast<off_t>(offset + done));
    if (count < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(base::SystemError{"read", errno});
    }
    if (count == 0) break;
    done += static_cast<std::size_t>(count);
  }
  return done;
}

}  // namespace brindlex::platform
