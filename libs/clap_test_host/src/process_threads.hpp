#pragma once
// What the headless host can tell about its own process after it let a bundle go: the threads
// still running besides the main one, and whether the library is still mapped.

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

namespace brindlex::clap_test_host {

struct ProcessThread {
  std::string id;
  std::string name;
};

inline std::vector<ProcessThread> threads_besides_main() {
  std::vector<ProcessThread> threads;
  const std::string main_id = std::to_string(getpid());
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task", error)) {
    const std::string id = entry.path().filename().string();
    if (id == main_id) continue;
    std::string name;
    std::ifstream comm(entry.path() / "comm");
    std::getline(comm, name);
    threads.push_back({id, name});
  }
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
