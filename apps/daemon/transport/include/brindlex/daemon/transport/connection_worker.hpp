#pragma once
// One connection's worker: sets the socket up, runs the upgrade through the router, then hands the
// connection to the preset or audition relay or to a live-topology session, and returns how the
// connection ended.

#include <memory>
#include <vector>

#include "brindlex/daemon/transport/connection_outcome.hpp"
#include "brindlex/daemon/logging/logging.hpp"
#include "brindlex/daemon/transport/transport_services.hpp"
#include "brindlex/daemon/transport/transport_settings.hpp"
#include "brindlex/net/stop_signal.hpp"
#include "brindlex/net/tcp.hpp"

namespace brindlex::daemon {

struct ConnectionWorkerContext {
  net::TcpStream socket;
  // The upgrade head, whole, and whatever followed it: the accept thread waited for it.
  std::vector<std::uint8_t> received;
  ConnectionIdentity identity;
  TransportSettings settings;
  std::shared_ptr<const net::StopSignal> stop;
  std::shared_ptr<TransportCounters> counters;
  std::shared_ptr<const Logger> logger;
  LiveTopologyService* live_topology = nullptr;  // outlives every worker (stopped after the last join)
  RpcRoutes rpc;
};

ConnectionOutcome serve_websocket_connection(ConnectionWorkerContext& context);

}  // namespace brindlex::daemon
