#pragma once
// The file that loading a plug-in opens, for paths that arrive with a saved project or an import:
// they are loaded as code, so only the plug-in forms are taken and no link is followed.

#include <cstdint>
#include <filesystem>
#include <string>

#include "brindlex/base/error.hpp"

namespace brindlex::platform {

struct PluginLibraryError {
  enum class Kind : std::uint8_t {
    wrong_form,   // the path names neither a ".clap" nor a ".vst3"
    not_regular,  // a link, a folder where a file belongs (or the reverse), a device, a pipe
    io,           // the file system refused (missing, no permission)
  };
  Kind kind = Kind::wrong_form;
  base::SystemError system{};  // for io
  [[nodiscard]] std::string text() const;
};

// The binary behind a plug-in path (the extension's case is ignored). A ".clap" is itself the
// binary; a ".vst3" is a bundle folder holding "Contents/<machine>-linux/<bundle name>.so". The
// path itself, and every step inside a bundle, is opened without following a link, and the opened
// binary must be a regular file.
base::Result<std::filesystem::path, PluginLibraryError> plugin_library_binary(const std::filesystem::path& path);

// The system's folder of CLAP plug-ins, where a chooser of plug-ins opens.
std::filesystem::path system_clap_folder();

}  // namespace brindlex::platform
