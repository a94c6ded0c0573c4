// brindlex-daemon: the per-user daemon that plugins and browsers on this machine connect to.

#include "brindlex/daemon/process/lifecycle.hpp"
#include "brindlex/platform/process.hpp"
#include "brindlex/platform/signals.hpp"

int main(int argc, char** argv) {
  // Before anything is opened: a closed standard stream would otherwise be taken by the lock file.
  if (!brindlex::platform::ensure_standard_streams_open()) return 13;
  (void)brindlex::platform::ignore_broken_pipe_signal();
  return brindlex::daemon::daemon_main(brindlex::daemon::daemon_process_from_main(argc, argv));
}
