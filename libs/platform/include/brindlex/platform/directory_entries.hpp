#pragma once
// Looking at a folder tree without following links: what a path is, and the names a folder holds,
// each read failing on its own so that a walk can skip what it cannot read and go on.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "brindlex/base/error.hpp"

namespace brindlex::platform {

enum class PathKind : std::uint8_t { directory, regular_file, link, other };

// With `follow_link` false a link is reported as a link, never as what it points at.
[[nodiscard]] base::Result<PathKind, base::SystemError> path_kind(const std::filesystem::path& path, bool follow_link);

// The names in one folder, "." and ".." left out, in the order the file system gives them.
class DirectoryEntries {
 public:
  // Opens the folder itself; with `follow_link` false a link in its place fails.
  [[nodiscard]] static base::Result<DirectoryEntries, base::SystemError> open(const std::filesystem::path& folder,
                                                                             bool follow_link);

  DirectoryEntries(DirectoryEntries&& other) noexcept;
  DirectoryEntries& operator=(DirectoryEntries&& other) noexcept;
  DirectoryEntries(const DirectoryEntries&) = delete;
  DirectoryEntries& operator=(const DirectoryEntries&) = delete;
  ~DirectoryEntries();

  // The next name (raw bytes, not necessarily UTF-8); nothing at the end. An entry that cannot be
  // read is an error, after which the listing may go on.
  [[nodiscard]] std::optional<base::Result<std::string, base::SystemError>> next();

  // The next entry with what the folder says of it: its kind (a link as a link, never followed)
  // and its size in bytes (of the link itself for a link). An entry that vanished between the
  // listing and its inspection is an error of its own (ENOENT), after which the listing goes on.
  struct Entry {
    std::string name;  // raw bytes
    PathKind kind = PathKind::other;
    std::uint64_t size = 0;
  };
  [[nodiscard]] std::optional<base::Result<Entry, base::SystemError>> next_entry();

 private:
  explicit DirectoryEntries(void* stream) : stream_(stream) {}
  void* stream_ = nullptr;
  int failures_ = 0;
};

}  // namespace brindlex::platform
