#pragma once
// What the headless host can tell about its own process after it let a bundle go: the threads
// still running besides the main one, and whether the library is still mapped.

#include <vector>

#include "brindlex/test_support/mapped_library.hpp"
#include "brindlex/test_support/threads.hpp"

namespace brindlex::clap_test_host {

using test_support::ProcessThread;

inline std::vector<ProcessThread> threads_besides_main() {
  std::vector<ProcessThread> threads = test_support::process_threads();
  std::erase_if(threads, [](const ProcessThread& thread) { return thread.main; });
  return threads;
}

using test_support::library_mapped;

}  // namespace brindlex::clap_test_host
