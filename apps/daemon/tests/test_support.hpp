#pragma once
// Helpers of the daemon's unit tests: the suite's shared test helpers, and a sink that keeps lines.

#include <mutex>
#include <string>
#include <vector>

#include "brindlex/daemon/logging/logging.hpp"
#include "brindlex/test_support/child_process.hpp"
#include "brindlex/test_support/ports.hpp"
#include "brindlex/test_support/temporary_folder.hpp"

namespace brindlex::daemon::testing {

using test_support::file_content;
using test_support::free_loopback_port;
using test_support::run_in_child;
using test_support::TemporaryFolder;
using test_support::write_file_content;

class CapturingSink final : public LineSink {
 public:
  void write_line(std::string_view line) override {
    std::lock_guard lock(guard_);
    lines_.emplace_back(line);
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(guard_);
    return lines_;
  }

 private:
  std::mutex guard_;
  std::vector<std::string> lines_;
};

}  // namespace brindlex::daemon::testing
