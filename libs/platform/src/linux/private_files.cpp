/*
 * Checks that folders, files and programs have an acceptable owner and mode, and creates or
 * replaces files that other users cannot open. Each check reads the file status and returns the
 * first broken rule as an error value, which the error's own text function turns into a sentence.
 * Writers create exclusively, write, then flush, and unlink their file when a later step fails.
 * Atomic writing does this under a temporary name and renames at the end, so a reader of the
 * target finds the old content or the new, never a mixture.
 */
#include "brindlex/platform/private_files.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <vector>

#include "brindlex/platform/descriptor.hpp"
#include "write_all.hpp"

namespace brindlex::platform {
namespace {

// Takes three bits at a time from the top, so there are always four digits: 0775 gives 0, 7, 7, 5
// for the shifts 9, 6, 3 and 0.
std::string octal_mode(std::uint32_t mode) {
  std::string digits;
  for (int shift = 9; shift >= 0; shift -= 3) {
    digits += static_cast<char>('0' + ((mode >> shift) & 7U));
  }
  return digits;
}

// With only /a present, /a/b/c collects /a/b/c and then /a/b; the reverse walk makes /a/b first,
// as mkdir needs an existing parent. A relative path ends the walk with an empty parent.
base::Result<void, PrivateFolderError> create_missing(const std::filesystem::path& folder) {
  // Walk up to the first folder that exists, then create the missing ones downwards.
  std::vector<std::filesystem::path> missing;
  std::filesystem::path current = folder;
  while (!current.empty()) {
    struct stat info {};
    if (stat(current.c_str(), &info) == 0) {
      break;
    }
    if (errno != ENOENT) {
      // Something in the way (a file where a folder should be, a folder we may not search):
      // the folder cannot be created, whatever a later look at it would say.
      return std::unexpected(PrivateFolderError{PrivateFolderError::Kind::create, errno});
    }
    missing.push_back(current);
    const auto parent = current.parent_path();
    // The parent of the root is the root itself, so the walk would never end without this test.
    if (parent == current) {
      break;
    }
    current = parent;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    // Another process may create the folder between the look and this call. That counts as success
    // here, and ensure_private_folder judges whatever now holds the name.
    if (mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) {
      return std::unexpected(PrivateFolderError{PrivateFolderError::Kind::create, errno});
    }
  }
  return {};
}

}  // namespace

// Which field is meaningful depends on the kind: code for create and inspect, owner for
// foreign_owner, mode for the last two.
std::string PrivateFolderError::detail() const {
  switch (kind) {
    case Kind::create:
    case Kind::inspect:
      return std::strerror(code);
    case Kind::not_directory:
      return "the path is not a directory";
    case Kind::foreign_owner:
      return "the directory is owned by another user (uid " + std::to_string(owner) + ")";
    case Kind::writable_by_others:
      return "the directory is writable by other users (mode " + octal_mode(mode) + ")";
    case Kind::open_to_others:
      return "the directory is open to other users (mode " + octal_mode(mode) + ")";
  }
  return {};
}

// Follows symbolic links, so the folder a link leads to is judged. Others may read it: mode 0755
// passes, 0775 does not.
base::Result<void, PrivateFolderError> check_private_folder(const std::filesystem::path& folder) {
  struct stat info {};
  if (stat(folder.c_str(), &info) != 0) {
    return std::unexpected(PrivateFolderError{PrivateFolderError::Kind::inspect, errno});
  }
  if (!S_ISDIR(info.st_mode)) {
    return std::unexpected(PrivateFolderError{PrivateFolderError::Kind::not_directory});
  }
  if (info.st_uid != geteuid()) {
    PrivateFolderError error{PrivateFolderError::Kind::foreign_owner};
    error.owner = info.st_uid;
    return std::unexpected(error);
  }
  if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    PrivateFolderError error{PrivateFolderError::Kind::writable_by_others};
    // Drops the file type bits and keeps the twelve mode bits, which is what octal_mode can show:
    // 040775 becomes 0775.
    error.mode = info.st_mode & 07777U;
    return std::unexpected(error);
  }
  return {};
}

