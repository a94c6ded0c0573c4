#pragma once
// Bounded reads of whole files: a caller that names its own limit can never be made to read a
// device or a huge file into memory.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "brindlex/base/error.hpp"

namespace brindlex::platform {

// The first `max_bytes` bytes of the file (all of it when shorter). A caller that wants to know
// whether the file is longer than its limit asks for one byte more. The error's operation is
// "open" or "read"; its code is the errno (ENOENT for a missing file, EISDIR for a folder).
// Opening never waits (a pipe without a writer reads as empty). With FileKind::regular, anything
// but a regular file is refused before it is read, with kNotRegularFileCode.
enum class FileKind : std::uint8_t { any, regular };
base::Result<std::string, base::SystemError> read_file_prefix(const std::filesystem::path& path, std::size_t max_bytes,
                                                              FileKind kind = FileKind::any);

// A whole regular file that no link leads to: the file is opened without following a final link
// and the opened file itself is checked (not the path, which could change in between), so a link,
// a folder, a device or a pipe is refused, as is a file larger than `max_bytes`.
struct RegularFileError {
  enum class Kind : std::uint8_t { io, not_regular, too_large };
  Kind kind;
  base::SystemError system{};  // for io: the operation ("open", "inspect", "read") and errno
  [[nodiscard]] std::string text() const;
};
base::Result<std::string, RegularFileError> read_regular_file(const std::filesystem::path& path,
                                                              std::size_t max_bytes);

inline constexpr int kNoSuchFileCode = 2;       // the code of a file that does not exist
inline constexpr int kNotRegularFileCode = 19;  // the code of a file that is not a regular one

}  // namespace brindlex::platform
