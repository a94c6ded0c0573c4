#pragma once
// What the transport hands its upgraded connections to: the preset and audition relay (plugged in
// through RpcRouteHandler) and the live-topology sessions with the authority behind them
// (LiveTopologyService).

#include <chrono>
#include <functional>
#include <optional>
#include <span>
#include <memory>
#include <string>

#include "brindlex/base/error.hpp"
#include "brindlex/base/uuid.hpp"
#include "brindlex/daemon/transport/connection_outcome.hpp"
#include "brindlex/daemon/authority/authority_clock.hpp"
#include "brindlex/daemon/authority/delivery.hpp"
#include "brindlex/daemon/live_topology/live_topology_session.hpp"
#include "brindlex/daemon/transport/transport_settings.hpp"
#include "brindlex/daemon/live_topology/registration_memory.hpp"
#include "brindlex/net/stop_signal.hpp"
#include "brindlex/net/tcp.hpp"
#include "brindlex/net/websocket.hpp"

namespace brindlex::daemon {

class RegisteredInstances;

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

// What a session does with one binary message: nothing (the turn goes on; `activity` says whether
// it counts as the peer's), or the connection's end.
struct BinaryVerdict {
  bool activity = false;
  std::optional<ConnectionOutcome> end;
};
using BinaryHandler = std::function<BinaryVerdict(std::span<const std::uint8_t> message)>;

// What a session plugs into the loop's turns.
struct SessionTurnHooks {
  // Each binary message (none: they are ignored).
  BinaryHandler on_binary;
  // At the start of every turn, before the read: writes what is queued for the connection; an
  // outcome ends the connection.
  std::function<std::optional<ConnectionOutcome>()> before_read;
  // True until the client's transport offer is accepted. While it holds, the connection is closed
  // (4001) once idle_timeout has passed since the loop began, whatever pings the peer sends.
  std::function<bool()> negotiating;
};

// The session loop's turns: keeps the connection alive and answers what any session must (pings,
// the peer's close, text frames, oversize messages, idle peers, the daemon's shutdown), handing
// binary messages to `on_binary` (none: they are ignored). Calls `opened` first. The keep-alive
// check (idle close, then a ping when due) ends every turn, binary ones included.
ConnectionOutcome serve_keep_alive_session(LiveTopologyConnection& connection, const BinaryHandler& on_binary = {});
ConnectionOutcome serve_keep_alive_session(LiveTopologyConnection& connection, const SessionTurnHooks& hooks);

// One negotiated application message, as the session hands it on.
struct ApplicationTurn {
  LiveTopologyConnection& live;
  LiveTopologySession& session;                // every answer is framed through it
  const AcceptedClientTransport& accepted;     // the negotiated transport and the client's source
  // Give it to the authority at attach or registration: each push then ends the loop's socket
  // wait, and the next turn's `before_read` drains what was queued.
  std::shared_ptr<WakeEventWaker> waker;
};
// Returns whether the message counted as the peer's activity (a refused one does not), or the
// connection's end.
using ApplicationHandler = std::function<BinaryVerdict(ApplicationTurn& turn, protocol::MessageEnvelope& envelope)>;

// A whole live-topology session on the connection's worker: sends the daemon's transport offer,
// negotiates the client's (a bad offer closes 4002), then decodes every binary message as a frame
// under the negotiated transport. A frame that does not decode closes 4002 with the frame error's
// text; a payload above kLogicalPayloadMaximum is answered with a protocol.error (stamped with the
// refused message's origin and id) and dropped, the connection staying open; every other message
// goes to `on_application`. `before_read` (may be empty) runs at the start of every turn once the
// transport is negotiated, for the role's writers.
ConnectionOutcome serve_live_topology_session(
    LiveTopologyConnection& connection, const ApplicationHandler& on_application,
    const std::function<std::optional<ConnectionOutcome>(ApplicationTurn&)>& before_read = {});

// The socket wait of one turn: the poll interval, cut short to the moment a paced delivery falls
// due (rounded up to whole milliseconds, so that it is due when the wait ends).
net::Timeout session_read_wait(std::chrono::milliseconds poll_interval,
                               std::optional<std::chrono::nanoseconds> until_due);

// Sessions without an authority behind them, for tests of the transport alone.
LiveTopologyStarter hello_only_live_topology();
// The daemon's: the authority worker "brindlex-authority" is started with the transport and stopped
// after its last connection worker; each connection gets a client of it.
// With `instances`, each plugin registration is recorded there with the connection's peer process
// for as long as it lasts.
// Every plugin registration in progress draws from one RegistrationMemory of
// `registration_memory_bytes` beyond its own allowance.
LiveTopologyStarter authority_live_topology(std::shared_ptr<RegisteredInstances> instances = nullptr,
                                            std::uint64_t registration_memory_bytes = kDefaultRegistrationMemoryBytes);

}  // namespace brindlex::daemon
