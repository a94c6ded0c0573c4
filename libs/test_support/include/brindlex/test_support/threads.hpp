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

inline int threads_named(std::string_view name) {
  const std::string kept = platform::os_thread_name(name);
  int count = 0;
  std::error_code error;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", error)) {
    std::ifstream comm(task.path() / "comm");
    std::string found;
    if (std::getline(comm, found) && found == kept) ++count;
  }
  return count;
}

}  // namespace brindlex::test_support
