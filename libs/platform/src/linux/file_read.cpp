/*
 * Reads files into memory with a limit on their size. read_file_prefix takes up to max_bytes and
 * drops the rest without an error, and can also read from pipes and devices if the kind allows it.
 * read_regular_file returns a whole file or refuses it, and accepts neither a link as the last
 * component nor anything but a regular file. Both open first and then inspect the descriptor, so
 * the checks hold for the very file that is read, even if the path is replaced meanwhile.
 */
#include "brindlex/platform/file_read.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "brindlex/platform/descriptor.hpp"

// The errors here carry raw errno values, so the build stops if the shared constants no longer
// match them.
static_assert(brindlex::platform::kNoSuchFileCode == ENOENT);
static_assert(brindlex::platform::kNotRegularFileCode == ENODEV);

namespace brindlex::platform {

base::Result<std::string, base::SystemError> read_file_prefix(const std::filesystem::path& path, std::size_t max_bytes,
                                                              FileKind kind) {
  // Without O_NONBLOCK, opening a FIFO would wait for a writer for ever.
  const Descriptor file(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!file.valid()) {
    return std::unexpected(base::SystemError{"open", errno});
  }
  struct stat info {};
  if (fstat(file.get(), &info) != 0) {
    return std::unexpected(base::SystemError{"open", errno});
  }
  // Opening a folder for reading succeeds and only the read would fail, so it is refused here,
  // whatever the kind asked for.
  if (S_ISDIR(info.st_mode)) {
    return std::unexpected(base::SystemError{"read", EISDIR});
  }
  if (kind == FileKind::regular && !S_ISREG(info.st_mode)) {
    return std::unexpected(base::SystemError{"open", ENODEV});
  }
  // Reads wait again: only the open had to be kept from waiting.
  if (const int flags = fcntl(file.get(), F_GETFL); flags < 0 || fcntl(file.get(), F_SETFL, flags & ~O_NONBLOCK) < 0) {
    return std::unexpected(base::SystemError{"open", errno});
  }
  std::string content;
  constexpr std::size_t kChunk = 64 * 1024;
  // The size from fstat is not used, since pipes and devices have no useful one. A short read does
  // not end the loop; only the end of the data or the limit does. With a limit of 100,000, full
  // reads ask for 65,536 and then 34,464 bytes.
  while (content.size() < max_bytes) {
    const std::size_t old_size = content.size();
    const std::size_t want = std::min(kChunk, max_bytes - old_size);
    content.resize(old_size + want);
    const ssize_t count = read(file.get(), content.data() + old_size, want);
    if (count < 0) {
      if (errno == EINTR) {
        // Undoes the growth made for this read; otherwise its zero bytes would stay in the content
        // and count towards the limit.
        content.resize(old_size);
        continue;
      }
      return std::unexpected(base::SystemError{"read", errno});
    }
    content.resize(old_size + static_cast<std::size_t>(count));
    if (count == 0) {
      break;
    }
  }
  return content;
}

std::string RegularFileError::text() const {
  switch (kind) {
    case Kind::io:
      return system.text();
    case Kind::not_regular:
      return "not a regular file";
    case Kind::too_large:
      return "file is too large";
  }
  return {};
}

base::Result<std::string, RegularFileError> read_regular_file(const std::filesystem::path& path,
                                                              std::size_t max_bytes) {
  using Kind = RegularFileError::Kind;
  // Non-blocking, so that opening a pipe does not wait for a writer before it is refused.
  const Descriptor file(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!file.valid()) {
    // With O_NOFOLLOW a link as the last component fails this way, so it is reported like other
    // things that are not regular files.
    if (errno == ELOOP) {
      return std::unexpected(RegularFileError{Kind::not_regular});
    }
    return std::unexpected(RegularFileError{Kind::io, base::SystemError{"open", errno}});
  }
  struct stat status {};
  if (fstat(file.get(), &status) != 0) {
    return std::unexpected(RegularFileError{Kind::io, base::SystemError{"inspect", errno}});
  }
  if (!S_ISREG(status.st_mode)) {
    return std::unexpected(RegularFileError{Kind::not_regular});
  }
  // Checked before the buffer is allocated, so an oversized file costs no memory. A file of
  // exactly max_bytes is accepted.
  if (static_cast<std::uint64_t>(status.st_size) > max_bytes) {
    return std::unexpected(RegularFileError{Kind::too_large});
  }
  std::string content(static_cast<std::size_t>(status.st_size), '\0');
  std::size_t done = 0;
  // Stops at the size seen by fstat, so bytes appended during the read are left out.
  while (done < content.size()) {
    const ssize_t count = read(file.get(), content.data() + done, content.size() - done);
    if (count < 0 && errno == EINTR) {
      continue;
    }
    if (count < 0) {
      return std::unexpected(RegularFileError{Kind::io, base::SystemError{"read", errno}});
    }
    if (count == 0) {
      content.resize(done);  // the file shrank while it was read
      break;
    }
    done += static_cast<std::size_t>(count);
  }
  return content;
}

}  // namespace brindlex::platform
