#pragma once
// A path as UTF-8 text, for messages, logs and files: the one way a path becomes text outside
// this library, since the system's own form need not be UTF-8 (nor even `char`).

#include <filesystem>
#include <string>

namespace brindlex::platform {

// What is not valid UTF-8 is replaced by U+FFFD.
std::string path_text(const std::filesystem::path& path);

}  // namespace brindlex::platform
