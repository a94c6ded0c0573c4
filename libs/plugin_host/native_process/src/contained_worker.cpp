#include "brindlex/plugin_host/native_process/contained_worker.hpp"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "brindlex/platform/supervised_child.hpp"
#include "brindlex/platform/path_text.hpp"
#include "brindlex/platform/pipe.hpp"
#include "brindlex/platform/poll.hpp"

namespace brindlex::plugin_host::native_process {
namespace {

using Kind = ContainedWorkerError::Kind;
using namespace std::chrono_literals;

constexpr std::size_t kChunkBytes = 8192;
constexpr std::size_t kFirstBufferBytes = 65536;
constexpr auto kPollInterval = 5ms;
// How long the readers may still drain once the worker's group is gone: only a descendant that left
// the group can still hold the pipes then, and it is not waited for.
constexpr auto kDrainGrace = 1s;

ContainedWorkerError failure(Kind kind, std::string message) {
  ContainedWorkerError error;
  error.kind = kind;
  error.message = std::move(message);
  return error;
}

// The system's words and its number, as the runner's texts show an error of the system.
std::string os_error_text(int code) {
  return base::SystemError{"", code}.detail() + " (os error " + std::to_string(code) + ")";
}

struct ReaderDone {
  std::mutex guard;
  std::condition_variable changed;
  int finished = 0;
};

// Drains one stream: keeps the first `limit` bytes, reads on and drops the rest until the end of the
// stream, a read error, or a stop (the wake event, or the flag for a stream that never pauses).
class StreamReader {
 public:
  StreamReader(platform::Descriptor end, std::uint64_t limit, const platform::WakeEvent& wake, ReaderDone& done)
      : end_(std::move(end)), limit_(limit), wake_(wake), done_(done) {}
  StreamReader(const StreamReader&) = delete;
  StreamReader& operator=(const StreamReader&) = delete;
  ~StreamReader() { join(); }

  [[nodiscard]] bool start() {
    try {
      thread_ = std::thread([this] { run(); });
      return true;
    } catch (const std::system_error&) {
      return false;
    }
  }
  void stop() { stop_.store(true); }
  void join() {
    if (thread_.joinable()) thread_.join();
  }

  std::string bytes;
  bool truncated = false;
  std::optional<std::string> error;

 private:
  void run() {
    bytes.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(limit_, kFirstBufferBytes)));
    std::array<std::uint8_t, kChunkBytes> chunk{};
    while (!stop_.load()) {
      auto read = platform::read_some(end_, chunk, std::nullopt, &wake_);
      if (!read) {
        if (read.error().kind != platform::PipeError::Kind::woken) error = read.error().text();
        break;
      }
      if (*read == 0) break;
      const std::uint64_t room = limit_ - bytes.size();
      const std::size_t kept = static_cast<std::size_t>(std::min<std::uint64_t>(room, *read));
      bytes.append(reinterpret_cast<const char*>(chunk.data()), kept);
      if (kept < *read) truncated = true;
    }
    (void)end_.close();
    std::lock_guard lock(done_.guard);
    ++done_.finished;
    done_.changed.notify_all();
  }

  platform::Descriptor end_;
  std::uint64_t limit_;
  const platform::WakeEvent& wake_;
  ReaderDone& done_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Ends the worker and its whole group at once and reaps it; its status, or why it could not be had.
base::Result<platform::ExitStatus, ContainedWorkerError> end_now(platform::SupervisedChild& child) {
  auto ended = child.end();
  if (!ended) return std::unexpected(worker_kill_error_new(ended.error()));
  return *ended;
}

}  // namespace

std::string ContainedWorkerError::text() const {
  switch (kind) {
    case Kind::timed_out: return "worker timed out";
    case Kind::exit_code: return "worker exited with code " + std::to_string(code);
    case Kind::output_limit:
      return std::string(stream == Stream::standard_output ? "worker standard output" : "worker standard error") +
             " exceeded " + std::to_string(limit) + " bytes";
    default: return message;
  }
}