// Stricter than check_private_folder: 0755 passes there, but 0755 & 077 leaves 055 and is refused
// here, while 0700 passes. The looser check goes first, so a writable folder is reported as
// writable and not merely as open.
base::Result<void, PrivateFolderError> check_owner_only_folder(const std::filesystem::path& folder) {
  if (auto checked = check_private_folder(folder); !checked) {
    return checked;
  }
  struct stat info {};
  if (stat(folder.c_str(), &info) != 0) {
    return std::unexpected(PrivateFolderError{PrivateFolderError::Kind::inspect, errno});
  }
  if ((info.st_mode & 077U) != 0) {
    PrivateFolderError error{PrivateFolderError::Kind::open_to_others};
    error.mode = info.st_mode & 07777U;
    return std::unexpected(error);
  }
  return {};
}

std::string PrivateFileError::text() const {
  switch (kind) {
    case Kind::inspect:
      return std::strerror(code);
    case Kind::not_regular:
      return "the file is not a regular file";
    case Kind::foreign_owner:
      return "the file is owned by another user";
    case Kind::writable_by_others:
      return "the file is writable by other users";
  }
  return {};
}

// Uses lstat, unlike the folder checks: a symbolic link is examined itself and refused as not
// regular, wherever it leads. Read access for others is accepted, so 0644 passes.
base::Result<void, PrivateFileError> check_private_file(const std::filesystem::path& file) {
  using Kind = PrivateFileError::Kind;
  struct stat info {};
  if (lstat(file.c_str(), &info) != 0) {
    return std::unexpected(PrivateFileError{Kind::inspect, errno});
  }
  if (!S_ISREG(info.st_mode)) {
    return std::unexpected(PrivateFileError{Kind::not_regular});
  }
  if (info.st_uid != geteuid()) {
    return std::unexpected(PrivateFileError{Kind::foreign_owner});
  }
  if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return std::unexpected(PrivateFileError{Kind::writable_by_others});
  }
  return {};
}

// A folder that already existed is not changed, only checked, so it can still be refused. The
// check covers the last folder of the path, not its parents.
base::Result<void, PrivateFolderError> ensure_private_folder(const std::filesystem::path& folder) {
  if (auto created = create_missing(folder); !created) {
    return created;
  }
  return check_private_folder(folder);
}

std::string TrustedProgramError::text() const {
  switch (kind) {
    case Kind::inspect:
      return std::strerror(code);
    case Kind::not_regular:
      return "the program is not a regular file";
    case Kind::not_executable:
      return "the program is not executable";
    case Kind::foreign_owner:
      return "the program is owned by another user";
    case Kind::writable_by_others:
      return "the program is writable by other users";
  }
  return {};
}

// Like check_private_file, but the owner may also be root, as it is for programs installed by the
// system. A symbolic link to a program is refused.
base::Result<void, TrustedProgramError> check_trusted_program(const std::filesystem::path& program) {
  using Kind = TrustedProgramError::Kind;
  struct stat info {};
  if (lstat(program.c_str(), &info) != 0) {
    return std::unexpected(TrustedProgramError{Kind::inspect, errno});
  }
  if (!S_ISREG(info.st_mode)) {
    return std::unexpected(TrustedProgramError{Kind::not_regular});
  }
  if ((info.st_mode & S_IXUSR) == 0) {
    return std::unexpected(TrustedProgramError{Kind::not_executable});
  }
  if (info.st_uid != geteuid() && info.st_uid != 0) {
    return std::unexpected(TrustedProgramError{Kind::foreign_owner});
  }
  if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return std::unexpected(TrustedProgramError{Kind::writable_by_others});
  }
  return {};
}

base::Result<void, base::SystemError> create_private_file(const std::filesystem::path& path,
                                                          std::string_view content) {
  auto file = create_private_file_open(path, content);
  if (!file) {
    return std::unexpected(file.error());
  }
  // Closing here lets a late write error reach the caller, and the file is then unlinked instead
  // of being left under its final name.
  if (auto closed = file->close(); !closed) {
    unlink(path.c_str());
    return std::unexpected(base::SystemError{"close " + path.string(), closed.error().code});
  }
  return {};
}

base::Result<void, base::SystemError> write_file_atomically(const std::filesystem::path& target,
                                                            std::string_view content) {
  auto name = base::Uuid::random_v4();
  if (!name) {
    // The failed name generation supplies only its text here, so EIO fills the error code.
    return std::unexpected(base::SystemError{name.error().text(), EIO});
  }
  return write_file_atomically(target, content, *name);
}

