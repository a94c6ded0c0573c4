#pragma once
// The Node.js mirror client (mirror_peer.mjs) as a test drives it: lines to its standard input,
// lines from its standard output.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "brindlex/test_support/spawned_program.hpp"

namespace brindlex::plugin_host::native_mirror::testing {

class NodePeer : public test_support::SpawnedProgram {
 public:
  explicit NodePeer(const std::vector<std::string>& argv) : SpawnedProgram(argv, Input::pipe) {}

  bool send(std::string_view text) { return write_line("send " + std::string(text)); }

  // The next line, or nothing at the end of output or after the time-out (a safety net only).
  std::optional<std::string> read_line(std::chrono::milliseconds timeout = std::chrono::milliseconds(20000)) {
    return SpawnedProgram::read_line(timeout);
  }
};

}  // namespace brindlex::plugin_host::native_mirror::testing
