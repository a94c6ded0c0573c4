#include "brindlex/daemon/lifecycle.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "brindlex/platform/file_lock.hpp"
#include "test_support.hpp"

namespace brindlex::daemon {
namespace {

using testing::TemporaryFolder;

struct Outcome {
  int status = -1;
  std::string error_output;
};

// Runs daemon_main in a child process (it blocks signals and writes to the standard streams).
Outcome run_daemon(const DaemonProcess& process) {
  int error_pipe[2];
  EXPECT_EQ(pipe(error_pipe), 0);
  const pid_t child = fork();
  if (child == 0) {
    dup2(error_pipe[1], STDERR_FILENO);
    close(error_pipe[0]);
    _exit(daemon_main(process));
  }
  close(error_pipe[1]);
  Outcome outcome;
  char buffer[1024];
  ssize_t count = 0;
  while ((count = read(error_pipe[0], buffer, sizeof buffer)) > 0) {
    outcome.error_output.append(buffer, static_cast<std::size_t>(count));
  }
  close(error_pipe[0]);
  int status = 0;
  waitpid(child, &status, 0);
  outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return outcome;
}

// Port 0 would fail validation: a port the system just handed out and that is free again.
std::uint16_t free_port() {
  auto probe = net::TcpListener::bind(net::SocketAddress::loopback_v4(0));
  return probe->local_address()->port();
}

class StopFails final : public DaemonTransport {
 public:
  base::Result<TransportCounters, TransportError> stop() override {
    return std::unexpected(TransportError{"accept worker ended with an error"});
  }
};

TEST(DaemonLifecycle, TransportFailuresExit13AndLeaveNoOwnerFile) {
  struct Case {
    TransportStarter starter;
    std::string line;
  };
  const Case cases[] = {
      {[](net::TcpListener, const base::Uuid&, std::shared_ptr<const Logger>)
           -> base::Result<std::unique_ptr<DaemonTransport>, TransportError> {
         return std::unexpected(TransportError{"could not start the authority worker"});
       },
       "Brindlex daemon failed (exit 13): could not start the authority worker\n"},
      {[](net::TcpListener, const base::Uuid&, std::shared_ptr<const Logger>)
           -> base::Result<std::unique_ptr<DaemonTransport>, TransportError> {
         return std::make_unique<StopFails>();
       },
       "Brindlex daemon failed (exit 13): accept worker ended with an error\n"},
  };
  for (const auto& test : cases) {
    TemporaryFolder folder;
    DaemonProcess process;
    process.arguments = {"--runtime-dir", folder.path().string(), "--shutdown-after-ready"};
    process.environment = {{"BRINDLEX_LOG_LEVEL", "error"}, {"BRINDLEX_DAEMON_PORT", std::to_string(free_port())}};
    process.start_transport = test.starter;

    const auto outcome = run_daemon(process);
    EXPECT_EQ(outcome.status, 13);
    EXPECT_EQ(outcome.error_output, test.line);
    EXPECT_FALSE(std::filesystem::exists(folder.path() / "brindlex-daemon-owner.json"));
    EXPECT_TRUE(platform::ExclusiveFileLock::try_acquire(folder.path() / "brindlex-daemon.lock").has_value());
  }
}

TEST(DaemonLifecycle, ARuntimeDirectoryThatCannotBeNamedExits13) {
  DaemonProcess process;
  process.environment = {{"BRINDLEX_LOG_LEVEL", "error"}};  // no HOME, no BRINDLEX_RUNTIME_DIR
  const auto outcome = run_daemon(process);
  EXPECT_EQ(outcome.status, 13);
  EXPECT_EQ(outcome.error_output,
            "Brindlex daemon failed (exit 13): could not select the per-user runtime directory: environment "
            "variable `HOME` is unavailable; set BRINDLEX_RUNTIME_DIR explicitly\n");
}

}  // namespace
}  // namespace brindlex::daemon
