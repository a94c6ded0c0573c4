#pragma once
// The daemon's WebSocket transport as the lifecycle sees it: started on the reserved listener,
// stopped once with the run's counters. Inside: the accept thread "brindlex-websocket-accept" with
// its worker ceiling and busy answer, one "brindlex-websocket-<id>" worker per connection, and the
// live-topology side (with the authority) started before and stopped after them.

#include <cstdint>
#include <functional>
#include <memory>

#include "brindlex/base/error.hpp"
#include "brindlex/base/monotonic_clock.hpp"
#include "brindlex/base/uuid.hpp"
#include "brindlex/daemon/logging/failure.hpp"
#include "brindlex/daemon/logging/logging.hpp"
#include "brindlex/daemon/transport/transport_services.hpp"
#include "brindlex/daemon/transport/transport_settings.hpp"
#include "brindlex/net/tcp.hpp"

namespace brindlex::daemon {

// The error's text, exit code 13.
DaemonFailure daemon_failure_from_transport_error(const TransportError& error);

class DaemonTransport {
 public:
  virtual ~DaemonTransport() = default;  // a transport dropped without stop() stops itself
  // Stops accepting and ends every worker; called at most once.
  virtual base::Result<TransportStopReport, TransportError> stop() = 0;
};

// What a transport is started with besides its listener.
struct TransportStart {
  base::Uuid correlation_id;
  std::shared_ptr<const Logger> logger;
  // Called (from the accept thread) when the listener fails: nobody can connect any more, so the
  // daemon should stop now rather than at its next shutdown request.
  std::function<void()> on_listener_failure;
  std::chrono::milliseconds command_echo_timeout = kDefaultCommandEchoTimeout;
  // What every plugin registration in progress may hold together beyond its own allowance.
  std::uint64_t registration_memory_bytes = kDefaultRegistrationMemoryBytes;
};

// Takes the listener (consumed either way).
using TransportStarter =
    std::function<base::Result<std::unique_ptr<DaemonTransport>, TransportError>(net::TcpListener, TransportStart)>;

struct WebSocketTransportOptions {
  TransportSettings settings;
  // Required: the live-topology side (the daemon's is live_topology's authority_live_topology()).
  LiveTopologyStarter live_topology;
  RpcRoutes rpc;  // routes without a handler refuse with the busy answer
  // What the live-topology sessions keep their deadlines on.
  std::shared_ptr<const base::MonotonicClock> clock = base::steady_clock();
};

base::Result<std::unique_ptr<DaemonTransport>, TransportError> start_daemon_transport(
    net::TcpListener listener, TransportStart start, WebSocketTransportOptions options = {});

// The daemon's transport with these options.
TransportStarter websocket_transport_starter(WebSocketTransportOptions options);

// The fixed 137-byte answer to a connection above the worker ceiling.
std::string_view busy_answer();

}  // namespace brindlex::daemon
