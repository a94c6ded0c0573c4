#pragma once
// Child processes for tests: code of the test itself run in a forked child (for code that blocks
// signals, writes to the standard streams or ends its process), and programs started as a
// supervisor would start them, with pipes on their standard streams and a chosen environment.
// Both stand on the platform's child processes: a child's group is killed and the child collected
// when its owner goes, and a child ends when the test does.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "brindlex/platform/child_process.hpp"
#include "brindlex/platform/pipe.hpp"
#include "brindlex/platform/signals.hpp"

namespace brindlex::test_support {

// The exit status of a child, or 128 + the signal that ended it.
inline int exit_status_of(int wait_status) {
  return WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
}

// A forked child that does nothing until it is killed: a stand-in for a helper whose part the test
// plays itself, through the pipes it keeps.
inline base::Result<platform::ChildProcess, base::SystemError> start_idle_child() {
  (void)std::fflush(nullptr);
  return platform::ChildProcess::start_function({}, [] {
    for (;;) ::pause();
    return 0;
  });
}

struct ChildOutcome {
  int status = -1;
  std::string standard_output;
  std::string standard_error;
};

struct ChildOptions {
  // Capacity of the standard output pipe, 0 for the system's default. A small pipe makes every
  // large write wait part-way, which is where unguarded concurrent writers would interleave.
  int output_pipe_bytes = 0;
};

// Runs `body` in a forked child whose standard output and error go into pipes; the child's exit
// status is what `body` returns. The child ends with _exit, so the test process's state is never
// torn down twice.
inline ChildOutcome run_in_child(const std::function<int()>& body, ChildOptions options = {}) {
  ChildOutcome outcome;
  platform::PipeOptions output_options;
  output_options.capacity = static_cast<std::size_t>(options.output_pipe_bytes > 0 ? options.output_pipe_bytes : 0);
  auto output = platform::make_pipe(output_options);
  auto error = platform::make_pipe();
  if (!output || !error) return outcome;
  // What the test process has buffered but not written would otherwise reach the child's pipes too.
  (void)std::fflush(nullptr);
  platform::ChildDescriptors descriptors;
  descriptors.standard_input = platform::StandardStream::inherit();
  descriptors.standard_output = platform::StandardStream::from(output->write);
  descriptors.standard_error = platform::StandardStream::from(error->write);
  auto child = platform::ChildProcess::start_function(descriptors, body);
  (void)output->write.close();
  (void)error->write.close();
  if (!child) return outcome;
  // Both pipes are drained together: a child that fills one while the test waits on the other
  // would never finish.
  platform::Descriptor* streams[2] = {&output->read, &error->read};
  std::string* texts[2] = {&outcome.standard_output, &outcome.standard_error};
  std::vector<std::uint8_t> buffer(65536);
  while (streams[0]->valid() || streams[1]->valid()) {
    platform::PollEntry entries[2] = {{streams[0]->valid() ? streams[0] : nullptr, platform::Interest::readable, false},
                                      {streams[1]->valid() ? streams[1] : nullptr, platform::Interest::readable, false}};
    if (!platform::poll(entries, std::nullopt)) break;
    for (int index = 0; index < 2; ++index) {
      if (!entries[index].ready) continue;
      auto count = platform::read_some(*streams[index], buffer, std::chrono::milliseconds(0));
      if (!count || *count == 0) {
        (void)streams[index]->close();
        continue;
      }
      texts[index]->append(reinterpret_cast<const char*>(buffer.data()), *count);
    }
  }
  auto status = child->wait(std::nullopt);
  if (status && *status) outcome.status = (*status)->shell_status();
  return outcome;
}

// The platform's name for a signal number that tests send.
inline platform::ProcessSignal process_signal(int signal) {
  switch (signal) {
    case SIGINT: return platform::ProcessSignal::interrupt;
    case SIGTERM: return platform::ProcessSignal::terminate;
    case SIGHUP: return platform::ProcessSignal::hang_up;
    default: return platform::ProcessSignal::kill;
  }
}

// Kills a process that is not our child (a grandchild, a program another component started), as an
// outside fault would.
inline bool kill_process(std::uint32_t pid) { return pid != 0 && ::kill(static_cast<pid_t>(pid), SIGKILL) == 0; }

// Whether a process runs nothing any more: gone from /proc, a zombie, or dead and being reaped right
// now (its parent's wait can be seen half done).
inline bool process_ended(std::uint32_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  const auto close = line.rfind(')');
  if (close == std::string::npos || line.size() <= close + 2) return false;
  const char state = line[close + 2];
  return state == 'Z' || state == 'X' || state == 'x';
}

// Starts a program as a child with pipes on its standard streams and a chosen environment, and
// collects what it writes, so a test can talk to it as a supervisor would.
class RunningProgram {
 public:
  RunningProgram(const std::string& program, const std::vector<std::string>& arguments,
                 const std::map<std::string, std::string>& environment) {
    // A program that died must fail the test's next write to it, not end the test without a word.
    (void)platform::ignore_broken_pipe_signal();
    auto input = platform::make_pipe();
    auto output = platform::make_pipe();
    auto error = platform::make_pipe();
    if (!input || !output || !error) return;
    platform::ProgramLaunch launch;
    launch.program = program;
    launch.arguments = arguments;
    launch.environment.emplace();
    for (const auto& [name, value] : environment) launch.environment->push_back(name + "=" + value);
    launch.descriptors.standard_input = platform::StandardStream::from(input->read);
    launch.descriptors.standard_output = platform::StandardStream::from(output->write);
    launch.descriptors.standard_error = platform::StandardStream::from(error->write);
    auto child = platform::ChildProcess::start(launch);
    if (!child) {
      // As a shell reports a program it could not run.
      status_ = 127;
      stderr_text_ = child.error().text();
      closed_streams_ = 2;
      return;
    }
    child_.emplace(std::move(*child));
    stdin_ = std::move(input->write);
    stdout_reader_ = std::thread([this, end = std::move(output->read)] { collect(end, stdout_text_); });
    stderr_reader_ = std::thread([this, end = std::move(error->read)] { collect(end, stderr_text_); });
  }
  RunningProgram(const RunningProgram&) = delete;
  RunningProgram& operator=(const RunningProgram&) = delete;
  ~RunningProgram() {
    // Killed with its group and collected; its pipes then reach their end.
    child_.reset();
    close_stdin();
    if (stdout_reader_.joinable()) stdout_reader_.join();
    if (stderr_reader_.joinable()) stderr_reader_.join();
  }

