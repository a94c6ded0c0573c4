#pragma once
// brindlex-daemon from its command line to its exit status: start in a fixed order
// (configuration, logging, instance identifier, runtime directory, shutdown triggers, ownership,
// transport), readiness, the wait for a shutdown reason, and the stop under a time budget.

#include <string>
#include <vector>

#include "brindlex/daemon/process/config.hpp"
#include "brindlex/daemon/process/daemon_transport.hpp"
#include "brindlex/daemon/transport/transport.hpp"

namespace brindlex::daemon {

struct DaemonProcess {
  std::vector<std::string> arguments;  // without the program name
  EnvironmentEntries environment;      // in the order the process lists it
  TransportStarter start_transport = transport_starter_with_relay();
};

// The process as main() received it: its arguments and this process's environment.
DaemonProcess daemon_process_from_main(int argc, char** argv);

// Writes the help text, the capability document and the log lines to standard output and a
// failure line to standard error; returns the exit status.
int daemon_main(const DaemonProcess& process);

}  // namespace brindlex::daemon
