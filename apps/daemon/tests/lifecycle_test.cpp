/*
 * Runs the daemon's main function in a child process and checks how it ends when it cannot work:
 * exit status 13 and one exact line on standard error. The failures are injected through the
 * process description, either as a transport starter or as an environment that lacks what it
 * needs.
 */
#include "brindlex/daemon/process/lifecycle.hpp"

#include <gtest/gtest.h>

#include "brindlex/platform/file_lock.hpp"
#include "test_support.hpp"

namespace brindlex::daemon {
namespace {

using testing::free_loopback_port;
using testing::run_in_child;
using testing::TemporaryFolder;

// Reports its error only from `stop`, so the failure arises after a transport has been handed
// over.
class StopFails final : public DaemonTransport {
 public:
  base::Result<TransportStopReport, TransportError> stop() override {
    return std::unexpected(TransportError{TransportError::Kind::accept_loop_failed, "Bad file descriptor", 0});
  }
};

TEST(DaemonLifecycle, TransportFailuresExit13AndLeaveNoOwnerFile) {
  struct Case {
    TransportStarter starter;
    std::string line;
  };
  // The first starter fails before a transport exists; the second returns one that fails when
  // stopped. Each gives its own message but the same status.
  const Case cases[] = {
      {[](net::TcpListener, TransportStart) -> base::Result<std::unique_ptr<DaemonTransport>, TransportError> {
         return std::unexpected(TransportError{TransportError::Kind::authority_start, "no fake source", 0});
       },
       "Brindlex daemon failed (exit 13): could not start the authoritative state worker: no fake source\n"},
      {[](net::TcpListener, TransportStart) -> base::Result<std::unique_ptr<DaemonTransport>, TransportError> {
         return std::make_unique<StopFails>();
       },
       "Brindlex daemon failed (exit 13): the WebSocket accept loop failed: Bad file descriptor\n"},
  };
  for (const auto& test : cases) {
    // A new folder for each case keeps files left by one run from affecting the next.
    TemporaryFolder folder;
    DaemonProcess process;
    process.arguments = {"--runtime-dir", folder.path().string(), "--shutdown-after-ready"};
    // Standard error is compared as a whole, so a single extra log line would fail the test.
    process.environment = {{"BRINDLEX_LOG_LEVEL", "error"}, {"BRINDLEX_DAEMON_PORT", std::to_string(free_loopback_port())}};
    process.start_transport = test.starter;

    // daemon_main blocks signals and writes to the standard streams: it runs in a child.
    const auto outcome = run_in_child([&process] { return daemon_main(process); });
    EXPECT_EQ(outcome.status, 13);
    EXPECT_EQ(outcome.standard_error, test.line);
    EXPECT_FALSE(std::filesystem::exists(folder.path() / "brindlex-daemon-owner.json"));
    // Taking the lock from the parent shows that the child's hold on it has ended.
    EXPECT_TRUE(platform::ExclusiveFileLock::try_acquire(folder.path() / "brindlex-daemon.lock").has_value());
  }
}

TEST(DaemonLifecycle, ARuntimeDirectoryThatCannotBeNamedExits13) {
  DaemonProcess process;
  process.environment = {{"BRINDLEX_LOG_LEVEL", "error"}};  // no HOME, no BRINDLEX_RUNTIME_DIR
  const auto outcome = run_in_child([&process] { return daemon_main(process); });
  EXPECT_EQ(outcome.status, 13);
  EXPECT_EQ(outcome.standard_error,
            "Brindlex daemon failed (exit 13): could not select the per-user runtime directory: environment "
            "variable `HOME` is unavailable; set BRINDLEX_RUNTIME_DIR explicitly\n");
}

}  // namespace
}  // namespace brindlex::daemon
