/*
 * Creates a file with given content in a folder that passed the privacy check, and ties its
 * removal to an object's lifetime. The delete flag marks the one object that must remove the file;
 * moving hands it over.
 */
#include "brindlex/plugin_host/nested_clap/private_session_file.hpp"

#include <system_error>
#include <utility>

#include "brindlex/platform/private_files.hpp"

namespace brindlex::plugin_host::nested_clap {

base::Result<PrivateSessionFile, NestedClapError> PrivateSessionFile::private_session_file_create(
    const std::filesystem::path& path, std::string_view content, bool delete_on_close) {
  constexpr std::string_view kFailure = "Could not create private mirror session file: ";
  // Owner-only access needs a folder nobody else can write: there a planted file or link could
  // take the file's place.
  const std::filesystem::path folder = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  if (auto checked = platform::check_private_folder(folder); !checked) {
    return std::unexpected(NestedClapError{NestedClapError::Kind::system, std::string(kFailure) + checked.error().text()});
  }
  if (auto created = platform::create_private_file(path, content); !created) {
    return std::unexpected(
        NestedClapError{NestedClapError::Kind::system, std::string(kFailure) + std::error_code(created.error().code, std::generic_category()).message()});
  }
  return PrivateSessionFile(path, delete_on_close);
}

// The source's flag becomes false, so its destructor leaves the file to the new owner.
PrivateSessionFile::PrivateSessionFile(PrivateSessionFile&& other) noexcept
    : path_(std::move(other.path_)), delete_on_close_(std::exchange(other.delete_on_close_, false)) {}

PrivateSessionFile& PrivateSessionFile::operator=(PrivateSessionFile&& other) noexcept {
  // Without this test a self-move would delete the file it should keep. Otherwise the file owned
  // so far is removed before its path is overwritten.
  if (this != &other) {
    remove();
    path_ = std::move(other.path_);
    delete_on_close_ = std::exchange(other.delete_on_close_, false);
  }
  return *this;
}

PrivateSessionFile::~PrivateSessionFile() { remove(); }

void PrivateSessionFile::remove() noexcept {
  if (delete_on_close_) {
    (void)platform::remove_file_if_present(path_);
    // Makes a second call do nothing.
    delete_on_close_ = false;
  }
}

}  // namespace brindlex::plugin_host::nested_clap