ContainedWorkerError worker_kill_error_new(const platform::ChildEndError& error) {
  using EndKind = platform::ChildEndError::Kind;
  switch (error.kind) {
    case EndKind::kill_failed_probe_failed:
      return failure(Kind::kill_failed, "kill failed (" + os_error_text(error.kill.code) + ") and status probing failed (" +
                                            os_error_text(error.probe.code) + ")");
    case EndKind::kill_failed_still_live:
      return failure(Kind::kill_failed, "kill failed and the worker still appears live: " + os_error_text(error.kill.code));
    case EndKind::wait_failed:
      return failure(Kind::kill_failed, "worker was killed but wait failed: " + os_error_text(error.wait.code));
    case EndKind::still_running: break;
  }
  return failure(Kind::kill_failed, "worker was killed but wait failed: it still runs");
}

ContainedWorkerError worker_exit_error_new(std::string standard_output, std::string standard_error) {
  ContainedWorkerError error = failure(Kind::terminated, "worker terminated without an observable exit status");
  error.standard_output = std::move(standard_output);
  error.standard_error = std::move(standard_error);
  return error;
}

namespace {

// The refusal of a request that cannot run, before anything starts.
std::optional<ContainedWorkerError> worker_request_refusal(const ContainedWorkerRequest& request, const std::atomic<bool>& cancel) {
  if (cancel.load()) return failure(Kind::rejected, "worker cancelled before start");
  if (request.time_limit <= std::chrono::nanoseconds::zero()) {
    return failure(Kind::rejected, "worker timeout must be greater than zero");
  }
  if (request.stdout_limit == 0 || request.stderr_limit == 0) {
    return failure(Kind::rejected, "worker output limits must be greater than zero");
  }
  return std::nullopt;
}

// How the wait for the worker ended.
struct WorkerEnd {
  std::optional<platform::ExitStatus> status;
  std::optional<std::string> probe_failure;
  bool timed_out = false;
};

// Waits for the worker to end, ending it on a failed probe, over time or on cancel; an error only
// when it could not be ended.
base::Result<WorkerEnd, ContainedWorkerError> worker_wait(platform::SupervisedChild& child, const ContainedWorkerRequest& request,
                                                          const std::atomic<bool>& cancel) {
  const base::MonotonicClock& clock = *request.clock;
  const base::MonotonicInstant started_at = clock.now();
  WorkerEnd end;
  while (true) {
    auto probed = child.wait(kPollInterval);
    if (!probed) {
      end.probe_failure = probed.error().text();
      auto killed = end_now(child);
      if (!killed) return std::unexpected(std::move(killed.error()));
      break;
    }
    if (*probed) {
      end.status = **probed;
      break;
    }
    const bool over_time = !request.unbounded && clock.now() - started_at >= request.time_limit;
    if (over_time || cancel.load()) {
      auto killed = end_now(child);
      if (!killed) return std::unexpected(std::move(killed.error()));
      end.timed_out = over_time;
      if (!over_time) end.status = *killed;
      break;
    }
  }
  return end;
}

// The run's result from how it ended and what the readers kept, once they are stopped.
base::Result<ContainedWorkerOutput, ContainedWorkerError> worker_outcome(const ContainedWorkerRequest& request,
                                                                         const std::atomic<bool>& cancel, WorkerEnd& end,
                                                                         StreamReader& output, StreamReader& errors) {
  if (output.error) {
    return std::unexpected(failure(Kind::stream_failed, "could not read worker standard output: " + *output.error));
  }
  if (errors.error) {
    return std::unexpected(failure(Kind::stream_failed, "could not read worker standard error: " + *errors.error));
  }
  if (cancel.load()) {
    ContainedWorkerError error = failure(Kind::terminated, "worker cancelled");
    error.standard_output = std::move(output.bytes);
    error.standard_error = std::move(errors.bytes);
    return std::unexpected(std::move(error));
  }
  if (end.probe_failure) {
    ContainedWorkerError error = failure(Kind::terminated, *end.probe_failure);
    error.standard_output = std::move(output.bytes);
    error.standard_error = std::move(errors.bytes);
    return std::unexpected(std::move(error));
  }
  if (end.timed_out) {
    ContainedWorkerError error;
    error.kind = Kind::timed_out;
    error.standard_output = std::move(output.bytes);
    error.standard_error = std::move(errors.bytes);
    error.time_limit = request.time_limit;
    return std::unexpected(std::move(error));
  }
  if (output.truncated || errors.truncated) {
    ContainedWorkerError error;
    error.kind = Kind::output_limit;
    error.standard_error = std::move(errors.bytes);
    error.limit = output.truncated ? request.stdout_limit : request.stderr_limit;
    error.stream = output.truncated ? ContainedWorkerError::Stream::standard_output
                                    : ContainedWorkerError::Stream::standard_error;
    return std::unexpected(std::move(error));
  }
  if (!end.status) return std::unexpected(worker_exit_error_new(std::move(output.bytes), std::move(errors.bytes)));
  // A worker ended by a signal (a crash) has the code a shell reports for it, 128 + the signal.
  const int code = end.status->shell_status();
  if (code != 0) {
    ContainedWorkerError error;
    error.kind = Kind::exit_code;
    error.code = code;
    error.standard_output = std::move(output.bytes);
    error.standard_error = std::move(errors.bytes);
    return std::unexpected(std::move(error));
  }
  return ContainedWorkerOutput{std::move(output.bytes), std::move(errors.bytes)};
}

}  // namespace

