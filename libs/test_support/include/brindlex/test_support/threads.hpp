#pragma once
// This process's threads and their names, as the system keeps them (cut to its 15 bytes): for
// tests that a library's threads started, or ended once it was stopped. A thread that has ended
// can stay listed for a moment, until the kernel has reaped it, so wait on what they show with
// test_support::eventually.

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "brindlex/platform/process.hpp"
#include "brindlex/platform/thread_name.hpp"

namespace brindlex::test_support {

struct ProcessThread {
  std::string id;    // the system's id of the thread
  std::string name;  // as the system keeps it
  bool main = false;  // the process's first thread
};

// Every thread of this process, the main one included, as the system lists them now.
inline std::vector<ProcessThread> process_threads() {
  std::vector<ProcessThread> threads;
  const std::string main_id = std::to_string(platform::current_process_id());
  std::error_code error;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", error)) {
    ProcessThread thread{task.path().filename().string(), {}, false};
    thread.main = thread.id == main_id;
    std::ifstream comm(task.path() / "comm");
    std::getline(comm, thread.name);
    threads.push_back(std::move(thread));
  }
  return threads;
}

// The names of every thread of this process, the main one included.
inline std::vector<std::string> thread_names() {
  std::vector<std::string> names;
  for (ProcessThread& thread : process_threads()) names.push_back(std::move(thread.name));
  return names;
}

// How many threads carry `name`, compared as the system keeps it.
inline int threads_named(std::string_view name) {
  const std::string kept = platform::os_thread_name(name);
  const auto names = thread_names();
  return static_cast<int>(std::count(names.begin(), names.end(), kept));
}

// Every thread of this process, the main one included.
inline int thread_count() { return static_cast<int>(process_threads().size()); }

}  // namespace brindlex::test_support
