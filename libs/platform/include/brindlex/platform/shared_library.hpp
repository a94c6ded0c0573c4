#pragma once
// Loading a shared library (a plugin binary) and finding its exported symbols.
//
// Libraries open with their symbols kept local, so two plugins that export the same names never
// bind to each other's code. The library is unloaded when its owner is destroyed: every pointer
// found in it must be dropped first.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "brindlex/base/error.hpp"

namespace brindlex::platform {

struct SharedLibraryError {
  enum class Kind : std::uint8_t {
    open,    // the loader refused the file
    symbol,  // the library has no such symbol
  };
  Kind kind = Kind::open;
  std::string subject;      // the path opened, or the symbol looked up
  std::string loader_text;  // the loader's own explanation

  // "cannot load <path>: <loader text>" or "missing symbol <name>: <loader text>"
  [[nodiscard]] std::string text() const;
};

class SharedLibrary {
 public:
  static base::Result<SharedLibrary, SharedLibraryError> open(const std::filesystem::path& path);

  SharedLibrary(SharedLibrary&& other) noexcept;
  SharedLibrary& operator=(SharedLibrary&& other) noexcept;
  SharedLibrary(const SharedLibrary&) = delete;
  SharedLibrary& operator=(const SharedLibrary&) = delete;
  ~SharedLibrary();

  // Keeps the library loaded until the process ends: for a program that ends without unloading a
  // plugin, which may have left threads running its code. This object holds nothing afterwards.
  void keep_loaded() noexcept { handle_ = nullptr; }

  // The address of an exported symbol; never null on success.
  [[nodiscard]] base::Result<void*, SharedLibraryError> symbol(const std::string& name) const;

 private:
  explicit SharedLibrary(void* handle) : handle_(handle) {}
  void* handle_ = nullptr;
};

// The folder of the file (program or shared library) that holds the code at `address`: how a
// library finds the programs installed beside it. None when the loader cannot tell.
[[nodiscard]] std::optional<std::filesystem::path> folder_of_code(const void* address);

}  // namespace brindlex::platform
