#pragma once
// A private copy of a shared library, loaded in place of the original: a copy at a path of its own
// is a module of its own (its own globals and static state), apart from any other load of the same
// library in this process. The copy lives in an owner-only folder and goes when its last holder
// lets go (after the library is unloaded; a mapped file may go earlier on Linux, too).

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "brindlex/base/error.hpp"

namespace brindlex::platform {

class StagedModule {
 public:
  explicit StagedModule(std::filesystem::path path) : path_(std::move(path)) {}
  StagedModule(const StagedModule&) = delete;
  StagedModule& operator=(const StagedModule&) = delete;
  ~StagedModule();
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

struct StageModuleError {
  enum class Kind : std::uint8_t { open, not_regular, too_large, folder, create, copy };
  Kind kind = Kind::open;
  int code = 0;  // errno, where the system gave one
  std::string folder_detail;  // Kind::folder
  std::uint64_t limit = 0;    // Kind::too_large
  // "cannot open the library: <reason>", "the library is not a regular file", "the library is
  // larger than <limit> bytes", "<folder reason>", "cannot create the copy: <reason>", "cannot copy
  // the library: <reason>".
  [[nodiscard]] std::string text() const;
};

// Copies `library` (a regular file of at most `limit` bytes, links followed) into `folder`
// (created owner-only when missing) as "<random version 4 UUID>-<file name>", created new, 0700.
[[nodiscard]] base::Result<std::shared_ptr<const StagedModule>, StageModuleError> stage_module_copy(
    const std::filesystem::path& library, const std::filesystem::path& folder, std::uint64_t limit);

}  // namespace brindlex::platform
