#pragma once
// What the headless host can tell about its own process after it let a bundle go: the threads
// still running besides the main one, and whether the library is still mapped.

#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#include "brindlex/test_support/threads.hpp"

namespace brindlex::clap_test_host {

using test_support::ProcessThread;

inline std::vector<ProcessThread> threads_besides_main() {
  std::vector<ProcessThread> threads = test_support::process_threads();
  std::erase_if(threads, [](const ProcessThread& thread) { return thread.main; });
  return threads;
}

inline bool library_mapped(const std::filesystem::path& library) {
  std::error_code error;
  const auto wanted = std::filesystem::canonical(library, error).string();
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);) {
    if (!wanted.empty() && line.size() >= wanted.size() && line.ends_with(wanted)) return true;
  }
  return false;
}

}  // namespace brindlex::clap_test_host
