#pragma once
// How many threads of this process carry a name, as the system keeps it (cut to its 15 bytes): for
// tests that a library's threads started, or ended once it was stopped. A thread that has ended
// can stay listed for a moment, until the kernel has reaped it, so wait on the count with
// test_support::eventually.

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>

#include "brindlex/platform/thread_name.hpp"

namespace brindlex::test_support {

namespace threads_detail {
// Counts the threads whose system name `take` accepts.
template <class Take>
int count(Take take) {
  int count = 0;
  std::error_code error;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", error)) {
    std::ifstream comm(task.path() / "comm");
    std::string found;
    if (std::getline(comm, found) && take(found)) ++count;
  }
  return count;
}
}  // namespace threads_detail

inline int threads_named(std::string_view name) {
  const std::string kept = platform::os_thread_name(name);
  return threads_detail::count([&](const std::string& found) { return found == kept; });
}

// Every thread of this process, the main one included.
inline int thread_count() {
  return threads_detail::count([](const std::string&) { return true; });
}

}  // namespace brindlex::test_support