base::Result<ContainedWorkerOutput, ContainedWorkerError> contained_worker_run(const ContainedWorkerRequest& request,
                                                                               const std::vector<std::string>& arguments,
                                                                               const std::atomic<bool>& cancel) {
  if (auto refused = worker_request_refusal(request, cancel)) return std::unexpected(std::move(*refused));

  auto output_pipe = platform::make_pipe();
  if (!output_pipe) return std::unexpected(failure(Kind::stream_failed, "worker standard output was not piped"));
  auto error_pipe = platform::make_pipe();
  if (!error_pipe) return std::unexpected(failure(Kind::stream_failed, "worker standard error was not piped"));
  auto wake = platform::WakeEvent::make();
  if (!wake) return std::unexpected(failure(Kind::stream_failed, "could not make the readers' wake event: " + wake.error().text()));

  platform::ProgramLaunch launch;
  launch.program = request.program;
  launch.arguments = arguments;
  launch.descriptors.standard_input = platform::StandardStream::null_device();
  launch.descriptors.standard_output = platform::StandardStream::from(output_pipe->write);
  launch.descriptors.standard_error = platform::StandardStream::from(error_pipe->write);
  // Nothing to close and no grace: a run that ends early ends its worker at once.
  platform::Supervision supervision;
  supervision.end = kWorkerEndSequence;
  auto started = platform::SupervisedChild::start(launch, std::move(supervision));
  if (!started) {
    return std::unexpected(failure(Kind::spawn_failed, "could not start '" + platform::path_text(request.program) +
                                                           "': " + os_error_text(started.error().code)));
  }
  platform::SupervisedChild child = std::move(*started);
  // Only the worker holds the write ends now, so the readers see the end when it and its group do.
  (void)output_pipe->write.close();
  (void)error_pipe->write.close();

  ReaderDone done;
  StreamReader output(std::move(output_pipe->read), request.stdout_limit, *wake, done);
  StreamReader errors(std::move(error_pipe->read), request.stderr_limit, *wake, done);
  const auto stop_readers = [&] {
    output.stop();
    errors.stop();
    wake->signal();
    output.join();
    errors.join();
  };
  if (!output.start() || !errors.start()) {
    (void)end_now(child);
    stop_readers();
    return std::unexpected(failure(Kind::stream_failed, "could not start a reader thread for the worker's output"));
  }

  auto ended = worker_wait(child, request, cancel);
  if (!ended) {
    stop_readers();
    return std::unexpected(std::move(ended.error()));
  }
  // Whatever the worker started in its group goes with it, even when the worker ended by itself.
  (void)child.end();
  {
    std::unique_lock lock(done.guard);
    done.changed.wait_for(lock, kDrainGrace, [&] { return done.finished == 2; });
  }
  stop_readers();

  return worker_outcome(request, cancel, *ended, output, errors);
}

}  // namespace brindlex::plugin_host::native_process
