/*
 * Copies a library into a private folder under a fresh name and ties the copy's life to a shared
 * record. stage_module_copy checks the source through its open descriptor, prepares the folder,
 * creates the target and moves the bytes, in the kernel where that works. The returned
 * StagedModule removes the file when its last reference goes, so whoever uses the path must hold
 * on to it.
 */
#include "brindlex/platform/staged_module.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "brindlex/base/uuid.hpp"
#include "brindlex/platform/descriptor.hpp"
#include "brindlex/platform/private_files.hpp"

namespace brindlex::platform {
namespace {

std::string reason(int code) { return std::strerror(code); }

// Sets kind and code alone; callers add limit or folder_detail where the text needs them.
std::unexpected<StageModuleError> failure(StageModuleError::Kind kind, int code = 0) {
  StageModuleError error;
  error.kind = kind;
  error.code = code;
  return std::unexpected(std::move(error));
}

}  // namespace

// Only the name goes: a process that has the file open or mapped keeps its contents until it lets
// go.
StagedModule::~StagedModule() { (void)unlink(path_.c_str()); }

std::string StageModuleError::text() const {
  switch (kind) {
    case Kind::open:
      return "cannot open the library: " + reason(code);
    case Kind::not_regular:
      return "the library is not a regular file";
    case Kind::too_large:
      return "the library is larger than " + std::to_string(limit) + " bytes";
    case Kind::folder:
      return folder_detail;
    case Kind::create:
      return "cannot create the copy: " + reason(code);
    case Kind::copy:
      return "cannot copy the library: " + reason(code);
  }
  return {};
}

base::Result<std::shared_ptr<const StagedModule>, StageModuleError> stage_module_copy(
    const std::filesystem::path& library, const std::filesystem::path& folder, std::uint64_t limit) {
  using Kind = StageModuleError::Kind;
  Descriptor source(open(library.c_str(), O_RDONLY | O_CLOEXEC));
  if (!source.valid()) return failure(Kind::open, errno);
  struct stat info {};
  // Asking the descriptor rather than the path makes the checks hold for the very file that is
  // read below, even if the path is replaced meanwhile.
  if (fstat(source.get(), &info) != 0) return failure(Kind::open, errno);
  if (!S_ISREG(info.st_mode)) return failure(Kind::not_regular);
  if (static_cast<std::uint64_t>(info.st_size) > limit) {
    auto error = failure(Kind::too_large);
    error.error().limit = limit;
    return error;
  }
  if (auto made = ensure_private_folder(folder); !made) {
    auto error = failure(Kind::folder);
    error.error().folder_detail = made.error().text();
    return error;
  }
  auto name = base::Uuid::random_v4();
  if (!name) return failure(Kind::create, EIO);
  // The random id keeps copies of the same library apart, and the original file name stays
  // readable at the end.
  const std::filesystem::path target = folder / (name->to_string() + "-" + library.filename().string());
  // O_EXCL makes a target that already exists, even as a link, an error instead of a file to write
  // into. The mode gives access to the owner alone.
  Descriptor copy(open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700));
  if (!copy.valid()) return failure(Kind::create, errno);
  // From here on the copy is ours: dropping the record removes it.
  auto staged = std::make_shared<const StagedModule>(target);
  std::uint64_t left = static_cast<std::uint64_t>(info.st_size);
  bool plain = false;  // a file system that cannot copy in the kernel gets reads and writes
  char buffer[1 << 16];
  while (left > 0) {
    ssize_t moved = 0;
    if (!plain) {
      // Null offsets make the call use and advance both descriptors' own positions, so the plain
      // loop can carry on from there. It may move less than asked, hence the outer loop.
      moved = copy_file_range(source.get(), nullptr, copy.get(), nullptr, left, 0);
      if (moved < 0 && (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP)) {
        plain = true;
        continue;
      }
    } else {
      moved = read(source.get(), buffer, sizeof buffer);
      // write may take only part of the buffer: 65536 bytes read could go out as 40000 and then
      // 25536.
      for (ssize_t written = 0; moved > 0 && written < moved;) {
        const ssize_t step = write(copy.get(), buffer + written, static_cast<std::size_t>(moved - written));
        // Only the write is repeated; going back to the outer loop would read on and lose the rest
        // of the buffer.
        if (step < 0 && errno == EINTR) continue;
        if (step <= 0) return failure(Kind::copy, step < 0 ? errno : EIO);
        written += step;
      }
    }
    if (moved < 0 && errno == EINTR) continue;
    // Zero means that nothing came although bytes were still due. It sets no errno, so EIO is
    // reported, and leaving here drops staged, which removes the partial copy.
    if (moved <= 0) return failure(Kind::copy, moved < 0 ? errno : EIO);
    left -= static_cast<std::uint64_t>(moved);
  }
  return staged;
}

}  // namespace brindlex::platform
