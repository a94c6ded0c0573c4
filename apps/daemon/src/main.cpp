// brindlex-daemon: the per-user daemon that plugins and browsers on this machine connect to.

#include "brindlex/daemon/lifecycle.hpp"
#include "brindlex/platform/process.hpp"
#include "brindlex/platform/signals.hpp"

int main(int argc, char** argv) {
  (void)brindlex::platform::ignore_broken_pipe_signal();
  brindlex::daemon::DaemonProcess process;
  for (int index = 1; index < argc; ++index) {
    process.arguments.emplace_back(argv[index]);
  }
  process.environment = brindlex::platform::process_environment_entries();
  return brindlex::daemon::daemon_main(process);
}
