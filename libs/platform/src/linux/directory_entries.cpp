/*
 * Tells what kind of thing a path names, and lists a folder one name at a time. The stream that
 * open gets belongs to one object, moves with it and is closed with it. next hands out bare names,
 * and next_entry builds on it by inspecting each name inside the open folder. Both answer in three
 * ways: an entry, an error after which the caller may ask again, or nothing once the listing is
 * over.
 */
#include "brindlex/platform/directory_entries.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace brindlex::platform {
namespace {

// A stream whose reads keep failing is given up on rather than asked forever.
constexpr int kFailuresBeforeGivingUp = 8;

}  // namespace

base::Result<PathKind, base::SystemError> path_kind(const std::filesystem::path& path, bool follow_link) {
  struct stat status {};
  if (::fstatat(AT_FDCWD, path.c_str(), &status, follow_link ? 0 : AT_SYMLINK_NOFOLLOW) != 0) {
    return std::unexpected(base::SystemError{"inspect " + path.string(), errno});
  }
  if (S_ISLNK(status.st_mode)) return PathKind::link;
  if (S_ISDIR(status.st_mode)) return PathKind::directory;
  if (S_ISREG(status.st_mode)) return PathKind::regular_file;
  return PathKind::other;
}

base::Result<DirectoryEntries, base::SystemError> DirectoryEntries::open(const std::filesystem::path& folder,
                                                                       bool follow_link) {
  // O_DIRECTORY makes anything but a folder fail here. Without follow_link a link as the last
  // component is refused too, while links earlier in the path are still followed.
  const int descriptor = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow_link ? 0 : O_NOFOLLOW));
  if (descriptor < 0) return std::unexpected(base::SystemError{"open folder " + folder.string(), errno});
  DIR* stream = ::fdopendir(descriptor);
  if (stream == nullptr) {
    // The close below may overwrite errno, so the code is kept first. The descriptor is ours to
    // close only because fdopendir failed; after a success closedir closes it.
    const int code = errno;
    ::close(descriptor);
    return std::unexpected(base::SystemError{"open folder " + folder.string(), code});
  }
  return DirectoryEntries(stream);
}

DirectoryEntries::DirectoryEntries(DirectoryEntries&& other) noexcept
    : stream_(std::exchange(other.stream_, nullptr)), failures_(other.failures_) {}

DirectoryEntries& DirectoryEntries::operator=(DirectoryEntries&& other) noexcept {
  if (this != &other) {
    if (stream_ != nullptr) ::closedir(static_cast<DIR*>(stream_));
    stream_ = std::exchange(other.stream_, nullptr);
    failures_ = other.failures_;
  }
  return *this;
}

DirectoryEntries::~DirectoryEntries() {
  if (stream_ != nullptr) ::closedir(static_cast<DIR*>(stream_));
}

std::optional<base::Result<std::string, base::SystemError>> DirectoryEntries::next() {
  while (stream_ != nullptr && failures_ < kFailuresBeforeGivingUp) {
    // readdir returns null both at the end and on failure, and leaves errno alone at the end, so
    // only a zero set beforehand tells the two apart.
    errno = 0;
    const dirent* entry = ::readdir(static_cast<DIR*>(stream_));
    if (entry == nullptr) {
      if (errno == 0) return std::nullopt;
      // Successes in between do not reset the count. Once the eighth error is handed out, the
      // following call returns nothing, so a caller that loops until then does finish.
      ++failures_;
      return base::Result<std::string, base::SystemError>(std::unexpected(base::SystemError{"read folder entry", errno}));
    }
    const std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    return base::Result<std::string, base::SystemError>(std::string(name));
  }
  return std::nullopt;
}

std::optional<base::Result<DirectoryEntries::Entry, base::SystemError>> DirectoryEntries::next_entry() {
  using Answer = base::Result<Entry, base::SystemError>;
  auto name = next();
  if (!name) return std::nullopt;
  if (!*name) return Answer(std::unexpected(name->error()));
  struct stat status {};
  // Looked up from the open folder's descriptor, so the name is still found if the folder is
  // renamed meanwhile. An entry deleted since next returned it gives an error, which does not
  // count towards giving up.
  if (::fstatat(::dirfd(static_cast<DIR*>(stream_)), name->value().c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
    return Answer(std::unexpected(base::SystemError{"inspect folder entry", errno}));
  }
  Entry entry{std::move(name->value()), PathKind::other, static_cast<std::uint64_t>(status.st_size)};
  if (S_ISLNK(status.st_mode)) {
    entry.kind = PathKind::link;
  } else if (S_ISDIR(status.st_mode)) {
    entry.kind = PathKind::directory;
  } else if (S_ISREG(status.st_mode)) {
    entry.kind = PathKind::regular_file;
  }
  return Answer(std::move(entry));
}

}  // namespace brindlex::platform
