#pragma once
// Resource limits for tests that must see the system run out of something.

#include <sys/resource.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <system_error>
#include <thread>

namespace brindlex::test_support {

// Caps the calling process's address space just above what it uses, then takes every thread
// stack that is still to be had (stacks of ended threads are kept for reuse), so that no new
// thread can start while small allocations still succeed. For a forked child only: the threads
// it starts never end.
inline bool leave_no_room_for_thread_stacks() {
  std::ifstream status("/proc/self/status");
  std::string label;
  rlim_t kilobytes = 0;
  while (status >> label && label != "VmSize:") {
  }
  if (!(status >> kilobytes)) {
    return false;
  }
  const rlim_t cap = (kilobytes + 1024) * 1024;
  const rlimit limit{cap, cap};
  if (setrlimit(RLIMIT_AS, &limit) != 0) {
    return false;
  }
  for (int spare = 0; spare < 64; ++spare) {
    try {
      std::thread([] { pause(); }).detach();  // ends with the child
    } catch (const std::system_error&) {
      return true;
    }
  }
  return false;
}

}  // namespace brindlex::test_support
