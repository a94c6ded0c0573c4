#pragma once
// Contained worker programs: work too risky for the DAW's process (loading an untrusted plugin only
// to list its presets) runs in a program of its own, whose result is read from its standard output.
// The runner starts it in a process group of its own with standard input on the null device, drains
// both output streams into bounded buffers (reading on past a limit, so the worker never blocks on
// a full pipe), enforces a time limit and a cancel flag, kills the whole group when a run ends and
// reports one outcome. It never waits without bound: a worker still there two seconds after its
// kill is left behind, and so is a descendant that keeps the pipes open about a second after the
// group is gone.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "brindlex/base/error.hpp"
#include "brindlex/base/monotonic_clock.hpp"
#include "brindlex/platform/supervised_child.hpp"

namespace brindlex::plugin_host::native_process {

struct ContainedWorkerRequest {
  std::filesystem::path program;
  std::uint64_t stdout_limit = 0;  // bytes of standard output kept; more than zero
  std::uint64_t stderr_limit = 0;  // bytes of standard error kept; more than zero
  std::chrono::nanoseconds time_limit{0};  // more than zero
  bool unbounded = false;  // the time limit is checked but not enforced: only exit or cancel end the run
  // What the time limit is measured on.
  std::shared_ptr<const base::MonotonicClock> clock = base::steady_clock();
};

struct ContainedWorkerOutput {
  std::string standard_output;
  std::string standard_error;
  friend bool operator==(const ContainedWorkerOutput&, const ContainedWorkerOutput&) = default;
};

struct ContainedWorkerError {
  enum class Kind : std::uint8_t {
    rejected,       // refused before anything started
    spawn_failed,   // the program could not be started
    kill_failed,
    stream_failed,  // a pipe or reader problem
    terminated,     // ended without a usable outcome (cancelled, no exit status)
    timed_out,
    exit_code,      // a non-zero exit code
    output_limit,   // a stream produced more than its limit and the worker exited by itself
  };
  enum class Stream : std::uint8_t { standard_output = 0, standard_error = 1 };

  Kind kind = Kind::rejected;
  std::string message;  // rejected, spawn_failed, kill_failed, stream_failed, terminated
  std::string standard_output;  // terminated, timed_out, exit_code
  std::string standard_error;   // terminated, timed_out, exit_code, output_limit
  std::chrono::nanoseconds time_limit{0};  // timed_out
  int code = 0;                            // exit_code
  std::uint64_t limit = 0;                 // output_limit
  Stream stream = Stream::standard_output;  // output_limit

  // The message, or for the others: "worker timed out", "worker exited with code N",
  // "worker standard output exceeded N bytes" (or standard error). Callers show their own words.
  [[nodiscard]] std::string text() const;
};

// Blocks the calling thread until the outcome is known; `cancel` may be set from any thread and
// is seen within about 5 ms. Start it from a thread that outlives the run: the worker is killed by
// the system when the thread that started it ends.
[[nodiscard]] base::Result<ContainedWorkerOutput, ContainedWorkerError> contained_worker_run(
    const ContainedWorkerRequest& request, const std::vector<std::string>& arguments, const std::atomic<bool>& cancel);

// terminated, "worker terminated without an observable exit status", with both outputs.
[[nodiscard]] ContainedWorkerError worker_exit_error_new(std::string standard_output, std::string standard_error);

// kill_failed, for a kill and wait that did not end the worker: "kill failed ({kill}) and status
// probing failed ({probe})", "kill failed and the worker still appears live: {kill}", "worker was
// killed but wait failed: {wait}" or "worker was killed but wait failed: it still runs", each
// error as the system's words and " (os error N)".
[[nodiscard]] ContainedWorkerError worker_kill_error_new(const platform::ChildEndError& error);

// How a worker is ended: at once, its group and itself, and waited for at most this long.
inline constexpr platform::EndSequence kWorkerEndSequence{std::chrono::milliseconds(0), std::chrono::milliseconds(0),
                                                          std::chrono::milliseconds(2000)};

}  // namespace brindlex::plugin_host::native_process
