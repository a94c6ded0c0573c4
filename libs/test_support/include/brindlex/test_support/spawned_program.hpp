#pragma once
// A program started by a test whose standard output the test reads line by line, such as an
// independent peer written for Node.js; killed with its group if it is still running when the
// test ends.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "brindlex/platform/child_process.hpp"
#include "brindlex/platform/pipe.hpp"
#include "brindlex/platform/signals.hpp"

namespace brindlex::test_support {

// Whether `path` names a program this process may run.
inline bool is_executable(const char* path) {
  return path[0] != '\0' && platform::find_program(path).has_value();
}

class SpawnedProgram {
 public:
  // Where the program's standard input comes from: this process's, or a pipe the test writes lines to.
  enum class Input { inherit, pipe };

  // argv[0] is the program's path; the environment and standard error are this process's.
  explicit SpawnedProgram(const std::vector<std::string>& argv, Input input_from = Input::inherit) {
    if (argv.empty()) return;
    auto output = platform::make_pipe();
    if (!output) return;
    // Made in either case, so that both pipes are handled alike; unused when input is inherited.
    auto input = platform::make_pipe();
    if (!input) return;
    const bool piped = input_from == Input::pipe;
    // A program that died must fail the test's next write to it, not end the test without a word.
    if (piped) (void)platform::ignore_broken_pipe_signal();
    platform::ProgramLaunch launch;
    launch.program = argv.front();
    launch.arguments.assign(argv.begin() + 1, argv.end());
    launch.descriptors.standard_input =
        piped ? platform::StandardStream::from(input->read) : platform::StandardStream::inherit();
    launch.descriptors.standard_output = platform::StandardStream::from(output->write);
    launch.descriptors.standard_error = platform::StandardStream::inherit();
    auto child = platform::ChildProcess::start(launch);
    if (!child) return;
    child_.emplace(std::move(*child));
    output_ = std::move(output->read);
    if (piped) input_ = std::move(input->write);
  }
  SpawnedProgram(const SpawnedProgram&) = delete;
  SpawnedProgram& operator=(const SpawnedProgram&) = delete;

  [[nodiscard]] bool started() const { return child_.has_value(); }

  // Writes one line to the program's standard input (a program started with Input::pipe).
  bool write_line(std::string_view line) {
    if (!input_.valid()) return false;
    std::string text(line);
    text += '\n';
    return platform::write_all(input_, {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()},
                               std::chrono::milliseconds(5000))
        .has_value();
  }

  // The next line of output, or nothing at the end of output or after the time-out.
  std::optional<std::string> read_line(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (const auto end = buffered_.find('\n'); end != std::string::npos) {
        std::string line = buffered_.substr(0, end);
        buffered_.erase(0, end + 1);
        return line;
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !output_.valid()) return std::nullopt;
      std::uint8_t chunk[4096];
      auto count = platform::read_some(output_, chunk, left);
      if (!count) {
        if (count.error().kind == platform::PipeError::Kind::timed_out) continue;
        return std::nullopt;
      }
      if (*count == 0) return std::nullopt;
      buffered_.append(reinterpret_cast<const char*>(chunk), *count);
    }
  }

  // The exit status, waiting at most `timeout` (then -1).
  int wait(std::chrono::milliseconds timeout) {
    if (!child_) return -1;
    auto status = child_->wait(timeout);
    if (!status || !*status) return -1;
    return (*status)->shell_status();
  }

 private:
  std::optional<platform::ChildProcess> child_;
  platform::Descriptor output_;
  platform::Descriptor input_;
  std::string buffered_;
};

}  // namespace brindlex::test_support
