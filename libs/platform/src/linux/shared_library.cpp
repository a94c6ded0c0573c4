#include "brindlex/platform/shared_library.hpp"

#include <dlfcn.h>

#include <system_error>
#include <utility>

namespace brindlex::platform {
namespace {

// The loader keeps its last error per thread; reading it also clears it.
std::string loader_error() {
  const char* text = ::dlerror();
  return text != nullptr ? text : "unknown loader error";
}

}  // namespace

std::string SharedLibraryError::text() const {
  switch (kind) {
    case Kind::open:
      return "cannot load " + subject + ": " + loader_text;
    case Kind::symbol:
      return "missing symbol " + subject + ": " + loader_text;
  }
  return loader_text;
}

base::Result<SharedLibrary, SharedLibraryError> SharedLibrary::open(const std::filesystem::path& path) {
  (void)::dlerror();  // a stale error from earlier would be mistaken for this one's
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    return std::unexpected(SharedLibraryError{SharedLibraryError::Kind::open, path.string(), loader_error()});
  }
  return SharedLibrary(handle);
}

SharedLibrary::SharedLibrary(SharedLibrary&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}

SharedLibrary& SharedLibrary::operator=(SharedLibrary&& other) noexcept {
  if (this != &other) {
    if (handle_ != nullptr) {
      ::dlclose(handle_);
    }
    handle_ = std::exchange(other.handle_, nullptr);
  }
  return *this;
}

SharedLibrary::~SharedLibrary() {
  if (handle_ != nullptr) {
    ::dlclose(handle_);
  }
}

base::Result<void*, SharedLibraryError> SharedLibrary::symbol(const std::string& name) const {
  (void)::dlerror();
  void* address = ::dlsym(handle_, name.c_str());
  if (address == nullptr) {
    // A symbol may legitimately sit at address zero, but none that a plugin exports does.
    const char* text = ::dlerror();
    return std::unexpected(SharedLibraryError{SharedLibraryError::Kind::symbol, name,
                                              text != nullptr ? text : "the symbol's address is null"});
  }
  return address;
}

std::optional<std::filesystem::path> folder_of_code(const void* address) {
  Dl_info info{};
  if (address == nullptr || ::dladdr(address, &info) == 0 || info.dli_fname == nullptr || info.dli_fname[0] == '\0') {
    return std::nullopt;
  }
  std::filesystem::path file(info.dli_fname);
  if (!file.is_absolute()) {
    // The loader names the main program as it was started; the kernel knows where it really is.
    std::error_code error;
    file = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) {
      return std::nullopt;
    }
  }
  return file.parent_path();
}

}  // namespace brindlex::platform
