#pragma once
// Files that are not regular files, for tests of code that must refuse them.

#include <sys/stat.h>

#include <filesystem>

namespace brindlex::test_support {

// A named pipe at `path`, readable and writable by its owner; false when it cannot be made.
inline bool make_fifo(const std::filesystem::path& path) { return mkfifo(path.c_str(), 0600) == 0; }

}  // namespace brindlex::test_support
