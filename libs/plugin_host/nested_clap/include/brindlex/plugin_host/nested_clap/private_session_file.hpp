#pragma once
// The private session file that the mirror session, the voice service and the DAW binding records
// leave for their peers: readable by the user alone, created new (never through a file or link that
// is already there) inside a folder that only the user may write. No caller outside its tests yet:
// those three will write their records through it.

#include <filesystem>
#include <string_view>

#include "brindlex/base/error.hpp"
#include "brindlex/plugin_host/nested_clap/nested_plugin.hpp"

namespace brindlex::plugin_host::nested_clap {

class PrivateSessionFile {
 public:
  // With `delete_on_close` the file goes when this object does.
  [[nodiscard]] static base::Result<PrivateSessionFile, NestedClapError> private_session_file_create(
      const std::filesystem::path& path, std::string_view content, bool delete_on_close);
  PrivateSessionFile(PrivateSessionFile&& other) noexcept;
  PrivateSessionFile& operator=(PrivateSessionFile&& other) noexcept;
  PrivateSessionFile(const PrivateSessionFile&) = delete;
  PrivateSessionFile& operator=(const PrivateSessionFile&) = delete;
  ~PrivateSessionFile();

  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

 private:
  PrivateSessionFile(std::filesystem::path path, bool delete_on_close)
      : path_(std::move(path)), delete_on_close_(delete_on_close) {}
  void remove() noexcept;
  std::filesystem::path path_;
  bool delete_on_close_ = false;
};

}  // namespace brindlex::plugin_host::nested_clap
