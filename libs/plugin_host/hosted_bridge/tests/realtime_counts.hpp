#pragma once
// What a piece of work does on a real-time thread: its allocations, frees, mutex calls and system
// calls, the writes to one wake event apart. For the programs that count them (each replaces the
// global allocation functions with BRINDLEX_TEST_SUPPORT_REALTIME_PROBE_HOOKS() and links the
// counting mutex functions).

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>

#include "brindlex/audio_engine/realtime_guard.hpp"
#include "brindlex/clap_test_host/lock_counter.hpp"
#include "brindlex/platform/poll.hpp"
#include "brindlex/test_support/realtime_probe.hpp"
#include "brindlex/test_support/system_call_probe.hpp"

namespace brindlex::plugin_host::hosted_bridge::testing {

struct Counts {
  std::size_t allocations = 0;
  std::size_t frees = 0;
  std::uint64_t mutex_calls = 0;
  std::size_t system_calls = 0;  // but the wakes
  std::size_t wakes = 0;         // writes to the connector's wake event
  friend bool operator==(const Counts&, const Counts&) = default;
};

// The work on a thread whose system calls are counted; `wake` is the connector's wake event, whose
// descriptor the audio side may write once to end the connector's wait.
template <class Work>
Counts counted(Work&& work, const platform::WakeEvent* wake = nullptr) {
  Counts counts;
  test_support::SystemCallLog calls;
  const auto ran = test_support::run_counting_system_calls([&] {
    // A thread's first allocation maps its own arena of the C library: made before counting.
    delete new int(0);
    clap_test_host::lock_counter::reset();
    audio_engine::RealtimeSection section;
    test_support::RealtimeProbe probe;
    clap_test_host::lock_counter::process_probe(true);
    {
      test_support::SystemCallProbe system_calls;
      work();
      calls = system_calls.log();
    }
    clap_test_host::lock_counter::process_probe(false);
    const auto made = probe.counts();
    counts = {made.allocations, made.frees, clap_test_host::lock_counter::counted()};
  });
  EXPECT_TRUE(ran.has_value()) << ran.error();
  EXPECT_TRUE(calls.filtered);
  for (const auto& call : calls.recorded()) {
    if (test_support::system_call_from_sanitizer(call)) continue;
    const bool wake_write = wake != nullptr && call.number == SYS_write && call.arguments[0] == wake->descriptor().get();
    ++(wake_write ? counts.wakes : counts.system_calls);
  }
  counts.system_calls += calls.count - calls.recorded().size();
  return counts;
}

}  // namespace brindlex::plugin_host::hosted_bridge::testing
