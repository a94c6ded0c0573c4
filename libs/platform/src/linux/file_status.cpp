#include "brindlex/platform/file_status.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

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
