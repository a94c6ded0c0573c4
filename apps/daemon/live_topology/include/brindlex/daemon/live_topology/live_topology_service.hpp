#pragma once
// The live-topology side of a connection: the session loop's turns, a negotiated session, and the
// starters the transport is given (the daemon's, with the authority worker, and one for tests of
// the transport alone).

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>

#include "brindlex/base/monotonic_clock.hpp"
#include "brindlex/daemon/authority/delivery.hpp"
#include "brindlex/daemon/live_topology/live_topology_session.hpp"
#include "brindlex/daemon/live_topology/registration_memory.hpp"
#include "brindlex/daemon/transport/connection_outcome.hpp"
#include "brindlex/daemon/transport/transport_services.hpp"
#include "brindlex/net/tcp.hpp"

namespace brindlex::daemon {

class RegisteredInstances;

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
  // After `before_read`: the next moment the role has something to do that no wake-up announces
  // (a paced run falling due, a registration's time limit); nothing: none.
  std::function<std::optional<base::MonotonicInstant>()> next_due;
};

// The session loop's turns: keeps the connection alive and answers what any session must (pings,
// the peer's close, text frames, oversize messages, idle peers, the daemon's shutdown), handing
// binary messages to `on_binary` (none: they are ignored). Calls `opened` first. The keep-alive
// check (idle close, then a ping when due) ends every turn, binary ones included.
// A turn's read waits until the next deadline of the connection's clock (the negotiation limit,
// the idle close, the next ping, the role's `next_due`), not a fixed poll: the daemon's shutdown
// ends the wait through the socket's stop signal, and what the authority queues or raises for
// the connection through the session's wake event.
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
// transport is negotiated, for the role's writers; `next_due` (may be empty) is the hook of that
// name of SessionTurnHooks.
ConnectionOutcome serve_live_topology_session(
    LiveTopologyConnection& connection, const ApplicationHandler& on_application,
    const std::function<std::optional<ConnectionOutcome>(ApplicationTurn&)>& before_read = {},
    const std::function<std::optional<base::MonotonicInstant>()>& next_due = {});

// The keep-alive's state between turns of the session loop.
struct SessionKeepAlive {
  base::MonotonicInstant began;          // when the loop began: the negotiation limit counts from it
  base::MonotonicInstant last_activity;  // the peer's last valid activity
  bool ping_outstanding = false;
  bool negotiating = false;              // the client's transport offer is not accepted yet
};
// When the loop next has something to do that no message, wake-up or stop announces: the
// negotiation limit, the idle close or the next ping, or the role's `role_due` when sooner.
base::MonotonicInstant session_next_due(const TransportSettings& settings, const SessionKeepAlive& keep_alive,
                                        std::optional<base::MonotonicInstant> role_due);
// The socket wait of one turn that has its next thing to do at `due`: the time until then,
// rounded up to whole milliseconds so that it is due when the wait ends (none when it is past).
net::Timeout session_read_wait(base::MonotonicInstant now, base::MonotonicInstant due);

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
