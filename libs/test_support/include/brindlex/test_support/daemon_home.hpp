#pragma once
// A test's own home, runtime folder and loopback port for the brindlex-daemon it starts, so that
// neither touches the user's.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "brindlex/test_support/child_process.hpp"
#include "brindlex/test_support/ports.hpp"
#include "brindlex/test_support/temporary_folder.hpp"

namespace brindlex::test_support {

class DaemonHome {
 public:
  explicit DaemonHome(std::string_view prefix) : home_(prefix) {}

  const std::filesystem::path& home() const { return home_.path(); }
  std::filesystem::path runtime_dir() const { return home_.path() / "run"; }
  std::uint16_t port() const { return port_; }

  // HOME, BRINDLEX_DAEMON_PORT and BRINDLEX_RUNTIME_DIR for the daemon and every program beside it.
  std::map<std::string, std::string> environment() const {
    return {{"HOME", home_.path().string()},
            {"BRINDLEX_DAEMON_PORT", std::to_string(port_)},
            {"BRINDLEX_RUNTIME_DIR", runtime_dir().string()}};
  }

  // Starts the daemon `program` on this runtime folder and waits until it is ready.
  std::unique_ptr<RunningProgram> start_daemon(const std::string& program) const {
    auto daemon = std::make_unique<RunningProgram>(
        program, std::vector<std::string>{"--runtime-dir", runtime_dir().string()}, environment());
    EXPECT_TRUE(daemon->wait_for_stdout("\"daemon_ready\"", std::chrono::seconds(10))) << daemon->stderr_text();
    return daemon;
  }

 private:
  TemporaryFolder home_;
  std::uint16_t port_ = free_loopback_port();
};

}  // namespace brindlex::test_support
