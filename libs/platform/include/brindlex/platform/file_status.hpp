#pragma once
// What a path is, how large it is and when it last changed, read without following a final link;
// and a regular file opened for streaming reads without following one, its opened handle checked
// rather than the path, so that a link swapped in between a listing and the read is never read
// through.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

#include "brindlex/base/error.hpp"
#include "brindlex/platform/descriptor.hpp"
#include "brindlex/platform/directory_entries.hpp"

namespace brindlex::platform {

struct FileStatus {
  PathKind kind = PathKind::other;
  std::uint64_t bytes = 0;
  // Nanoseconds since 1970-01-01T00:00:00Z; nothing for a time before then.
  std::optional<std::uint64_t> modified_nanoseconds;
};

// With `follow_link` false a link is reported as a link, with the link's own size and time.
[[nodiscard]] base::Result<FileStatus, base::SystemError> file_status(const std::filesystem::path& path,
                                                                      bool follow_link);

// A regular file open for reading. The open never follows a final link nor waits (a FIFO is
// refused, not waited on); the opened file must be a regular one.
class RegularFileReader {
 public:
  enum class OpenFailure : std::uint8_t { io, not_regular };
  struct OpenError {
    OpenFailure kind = OpenFailure::io;
    base::SystemError system{};  // for io: "open" or "inspect" and errno
  };
  [[nodiscard]] static base::Result<RegularFileReader, OpenError> open(const std::filesystem::path& path);

  // A file inside `root`: `relative` (no "..", no root of its own) is resolved from the root's
  // own descriptor, and neither a link nor a step outside the root is taken anywhere on the way
  // (openat2 with RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS; on a kernel without it, one component
  // at a time with O_NOFOLLOW). The root itself must be a folder that is no link.
  enum class BeneathFailure : std::uint8_t {
    root,         // the root cannot be opened as a folder without following a link
    missing,      // nothing at the relative path
    escapes,      // a link on the way, or a step outside the root
    not_regular,  // a folder, a pipe or a device
    io,           // any other refusal
  };
  struct BeneathError {
    BeneathFailure kind = BeneathFailure::io;
    int code = 0;  // errno
  };
  [[nodiscard]] static base::Result<RegularFileReader, BeneathError> open_beneath(
      const std::filesystem::path& root, const std::filesystem::path& relative);

  // The size and change time of the opened file, as it was at opening.
  [[nodiscard]] const FileStatus& status() const { return status_; }
  // Reads until `buffer` is full or the file ends, retrying interrupted reads; the count read.
  [[nodiscard]] base::Result<std::size_t, base::SystemError> read(std::span<std::uint8_t> buffer);
  // The same from `offset` on, leaving the reading position where it was.
  [[nodiscard]] base::Result<std::size_t, base::SystemError> read_at(std::uint64_t offset,
                                                                     std::span<std::uint8_t> buffer);

 private:
  RegularFileReader(Descriptor file, FileStatus status) : file_(std::move(file)), status_(status) {}
  Descriptor file_;
  FileStatus status_;
};

}  // namespace brindlex::platform
