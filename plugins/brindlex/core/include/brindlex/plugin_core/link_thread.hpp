#pragma once
// The "brindlex-control" thread: it finds the daemon, opens a loopback WebSocket, checks the
// daemon's hello, negotiates the transport, registers the instance and then serves it, forwarding
// commands to the processor and the processor's confirmations and gain changes to the daemon. At
// the first fault it drops the connection and starts over 200 ms later.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "brindlex/base/backoff.hpp"
#include "brindlex/base/error.hpp"
#include "brindlex/plugin_core/daemon_connection.hpp"
#include "brindlex/plugin_core/discovery.hpp"
#include "brindlex/plugin_core/link_cells.hpp"
#include "brindlex/protocol/identity.hpp"

namespace brindlex::plugin_core {

struct LinkTimings {
  std::chrono::milliseconds tick{20};         // pauses between checks
  std::chrono::milliseconds service_read{20}; // the longest read of the service loop; the processor's
                                              // confirmations and changes end it sooner
  std::chrono::milliseconds start_delay{750}; // after the first activation
  // The pause after each ended attempt, counted from its end.
  base::BackoffPolicy retry = base::BackoffPolicy::fixed(std::chrono::milliseconds(200));
  std::chrono::milliseconds io_timeout{2000}; // connect, and each read or write of the opening
};

struct LinkEnvironment {
  // Where the daemon listens; the real link reads the owner file for every attempt.
  std::function<base::Result<LinkTarget, std::string>()> discover;
  LinkTimings timings;
  // What the start delay and the pause between attempts are measured on.
  std::shared_ptr<const base::MonotonicClock> clock = base::steady_clock();
  // Reports how each attempt ended (empty text: without a fault). Diagnostics only.
  std::function<void(std::string_view fault)> attempt_ended;
};

// The environment of a real link: daemon_link_discover on the process environment.
LinkEnvironment default_link_environment();

// "Brindlex " and the first group of the instance id's text.
std::string link_instance_display_name(const protocol::Identity& instance_id);

// brindlex_daemon_link_new with another environment (a scripted daemon, shorter pauses).
BrindlexDaemonLink* daemon_link_start(const char* instance_id, float gain, LinkEnvironment environment);

// The thread's body; returns once the stop is requested.
void daemon_link_run(const protocol::Identity& instance_id, LinkCells& cells, const LinkEnvironment& environment);

}  // namespace brindlex::plugin_core
