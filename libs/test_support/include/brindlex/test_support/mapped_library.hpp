#pragma once
// Whether this process still maps a shared library: for tests that a library was let go once
// nothing used it any more.

#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

namespace brindlex::test_support {

inline bool library_mapped(const std::filesystem::path& library) {
  std::error_code error;
  const auto wanted = std::filesystem::canonical(library, error).string();
  if (wanted.empty()) return false;
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);) {
    if (line.ends_with(wanted)) return true;
  }
  return false;
}

}  // namespace brindlex::test_support
