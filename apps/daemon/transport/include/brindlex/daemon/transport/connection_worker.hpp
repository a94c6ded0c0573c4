#pragma once
// One connection's worker, on the loopback server's worker thread once the upgrade head is whole:
// runs the upgrade through the router, then hands the connection to the preset or audition relay
// or to a live-topology session, and returns how the connection ended.

#include <memory>
#include <vector>

#include "brindlex/base/monotonic_clock.hpp"
#include "brindlex/daemon/transport/connection_outcome.hpp"
#include "brindlex/daemon/logging/logging.hpp"
#include "brindlex/daemon/transport/transport_services.hpp"
#include "brindlex/daemon/transport/transport_settings.hpp"
#include "brindlex/net/stop_signal.hpp"
#include "brindlex/net/loopback_server.hpp"

namespace brindlex::daemon {

struct ConnectionWorkerContext {
  // The parsed upgrade head and whatever followed it, on a socket set up by the server.
  net::LoopbackConnection& connection;
  ConnectionIdentity identity;
  TransportSettings settings;
  std::shared_ptr<const net::StopSignal> stop;
  std::shared_ptr<TransportCounters> counters;
  std::shared_ptr<const Logger> logger;
  LiveTopologyService* live_topology = nullptr;  // outlives every worker (stopped after the last join)
  RpcRoutes rpc;
  std::shared_ptr<const base::MonotonicClock> clock;  // handed to the live-topology session
};

ConnectionOutcome serve_websocket_connection(ConnectionWorkerContext& context);

}  // namespace brindlex::daemon