// The temporary file lies in the target's own folder because rename cannot move a file between
// file systems.
base::Result<void, base::SystemError> write_file_atomically(const std::filesystem::path& target,
                                                            std::string_view content,
                                                            const base::Uuid& temporary_name) {
  // A fresh random name keeps concurrent writers of one target apart.
  const std::filesystem::path temporary = target.parent_path() / (temporary_name.to_string() + ".writing");
  const std::string_view parts[] = {content};
  return write_file_through(temporary, target, parts);
}

// Writes the parts one after another, so callers need not join them. The target ends up with the
// temporary file's mode, at most 0600, whatever mode it had before.
base::Result<void, base::SystemError> write_file_through(const std::filesystem::path& temporary,
                                                         const std::filesystem::path& target,
                                                         std::span<const std::string_view> parts) {
  // O_EXCL makes sure a file (or a link) already under the temporary name is never written
  // through or removed.
  Descriptor file(open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!file.valid()) {
    return std::unexpected(base::SystemError{"create " + temporary.string(), errno});
  }
  // Defined only after the exclusive open has succeeded, so it can unlink nothing but the file
  // made by this call.
  auto fail = [&](base::SystemError error) -> base::Result<void, base::SystemError> {
    unlink(temporary.c_str());
    return std::unexpected(std::move(error));
  };
  for (const std::string_view part : parts) {
    if (auto written = detail::write_all(file.get(), part); !written) {
      return fail(written.error());
    }
  }
  // The content must be on disk before the rename; otherwise a crash could leave the target's name
  // on an empty or partial file.
  if (fsync(file.get()) != 0) {
    return fail(base::SystemError{"flush " + temporary.string(), errno});
  }
  if (auto closed = file.close(); !closed) {
    return fail(base::SystemError{"close " + temporary.string(), closed.error().code});
  }
  // Replaces an existing target in one step. Every failure up to here leaves the old target as it
  // was.
  if (rename(temporary.c_str(), target.c_str()) != 0) {
    return fail(base::SystemError{"rename to " + target.string(), errno});
  }
  // Make the rename itself durable; a folder that cannot be flushed leaves the file in place.
  auto parent = target.parent_path();
  // A bare name such as "conf" has an empty parent, and open fails on an empty path; "." names the
  // same folder.
  if (parent.empty()) {
    parent = ".";
  }
  Descriptor folder(open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder.valid()) {
    (void)fsync(folder.get());
  }
  return {};
}

base::Result<std::filesystem::path, base::SystemError> create_unique_private_folder(const std::filesystem::path& parent,
                                                                                    std::string_view prefix) {
  // mkdtemp needs the six X at the very end and overwrites them in place, so name must be a
  // writable string and holds the final path afterwards. The folder gets mode 0700.
  std::string name = (parent / (std::string(prefix) + "XXXXXX")).string();
  if (::mkdtemp(name.data()) == nullptr) {
    return std::unexpected(base::SystemError{"create a folder in " + parent.string(), errno});
  }
  return std::filesystem::path(name);
}

// A file that is already gone counts as success, so the call can be repeated.
base::Result<void, base::SystemError> remove_file_if_present(const std::filesystem::path& path) {
  if (unlink(path.c_str()) != 0 && errno != ENOENT) {
    return std::unexpected(base::SystemError{"remove " + path.string(), errno});
  }
  return {};
}

// Hands the descriptor back still open for reading and writing, with the content already flushed.
// An existing file or link under the path makes it fail with EEXIST and stays untouched.
base::Result<Descriptor, base::SystemError> create_private_file_open(const std::filesystem::path& path,
                                                                     std::string_view content) {
  Descriptor file(open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!file.valid()) {
    return std::unexpected(base::SystemError{"create " + path.string(), errno});
  }
  // Reached only once this call has created the file, so the unlink cannot hit a file that was
  // there before.
  auto failed = [&](base::SystemError error) -> base::Result<Descriptor, base::SystemError> {
    (void)file.close();
    unlink(path.c_str());
    return std::unexpected(std::move(error));
  };
  // The umask may have taken bits away, never added any; set the mode exactly all the same.
  if (fchmod(file.get(), 0600) != 0) {
    return failed(base::SystemError{"chmod " + path.string(), errno});
  }
  if (auto written = detail::write_all(file.get(), content); !written) {
    return failed(written.error());
  }
  if (fsync(file.get()) != 0) {
    return failed(base::SystemError{"fsync " + path.string(), errno});
  }
  return file;
}

}  // namespace brindlex::platform
