#pragma once
// Resource limits for tests that must see the system run out of something.

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <functional>
#include <string>
#include <system_error>
#include <thread>

#include "brindlex/platform/process.hpp"
#include "brindlex/test_support/child_process.hpp"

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

// The calling process's address space may grow by at most `bytes` more: a larger mapping fails
// with ENOMEM. For a forked child only (see run_in_child).
inline bool limit_address_space_growth(std::uint64_t bytes) {
  std::ifstream status("/proc/self/status");
  std::string label;
  rlim_t kilobytes = 0;
  while (status >> label && label != "VmSize:") {
  }
  if (!(status >> kilobytes)) return false;
  const rlim_t cap = kilobytes * 1024 + static_cast<rlim_t>(bytes);
  const rlimit limit{cap, cap};
  return setrlimit(RLIMIT_AS, &limit) == 0;
}

// No new descriptor can be opened: every call that makes one fails with EMFILE, while those
// already open stay usable. For a forked child only (see run_in_child).
inline bool leave_no_descriptor_free() {
  const rlimit limit{0, 0};
  return setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

// Files the calling process writes may not grow past `bytes`: a write beyond fails with EFBIG, as
// on a disk that fills up part-way through a save. SIGXFSZ, which would end the process there, is
// ignored. For a forked child only (see run_in_child): the limit holds for the whole process.
inline bool limit_file_size(std::uint64_t bytes) {
  if (signal(SIGXFSZ, SIG_IGN) == SIG_ERR) return false;
  const rlimit limit{static_cast<rlim_t>(bytes), static_cast<rlim_t>(bytes)};
  return setrlimit(RLIMIT_FSIZE, &limit) == 0;
}

// Runs `save` in a forked child whose files cannot grow past `limit_bytes` and gives back the text
// it returned: the writer's failure text, empty when it reported success. A child that could not
// set the limit or did not end normally gives "child: " and what it said.
inline std::string save_on_full_disk(std::uint64_t limit_bytes, const std::function<std::string()>& save) {
  const ChildOutcome outcome = run_in_child([&] {
    if (!limit_file_size(limit_bytes)) return 2;
    platform::write_standard_output(save());
    return 0;
  });
  if (outcome.status != 0) return "child: status " + std::to_string(outcome.status) + " " + outcome.standard_error;
  return outcome.standard_output;
}

}  // namespace brindlex::test_support
