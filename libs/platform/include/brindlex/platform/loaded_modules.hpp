#pragma once
// The shared objects already loaded into this process: which files they came from, and their
// exported symbols, looked up without ever loading anything.

#include <filesystem>
#include <vector>

namespace brindlex::platform {

// The files of the shared objects loaded now, in the loader's order (the program itself and
// objects without a file, such as the kernel's vDSO, left out).
[[nodiscard]] std::vector<std::filesystem::path> loaded_module_paths();

// An exported symbol of the object loaded from `module`; null when no object from that file is
// loaded or it exports no such symbol. The object is held only during the lookup: the address
// stays valid only while whoever loaded it keeps it loaded.
[[nodiscard]] void* loaded_module_symbol(const std::filesystem::path& module, const char* symbol);

}  // namespace brindlex::platform
