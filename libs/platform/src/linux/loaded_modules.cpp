#include "brindlex/platform/loaded_modules.hpp"

#include <dlfcn.h>
#include <link.h>

namespace brindlex::platform {

std::vector<std::filesystem::path> loaded_module_paths() {
  std::vector<std::filesystem::path> paths;
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* data) {
        // The program itself has an empty name, the vDSO a name that is no file.
        if (info->dlpi_name != nullptr && info->dlpi_name[0] == '/') {
          static_cast<std::vector<std::filesystem::path>*>(data)->emplace_back(info->dlpi_name);
        }
        return 0;
      },
      &paths);
  return paths;
}

void* loaded_module_symbol(const std::filesystem::path& module, const char* symbol) {
  // RTLD_NOLOAD: a handle only to what is loaded already; it takes a reference, given back below.
  void* handle = dlopen(module.c_str(), RTLD_LAZY | RTLD_LOCAL | RTLD_NOLOAD);
  if (handle == nullptr) return nullptr;
  void* address = dlsym(handle, symbol);
  dlclose(handle);
  return address;
}

}  // namespace brindlex::platform
