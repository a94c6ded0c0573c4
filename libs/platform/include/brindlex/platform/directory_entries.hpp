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

 private:
  explicit DirectoryEntries(void* stream) : stream_(stream) {}
  void* stream_ = nullptr;
  int failures_ = 0;
};

}  // namespace brindlex::platform
