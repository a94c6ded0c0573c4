#pragma once
// Child processes for tests: code of the test itself run in a forked child (for code that blocks
// signals, writes to the standard streams or ends its process), and programs started as a
// supervisor would start them, with pipes on their standard streams and a chosen environment.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace brindlex::test_support {

// The exit status of a child, or 128 + the signal that ended it.
inline int exit_status_of(int wait_status) {
  return WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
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
  int output[2];
  int error[2];
  ChildOutcome outcome;
  if (pipe2(output, O_CLOEXEC) != 0) {
    return outcome;
  }
  if (pipe2(error, O_CLOEXEC) != 0) {
    close(output[0]);
    close(output[1]);
    return outcome;
  }
  if (options.output_pipe_bytes > 0) {
    (void)fcntl(output[1], F_SETPIPE_SZ, options.output_pipe_bytes);
  }
  // What the test process has buffered but not written would otherwise reach the child's pipes too.
  (void)std::fflush(nullptr);
  const pid_t child = fork();
  if (child == 0) {
    dup2(output[1], STDOUT_FILENO);
    dup2(error[1], STDERR_FILENO);
    _exit(body());
  }
  close(output[1]);
  close(error[1]);
  // Both pipes are drained together: a child that fills one while the test waits on the other
  // would never finish.
  pollfd streams[2] = {{output[0], POLLIN, 0}, {error[0], POLLIN, 0}};
  std::string* texts[2] = {&outcome.standard_output, &outcome.standard_error};
  int open_streams = 2;
  char buffer[65536];
  while (open_streams > 0) {
    if (poll(streams, 2, -1) < 0) {
      if (errno == EINTR) {
        continue;
      }
      break;
    }
    for (int index = 0; index < 2; ++index) {
      if (streams[index].fd < 0 || streams[index].revents == 0) {
        continue;
      }
      const ssize_t count = read(streams[index].fd, buffer, sizeof buffer);
      if (count < 0 && errno == EINTR) {
        continue;
      }
      if (count <= 0) {
        close(streams[index].fd);
        streams[index].fd = -1;
        --open_streams;
        continue;
      }
      texts[index]->append(buffer, static_cast<std::size_t>(count));
    }
  }
  for (const auto& stream : streams) {
    if (stream.fd >= 0) {
      close(stream.fd);
    }
  }
  int status = 0;
  if (child > 0 && waitpid(child, &status, 0) == child) {
    outcome.status = exit_status_of(status);
  }
  return outcome;
}

// Starts a program as a child with pipes on its standard streams and a chosen environment, and
// collects what it writes, so a test can talk to it as a supervisor would.
class RunningProgram {
 public:
  RunningProgram(const std::string& program, const std::vector<std::string>& arguments,
                 const std::map<std::string, std::string>& environment) {
    int input[2];
    int output[2];
    int error[2];
    if (pipe2(input, O_CLOEXEC) != 0 || pipe2(output, O_CLOEXEC) != 0 || pipe2(error, O_CLOEXEC) != 0) {
      return;
    }
    std::vector<std::string> argv_text{program};
    argv_text.insert(argv_text.end(), arguments.begin(), arguments.end());
    std::vector<std::string> env_text;
    for (const auto& [name, value] : environment) {
      env_text.push_back(name + "=" + value);
    }
    std::vector<char*> argv;
    for (auto& text : argv_text) {
      argv.push_back(text.data());
    }
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& text : env_text) {
      envp.push_back(text.data());
    }
    envp.push_back(nullptr);

    pid_ = fork();
    if (pid_ == 0) {
      dup2(input[0], STDIN_FILENO);
      dup2(output[1], STDOUT_FILENO);
      dup2(error[1], STDERR_FILENO);
      // A test runner may have blocked signals; the child starts with the defaults.
      sigset_t none;
      sigemptyset(&none);
      sigprocmask(SIG_SETMASK, &none, nullptr);
      execve(program.c_str(), argv.data(), envp.data());
      _exit(127);
    }
    close(input[0]);
    close(output[1]);
    close(error[1]);
    stdin_ = input[1];
    stdout_reader_ = std::thread([this, fd = output[0]] { collect(fd, stdout_text_); });
    stderr_reader_ = std::thread([this, fd = error[0]] { collect(fd, stderr_text_); });
  }
  RunningProgram(const RunningProgram&) = delete;
  RunningProgram& operator=(const RunningProgram&) = delete;
  ~RunningProgram() {
    if (pid_ > 0 && !status_) {
      kill(pid_, SIGKILL);
      (void)wait_for_exit(std::chrono::seconds(5));
    }
    close_stdin();
    if (stdout_reader_.joinable()) {
      stdout_reader_.join();
    }
    if (stderr_reader_.joinable()) {
      stderr_reader_.join();
    }
  }

  [[nodiscard]] int pid() const { return pid_; }
  void write_stdin(std::string_view text) const { (void)!write(stdin_, text.data(), text.size()); }
  void close_stdin() {
    if (stdin_ >= 0) {
      close(stdin_);
      stdin_ = -1;
    }
  }
  void send_signal(int signal) const { kill(pid_, signal); }

  // The exit status, or nothing when the program is still running after `limit`.
  std::optional<int> wait_for_exit(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!status_) {
      int status = 0;
      const pid_t done = waitpid(pid_, &status, WNOHANG);
      if (done == pid_) {
        status_ = exit_status_of(status);
        break;
      }
      if (std::chrono::steady_clock::now() >= deadline) {
        return std::nullopt;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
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
  void collect(int descriptor, std::string& into) {
    char buffer[4096];
    for (;;) {
      const ssize_t count = read(descriptor, buffer, sizeof buffer);
      if (count < 0 && errno == EINTR) {
        continue;
      }
      std::lock_guard lock(guard_);
      if (count <= 0) {
        ++closed_streams_;
        changed_.notify_all();
        break;
      }
      into.append(buffer, static_cast<std::size_t>(count));
      changed_.notify_all();
    }
    close(descriptor);
  }

  pid_t pid_ = -1;
  int stdin_ = -1;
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