  [[nodiscard]] int pid() const { return child_ ? static_cast<int>(child_->id()) : -1; }
  void write_stdin(std::string_view text) const {
    (void)platform::write_all(stdin_, {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()},
                              std::nullopt);
  }
  void close_stdin() { (void)stdin_.close(); }
  void send_signal(int signal) const {
    if (child_) (void)child_->signal(process_signal(signal));
  }

  // The exit status, or nothing when the program is still running after `limit`.
  std::optional<int> wait_for_exit(std::chrono::milliseconds limit) {
    if (!status_ && child_) {
      auto status = child_->wait(limit);
      if (!status || !*status) return std::nullopt;
      status_ = (*status)->shell_status();
    }
    // All output has arrived once both pipes reached their end.
    std::unique_lock lock(guard_);
    changed_.wait_for(lock, std::chrono::seconds(5), [this] { return closed_streams_ == 2; });
    return status_;
  }

  // Waits until standard output holds `text`.
  bool wait_for_stdout(std::string_view text, std::chrono::milliseconds limit) {
    std::unique_lock lock(guard_);
    return changed_.wait_for(lock, limit, [&] { return stdout_text_.find(text) != std::string::npos; });
  }

  std::string stdout_text() {
    std::lock_guard lock(guard_);
    return stdout_text_;
  }
  std::string stderr_text() {
    std::lock_guard lock(guard_);
    return stderr_text_;
  }

 private:
  void collect(const platform::Descriptor& end, std::string& into) {
    std::vector<std::uint8_t> buffer(4096);
    for (;;) {
      auto count = platform::read_some(end, buffer, std::nullopt);
      std::lock_guard lock(guard_);
      if (!count || *count == 0) {
        ++closed_streams_;
        changed_.notify_all();
        break;
      }
      into.append(reinterpret_cast<const char*>(buffer.data()), *count);
      changed_.notify_all();
    }
  }

  std::optional<platform::ChildProcess> child_;
  platform::Descriptor stdin_;
  std::optional<int> status_;
  std::mutex guard_;
  std::condition_variable changed_;
  std::string stdout_text_;
  std::string stderr_text_;
  int closed_streams_ = 0;
  std::thread stdout_reader_;
  std::thread stderr_reader_;
};

}  // namespace brindlex::test_support
