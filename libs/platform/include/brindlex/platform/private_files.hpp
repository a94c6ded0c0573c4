#pragma once
// Owner-only files and folders: files 0600 inside folders 0700. A folder is trusted only when it
// is a directory that the current user owns and that nobody else can write: in a folder that
// others can write, a planted file could deny or redirect a service.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "brindlex/base/error.hpp"
#include "brindlex/base/uuid.hpp"
#include "brindlex/platform/descriptor.hpp"

namespace brindlex::platform {

struct PrivateFolderError {
  enum class Kind : std::uint8_t {
    create,              // a missing folder could not be created
    inspect,             // the folder's metadata could not be read
    not_directory,       // the path names something other than a directory
    foreign_owner,       // another user owns the folder
    writable_by_others,  // group or others may write into the folder
    open_to_others,      // group or others have any right on the folder (check_owner_only_folder)
  };
  Kind kind;
  int code = 0;  // errno, for create and inspect

  // The operating system's text for create and inspect; a sentence fragment for the others:
  // "the path is not a directory", "the directory is owned by another user (uid N)",
  // "the directory is writable by other users (mode 0NNN)", "the directory is open to other users
// (mode 0NNN)".
  [[nodiscard]] std::string detail() const;
  [[nodiscard]] std::string text() const { return detail(); }

  std::uint32_t owner = 0;  // foreign_owner: the folder's owner
  std::uint32_t mode = 0;   // writable_by_others: the folder's permission bits
};

// Creates the folder and its missing parents (each new one 0700), then checks it (links followed).
base::Result<void, PrivateFolderError> ensure_private_folder(const std::filesystem::path& folder);
// Only the checks of ensure_private_folder.
base::Result<void, PrivateFolderError> check_private_folder(const std::filesystem::path& folder);

// Stricter: also refuses a folder on which group or others have any right (not 0700 or tighter).
base::Result<void, PrivateFolderError> check_owner_only_folder(const std::filesystem::path& folder);

// A file another user could not have written: a regular file (a final link is not followed) that
// the current user owns and that neither group nor others may write.
struct PrivateFileError {
  enum class Kind : std::uint8_t { inspect, not_regular, foreign_owner, writable_by_others };
  Kind kind;
  int code = 0;  // inspect: errno
  // The system's text for inspect; "the file is not a regular file", "the file is owned by another
  // user", "the file is writable by other users".
  [[nodiscard]] std::string text() const;
};
base::Result<void, PrivateFileError> check_private_file(const std::filesystem::path& file);

// Replaces `target` with `content` so that a reader sees the old file or the new one, never a
// prefix: a temporary file (0600) in the same folder, named "<random version 4 UUID>.writing" and
// created new (a name that is already taken fails the write and is left alone), written, flushed to
// disk, renamed over the target, then the folder flushed. The temporary file is removed on failure,
// so the previous target stays as it was.
base::Result<void, base::SystemError> write_file_atomically(const std::filesystem::path& target,
                                                            std::string_view content);
// The same with the temporary file's UUID given, for callers that must meet a name already taken.
base::Result<void, base::SystemError> write_file_atomically(const std::filesystem::path& target,
                                                            std::string_view content,
                                                            const base::Uuid& temporary_name);

// Writes the parts, in order, to `temporary` (created new, 0600; a name already taken fails and is
// left alone), flushes it to disk, renames it over `target` and flushes the folder. On failure the
// temporary file is removed and `target` is as it was.
base::Result<void, base::SystemError> write_file_through(const std::filesystem::path& temporary,
                                                         const std::filesystem::path& target,
                                                         std::span<const std::string_view> parts);

// Creates `path` new (it must not exist; a link in its place is refused) readable and writable by
// its owner alone, writes all of `content` and flushes it to disk, and keeps it open. On failure
// nothing is left at `path`.
base::Result<Descriptor, base::SystemError> create_private_file_open(const std::filesystem::path& path,
                                                                     std::string_view content);

// Creates `path` as a new owner-only file (0600) holding `content`: fails when anything, a link
// included, is already there, so a planted file or link is never written through. The error's
// operation names the step ("create <path>", "write <path>").
base::Result<void, base::SystemError> create_private_file(const std::filesystem::path& path,
                                                          std::string_view content);

// A program file fit to be started on the user's behalf: a regular file (not a link), executable,
// owned by the user or by root, and writable by nobody else, so that no other user can swap it.
struct TrustedProgramError {
  enum class Kind : std::uint8_t { inspect, not_regular, not_executable, foreign_owner, writable_by_others };
  Kind kind;
  int code = 0;  // inspect: errno
  [[nodiscard]] std::string text() const;
};
base::Result<void, TrustedProgramError> check_trusted_program(const std::filesystem::path& program);

// Makes a new folder, 0700, named `prefix` followed by six random characters, inside `parent`: a
// folder nobody else can have made or planted anything in.
base::Result<std::filesystem::path, base::SystemError> create_unique_private_folder(const std::filesystem::path& parent,
                                                                                    std::string_view prefix);

// Removes a file; a file that is already gone is fine.
base::Result<void, base::SystemError> remove_file_if_present(const std::filesystem::path& path);

}  // namespace brindlex::platform
