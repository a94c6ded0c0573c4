#pragma once
// The Node.js mirror client (mirror_peer.mjs) as a test drives it: lines to its standard input,
// lines from its standard output.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "brindlex/platform/child_process.hpp"
#include "brindlex/platform/pipe.hpp"

namespace brindlex::plugin_host::native_mirror::testing {

class NodePeer {
 public:
  explicit NodePeer(const std::vector<std::string>& argv) {
    auto output = platform::make_pipe();
    auto input = platform::make_pipe();
    if (!output || !input || argv.empty()) return;
    platform::ProgramLaunch launch;
    launch.program = argv.front();
    launch.arguments.assign(argv.begin() + 1, argv.end());
    launch.descriptors.standard_input = platform::StandardStream::from(input->read);
    launch.descriptors.standard_output = platform::StandardStream::from(output->write);
    launch.descriptors.standard_error = platform::StandardStream::inherit();
    auto child = platform::ChildProcess::start(launch);
    if (!child) return;
    child_.emplace(std::move(*child));
    output_ = std::move(output->read);
    input_ = std::move(input->write);
  }

  [[nodiscard]] bool started() const { return child_.has_value(); }

  bool write_line(std::string_view line) {
    std::string text(line);
    text += '\n';
    return platform::write_all(input_, {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()},
                               std::chrono::milliseconds(5000))
        .has_value();
  }
  bool send(std::string_view text) { return write_line("send " + std::string(text)); }

  // The next line, or nothing at the end of output or after the time-out (a safety net only).
  std::optional<std::string> read_line(std::chrono::milliseconds timeout = std::chrono::milliseconds(20000)) {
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

}  // namespace brindlex::plugin_host::native_mirror::testing
