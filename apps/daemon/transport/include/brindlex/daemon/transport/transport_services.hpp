#pragma once
// What the transport hands its upgraded connections to, as interfaces it owns: the preset and
// audition relay (plugged in through RpcRouteHandler) and the live-topology sessions with the
// authority behind them (LiveTopologyService, started by a LiveTopologyStarter). The sessions
// themselves live above the transport, in live_topology.

#include <chrono>
#include <functional>
#include <optional>
#include <span>
#include <memory>
#include <string>

#include "brindlex/base/error.hpp"
#include "brindlex/base/monotonic_clock.hpp"
#include "brindlex/base/uuid.hpp"
#include "brindlex/daemon/transport/connection_outcome.hpp"
#include "brindlex/daemon/authority/authority_clock.hpp"
#include "brindlex/daemon/authority/delivery.hpp"
#include "brindlex/daemon/transport/transport_settings.hpp"
#include "brindlex/net/stop_signal.hpp"
#include "brindlex/net/tcp.hpp"
#include "brindlex/net/websocket.hpp"

namespace brindlex::daemon {

struct RpcRelayError {
  std::string detail;  // one line of English: why the session ended in failure
  bool logged = true;  // false for a repeat that the service counts instead of logging

  [[nodiscard]] std::string text() const { return detail; }
};

// One relay service (presets, or auditions) as the transport reaches it.
//
// serve() runs one session on the calling thread, the connection's own worker, and returns when the
// session is over: the peer closed, the connection failed, or `stop` was raised (which ends every
// wait of the connection's socket at once: a read then fails with IoErrorKind::stopped). Return
// success for an ended session, shutdown included; an error ends the connection as an abrupt
// disconnect carrying the error's text. The handler may close the connection itself; the socket is
// closed after serve() returns either way.
//
// On entry the upgrade is done (`provider` tells the provider path from the browser path), the
// connection's codec has the route's limits (8192-byte messages and frames for presets, 32768
// for auditions), and the socket reads with `read_poll_interval` (50 ms) and writes with
// `write_timeout` (2 s) of the TransportSettings. One handler object serves every connection of
// its service at once, each on its own thread: what it shares between them (its broker of
// providers and pending requests) it guards itself. serve() must not throw.
class RpcRouteHandler {
 public:
  virtual ~RpcRouteHandler() = default;
  virtual base::Result<void, RpcRelayError> serve(net::WebSocketConnection& connection, bool provider,
                                                  const net::StopSignal& stop) = 0;
};

// A route without a handler refuses its upgrades with the busy answer (503).
struct RpcRoutes {
  std::shared_ptr<RpcRouteHandler> presets;
  std::shared_ptr<RpcRouteHandler> auditions;
};

// One live-topology connection after the server hello went out.
struct LiveTopologyConnection {
  net::WebSocketConnection& connection;
  const ConnectionIdentity& identity;
  const TransportSettings& settings;
  bool subprotocol_negotiated = false;
  const net::StopSignal& stop;
  const Logger& logger;
  TransportCounters& counters;
  // Call once the daemon's transport offer went out: counts the connection and logs
  // websocket_connected. A session that fails before that returns without calling it.
  std::function<void()> opened;
  // The session's deadlines (keep-alive, negotiation, registration) and its frames' time stamps.
  std::shared_ptr<const base::MonotonicClock> clock;
};

// The live-topology side: runs each session (transport offer, negotiation, registration or resume,
// the session loop) and owns what the sessions share (the authority worker). Started before the
// accept thread; stop() is called once, after the last connection worker has been joined, so no
// session ever outlives it.
class LiveTopologyService {
 public:
  virtual ~LiveTopologyService() = default;
  // On the connection's worker thread; returns the connection's outcome. Must not throw.
  virtual ConnectionOutcome serve(LiveTopologyConnection& connection) = 0;
  // The text of a failure, reported as "the authoritative state worker failed: <text>".
  virtual base::Result<void, std::string> stop() = 0;
};

// Starts the live-topology side with the run's correlation id, the delivery counters it fills and
// the daemon's logger; an error text is reported as "could not start the authoritative state
// worker: <text>".
// `command_echo_timeout`: how long a browser's command waits for its plugin's echo.
using LiveTopologyStarter = std::function<base::Result<std::unique_ptr<LiveTopologyService>, std::string>(
    const base::Uuid& correlation_id, SharedCounters counters, std::shared_ptr<const Logger> logger,
    std::chrono::milliseconds command_echo_timeout)>;

}  // namespace brindlex::daemon
