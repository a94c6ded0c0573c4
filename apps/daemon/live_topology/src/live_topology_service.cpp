/*
 * Runs a WebSocket connection from opening to its final outcome, with two services on top: one
 * that only keeps the connection alive and one that joins it to an authority worker. A single loop
 * does the reading, pings and timeouts, and calls hooks for everything else. The application
 * session fills those hooks: it sends the server's transport offer before the loop starts, takes
 * the first binary message as the client's offer, and passes later ones to a handler. The
 * authority service supplies that handler, plus a step before each read that writes queued
 * deliveries and commands. A hook ends the session by returning an outcome, which the loop passes
 * up unchanged.
 */
#include "brindlex/daemon/live_topology/live_topology_service.hpp"

#include <algorithm>
#include <array>
#include <chrono>

#include "brindlex/daemon/authority/authority.hpp"
#include "brindlex/daemon/live_topology/live_topology_messages.hpp"
#include "brindlex/daemon/live_topology/live_topology_session.hpp"
#include "brindlex/daemon/live_topology/live_topology_writers.hpp"
#include "brindlex/daemon/relay/provider_binding.hpp"
#include "brindlex/protocol/protocol_error.hpp"

namespace brindlex::daemon {
namespace {

// Both ways of noticing a stop end here: the flag checked at the top of the loop and a read broken
// off because the socket was stopped. The peer gets the same diagnostic in either case.
ConnectionOutcome shutdown(net::WebSocketConnection& connection) {
  transport_close_diagnostic(connection, CloseDiagnostic::server_shutdown);
  return ConnectionOutcome::shutdown();
}

// The peer is sent only the diagnostic; the detail text stays in the outcome for the caller.
ConnectionOutcome close_with(net::WebSocketConnection& connection, CloseDiagnostic diagnostic, std::string detail) {
  transport_close_diagnostic(connection, diagnostic);
  return ConnectionOutcome::closed_with(diagnostic, std::move(detail));
}

// Called once the accept frame is sent, so it records the agreed terms rather than what either
// side offered. The frame limit covers the whole frame, while the logical payload limit applies to
// the message inside it, hence both are logged.
void log_transport_accepted(const LiveTopologyConnection& live, const AcceptedClientTransport& accepted) {
  live.logger.info(kTransportTarget, "protocol negotiated; awaiting bounded state resume request",
                   {{"correlation_id", live.identity.correlation_id},
                    {"event", "application_transport_accepted"},
                    {"peer", live.identity.peer},
                    {"connection_id", live.identity.connection_id},
                    {"protocol_version", accepted.negotiated.version().text()},
                    {"codec", protocol::wire_codec_text(accepted.negotiated.codec())},
                    {"compression", protocol::compression_text(accepted.negotiated.compression())},
                    {"max_frame_bytes", accepted.negotiated.max_frame_bytes()},
                    {"logical_payload_bytes", std::uint64_t{kLogicalPayloadMaximum}}});
}

// Lets the message handling send and close without knowing the WebSocket type. It holds a plain
// reference, so it must not outlive the connection.
class WebSocketPeer final : public LiveTopologyPeer {
 public:
  explicit WebSocketPeer(net::WebSocketConnection& connection) : connection_(connection) {}
  base::Result<void, std::string> send_binary(std::span<const std::uint8_t> message) override {
    if (auto sent = connection_.send_binary(message); !sent) return std::unexpected(sent.error().text());
    return {};
  }
  void close(CloseDiagnostic diagnostic) override { transport_close_diagnostic(connection_, diagnostic); }

 private:
  net::WebSocketConnection& connection_;
};

// Passes no handler, so a session here consists of pings, timeouts and close handling. There is no
// worker behind it, which is why stop has nothing to do and succeeds.
class HelloOnlyService final : public LiveTopologyService {
 public:
  ConnectionOutcome serve(LiveTopologyConnection& live) override { return serve_keep_alive_session(live); }
  base::Result<void, std::string> stop() override { return {}; }
};

// Holds the authority worker for the transport's life. Each session sends the daemon's transport
// offer and negotiates the client's.
class AuthorityService final : public LiveTopologyService {
 public:
  AuthorityService(AuthorityHandle handle, std::shared_ptr<RegisteredInstances> instances,
                   std::uint64_t registration_memory_bytes)
      : handle_(std::move(handle)),
        instances_(std::move(instances)),
        registration_memory_(std::make_shared<RegistrationMemory>(registration_memory_bytes)) {}
  // Blocks until the connection ends. The hooks below capture these locals by reference, and
  // messages is declared after peer because it is built on it and has to be destroyed first.
  ConnectionOutcome serve(LiveTopologyConnection& live) override {
    AuthorityClient authority = handle_.client();
    WebSocketPeer peer(live.connection);
    std::optional<LiveTopologyMessages> messages;
    // The connection's role and its messages live for the session; they are made with the first
    // negotiated message, when the session and the accepted transport exist.
    auto messages_of = [&](ApplicationTurn& turn) -> LiveTopologyMessages& {
      if (!messages) {
        LiveTopologyMessageContext context{turn.session, turn.accepted, authority, live.identity, live.logger,
                                           live.settings.write_timeout};
        context.clock = live.clock;
        context.subprotocol_negotiated = live.subprotocol_negotiated;
        context.waker = turn.waker;
        context.instances = instances_;
        context.registration_limits.shared = registration_memory_;
        // Handed over as a callable, so the process lookup runs when it is asked for and not for
        // every connection that gets this far.
        context.peer_process = [&live] { return loopback_peer_lookup(live.connection); };
        messages.emplace(std::move(context), peer, LiveTopologyMessages::ClientResume{});
      }
      return *messages;
    };
    // What no wake-up announces: a registration's time limit and the moment a paced run falls due.
    auto next_due = [&]() -> std::optional<base::MonotonicInstant> {
      if (!messages) return std::nullopt;
      std::optional<base::MonotonicInstant> due = messages->registration_deadline();
      if (ClientLink* client = messages->client(); client != nullptr) {
        // The client reports a remaining time, which is turned into an instant on the same clock
        // the loop reads. With now at 1000 ms and 40 ms left the run is due at 1040; a
        // registration deadline at 1025 would still win.
        if (const auto until = client->until_pending_run()) {
          const auto run = live.clock->now() + *until;
          due = due ? std::min(*due, run) : run;
        }
      }
      return due;
    };
    return serve_live_topology_session(
        live,
        [&](ApplicationTurn& turn, protocol::MessageEnvelope& envelope) -> BinaryVerdict {
          return messages_of(turn).handle(envelope);
        },
        [&](ApplicationTurn& turn) -> std::optional<ConnectionOutcome> {
          // The transport may be accepted well before the first application message arrives. Until
          // then there is no role, so there is nothing to check or write.
          if (!messages) return std::nullopt;
          // The deadline and the role flags come before the writes, so a session that has to end
          // does so without sending more queued work.
          if (auto ended = messages->check_registration_deadline(); ended) return ended;
          if (auto ended = messages->check_role_flags(); ended) return ended;
          if (ClientLink* client = messages->client(); client != nullptr) {
            // A failed write ends the session as abrupt without trying a close diagnostic on a
            // connection that just refused data. The plugin branch below does the same.
            if (auto written = write_client_deliveries(live.connection, turn.session, turn.accepted.negotiated,
                                                       messages->barrier(), *client);
                !written) {
              return ConnectionOutcome::abrupt(written.error());
            }
          }
          if (PluginConnector* plugin = messages->plugin(); plugin != nullptr) {
            if (auto written = write_plugin_commands(live.connection, turn.session, turn.accepted.negotiated, *plugin);
                !written) {
              return ConnectionOutcome::abrupt(written.error());
            }
          }
          return std::nullopt;
        },
        next_due);
  }
  // Stops the worker behind the handle. Open sessions are not ended from here; they watch their
  // own stop token in the loop.
  base::Result<void, std::string> stop() override {
    if (auto stopped = authority_stop(handle_); !stopped) return std::unexpected(stopped.error().text());
    return {};
  }

 private:
  AuthorityHandle handle_;
  std::shared_ptr<RegisteredInstances> instances_;
  std::shared_ptr<RegistrationMemory> registration_memory_;  // shared by all its connections
};

// The protocol.error that refuses one oversize message, framed for the client.
base::Result<void, std::string> refuse_oversize(ApplicationTurn& turn, const protocol::MessageEnvelope& refused) {
  // Carries the id of the refused message, so the client can tell which of its messages was turned
  // down.
  auto error = protocol::protocol_error_new(protocol::ProtocolErrorCode::message_refused,
                                            "application payload exceeds the 2 KiB logical maximum",
                                            refused.message_id, false, {});
  if (!error) return std::unexpected(error.error().text());
  // Reusing the refused message's origin keeps the error in the same causal chain. Without it the
  // frame would be marked as a root of its own.
  auto frame = turn.session.encode_application_frame(protocol::MessageType::ProtocolError,
                                                     protocol::protocol_encode_protocol_error(*error),
                                                     turn.accepted.negotiated, refused.origin);
  if (!frame) return std::unexpected(frame.error().text());
  if (auto sent = turn.live.connection.send_binary(frame->bytes); !sent) return std::unexpected(sent.error().text());
  return {};
}

}  // namespace

// Setup runs in a fixed order: session, offer, waker, hooks. A failure in the first three returns
// an abrupt outcome before the loop is entered, so such a connection is never reported through
// live.opened().
ConnectionOutcome serve_live_topology_session(
    LiveTopologyConnection& live, const ApplicationHandler& on_application,
    const std::function<std::optional<ConnectionOutcome>(ApplicationTurn&)>& before_read,
    const std::function<std::optional<base::MonotonicInstant>()>& next_due) {
  const auto limit = static_cast<std::uint32_t>(live.settings.max_websocket_frame_bytes);
  auto session = LiveTopologySession::make(limit, live.clock);
  if (!session) return ConnectionOutcome::abrupt(session.error().text());
  auto offer = session->encode_server_transport_offer();
  if (!offer) return ConnectionOutcome::abrupt(offer.error().text());
  if (auto sent = live.connection.send_binary(offer->bytes); !sent) return ConnectionOutcome::abrupt(sent.error().text());
  // Queued deliveries and commands end the socket wait at once instead of at the next poll.
  auto waker = WakeEventWaker::make();
  if (!waker) return ConnectionOutcome::abrupt(waker.error().text());
  // The socket keeps a raw pointer to the waker's event. The guard is declared after the waker, so
  // on every return it runs first and detaches the pointer while the event still exists.
  struct WakeGuard {
    net::TcpStream& socket;
    ~WakeGuard() { socket.set_read_wake(nullptr); }
  } guard{live.connection.socket()};
  guard.socket.set_read_wake(&(*waker)->event());
  // Empty until the client's offer has been accepted. Its presence is the switch between the two
  // phases: on_binary reads a message as an offer while it is empty and as an application frame
  // afterwards.
  std::optional<AcceptedClientTransport> accepted;
  std::optional<ApplicationTurn> turn;

  SessionTurnHooks hooks;
  hooks.negotiating = [&] { return !accepted.has_value(); };
  hooks.next_due = next_due;
  hooks.before_read = [&]() -> std::optional<ConnectionOutcome> {
    // No turn means the transport is not negotiated yet, and the role's step must not write frames
    // before that.
    if (!turn) return std::nullopt;
    (*waker)->take();  // before draining, so a push during the drain wakes the next wait
    if (!before_read) return std::nullopt;
    return before_read(*turn);
  };
  hooks.on_binary = [&](std::span<const std::uint8_t> message) -> BinaryVerdict {
    // From here on frames are decoded under the negotiated terms, no longer under the bootstrap
    // ones.
    if (accepted) {
      auto envelope = protocol::protocol_decode_frame(message, accepted->negotiated);
      if (!envelope) {
        // A frame that cannot be decoded ends the connection, unlike the oversize payload below,
        // which costs the client only that one message.
        return {false, close_with(live.connection, CloseDiagnostic::application_protocol_error, envelope.error().text())};
      }
      // A payload of exactly the maximum passes; one byte more is refused. The check sits before
      // the handler, so handlers can rely on the limit.
      if (envelope->payload.size() > kLogicalPayloadMaximum) {
        if (auto refused = refuse_oversize(*turn, *envelope); !refused) {
          return {false, ConnectionOutcome::abrupt(refused.error())};
        }
        // This verdict carries no outcome, so the session goes on after the refusal.
        return {};
      }
      return on_application(*turn, *envelope);
    }
    // The client has one attempt: an offer that is rejected closes the connection.
    auto checked = session->accept_client_transport_offer(message);
    if (!checked) {
      return {false, close_with(live.connection, CloseDiagnostic::application_protocol_error, checked.error().text())};
    }
    auto answer = session->encode_transport_accept_frame(*checked);
    if (!answer) {
      return {false, close_with(live.connection, CloseDiagnostic::application_protocol_error, answer.error().text())};
    }
    // The accept frame is sent before accepted and turn are set. As before_read does nothing
    // without a turn, no application frame can overtake it.
    if (auto sent = live.connection.send_binary(answer->bytes); !sent) {
      return {false, ConnectionOutcome::abrupt(sent.error().text())};
    }
    accepted = *checked;
    // Built from the stored accepted value, so it has to follow the assignment above.
    turn.emplace(ApplicationTurn{live, *session, *accepted, *waker});
    log_transport_accepted(live, *accepted);
    // Counts as activity, so the idle time starts afresh once the transport is agreed.
    return {true, std::nullopt};
  };
  return serve_keep_alive_session(live, hooks);
}

// Wraps a lone binary handler in hooks. With no negotiating hook set, the limit measured from the
// opening does not apply, only the one measured from the last activity.
ConnectionOutcome serve_keep_alive_session(LiveTopologyConnection& live, const BinaryHandler& on_binary) {
  SessionTurnHooks hooks;
  hooks.on_binary = on_binary;
  return serve_keep_alive_session(live, hooks);
}

// Each pass checks for a stop, runs the role's step, waits for one event until the nearest
// deadline, handles it, and then checks timeouts and pings. The loop is left only by returning an
// outcome.
ConnectionOutcome serve_keep_alive_session(LiveTopologyConnection& live, const SessionTurnHooks& hooks) {
  auto& connection = live.connection;
  const base::MonotonicClock& clock = *live.clock;
  const TransportSettings& settings = live.settings;
  live.opened();
  const auto began = clock.now();
  SessionKeepAlive keep_alive{began, began};
  // These are references into keep_alive, so what the loop changes here is what session_next_due
  // sees on the next pass.
  auto& last_activity = keep_alive.last_activity;
  bool& ping_outstanding = keep_alive.ping_outstanding;
  std::uint64_t ping_counter = 1;
  std::array<std::uint8_t, 8> last_ping{};
  for (;;) {
    if (live.stop.stop_requested()) return shutdown(connection);
    // Runs before every wait, so work queued while the last message was handled is written before
    // the loop blocks again.
    if (hooks.before_read) {
      if (auto ended = hooks.before_read()) return std::move(*ended);
    }
    keep_alive.negotiating = hooks.negotiating && hooks.negotiating();
    // Asked for after before_read, because draining the queues can change when the role next needs
    // a turn.
    const auto due = session_next_due(settings, keep_alive, hooks.next_due ? hooks.next_due() : std::nullopt);
    connection.socket().set_read_timeout(session_read_wait(clock.now(), due));
    auto event = connection.read();
    if (!event) {
      const auto& error = event.error();
      using Kind = net::WebSocketError::Kind;
      // A stopped socket is how a blocked read learns of a shutdown, so it is not reported as an
      // I/O error.
      if (error.kind == Kind::io && error.io.kind == net::IoErrorKind::stopped) return shutdown(connection);
      if (error.is_timeout()) {
        // Keep-alive check below.
      } else if (error.kind == Kind::connection_closed) {
        return ConnectionOutcome::closed_cleanly("close_handshake");
      } else if (error.is_capacity()) {
        return close_with(connection, CloseDiagnostic::message_too_large, error.text());
      } else if (error.kind == Kind::reset_without_close_handshake) {
        // The peer is already gone in this case and the next, so no close diagnostic is attempted.
        return ConnectionOutcome::abrupt("peer disconnected without a WebSocket close handshake");
      } else if (error.kind == Kind::io && error.io.is_peer_gone()) {
        return ConnectionOutcome::abrupt(error.text());
      } else {
        return close_with(connection, CloseDiagnostic::websocket_protocol_error, error.text());
      }
    } else {
      switch (event->kind) {
        case net::WebSocketEvent::Kind::text:
          // Text ends the session whichever hooks are set, even where binary messages would simply
          // be ignored.
          return close_with(connection, CloseDiagnostic::binary_required,
                            "production control messages must use binary WebSocket messages");
        case net::WebSocketEvent::Kind::binary:
          // An outcome takes precedence over activity. A message whose verdict reports no activity
          // leaves the idle timer running, so traffic alone does not hold a connection open.
          if (hooks.on_binary) {
            auto verdict = hooks.on_binary(event->payload);
            if (verdict.end) return std::move(*verdict.end);
            if (verdict.activity) {
              last_activity = clock.now();
              // A valid message proves the peer is alive as well as a pong would. The pong that
              // may still arrive for that ping is then ignored.
              ping_outstanding = false;
            }
          }
          break;
        case net::WebSocketEvent::Kind::ping:
          // A failed flush ends the session before the ping is counted as activity.
          if (auto flushed = connection.flush(); !flushed) return ConnectionOutcome::abrupt(flushed.error().text());
          last_activity = clock.now();
          ping_outstanding = false;
          break;
        case net::WebSocketEvent::Kind::pong:
          // Only an echo of the latest ping counts; a stale or unsolicited pong does not extend
          // the session. The size is compared first because std::equal reads as many payload bytes
          // as last_ping has.
          if (ping_outstanding && event->payload.size() == last_ping.size() &&
              std::equal(last_ping.begin(), last_ping.end(), event->payload.begin())) {
            last_activity = clock.now();
            ping_outstanding = false;
          }
          break;
        case net::WebSocketEvent::Kind::close:
          (void)connection.flush();  // our answer to the close; the peer may be gone already
          return ConnectionOutcome::closed_cleanly("peer_close");
      }
    }
    // Read again after the event, so time spent waiting and handling is included in the checks
    // below.
    const auto now = clock.now();
    // Pings keep a connection alive, but never past the time it has to negotiate.
    if (hooks.negotiating && hooks.negotiating() && now - began >= settings.idle_timeout) {
      return close_with(connection, CloseDiagnostic::idle_timeout,
                        "no transport offer within " + std::to_string(settings.idle_timeout.count()) + " ms");
    }
    const auto quiet = now - last_activity;
    // Checked before the ping, so a connection that has reached its limit is closed rather than
    // probed once more.
    if (quiet >= settings.idle_timeout) {
      return close_with(connection, CloseDiagnostic::idle_timeout,
                        "no valid peer activity within " + std::to_string(settings.idle_timeout.count()) + " ms");
    }
    // At most one ping is outstanding. If it stays unanswered no second one follows, and the idle
    // timeout decides.
    if (!ping_outstanding && quiet >= settings.ping_interval) {
      for (std::size_t index = 0; index < last_ping.size(); ++index) {
        // Writes the counter with its highest byte first: 258 becomes 0, 0, 0, 0, 0, 0, 1, 2. A
        // new value for each ping is what tells its pong from an older one.
        last_ping[index] = static_cast<std::uint8_t>(ping_counter >> (8 * (7 - index)));
      }
      // Skips zero on wrap-around: after the largest 64-bit value the counter goes to 1.
      ping_counter = ping_counter + 1 == 0 ? 1 : ping_counter + 1;
      ping_outstanding = true;
      if (auto sent = connection.send_ping(last_ping); !sent) return ConnectionOutcome::abrupt(sent.error().text());
    }
  }
}

// Picks the earliest moment at which the loop has something to do. If the last activity was at 100
// s, with a ping interval of 10 s and an idle timeout of 30 s, that is 110 s, or 130 s while a
// ping is outstanding; a role due at 105 s comes first in both cases. The cases must match the
// loop's own checks, or a deadline would be noticed late.
base::MonotonicInstant session_next_due(const TransportSettings& settings, const SessionKeepAlive& keep_alive,
                                        std::optional<base::MonotonicInstant> role_due) {
  auto due = keep_alive.last_activity + settings.idle_timeout;
  if (keep_alive.negotiating) due = std::min(due, keep_alive.began + settings.idle_timeout);
  if (!keep_alive.ping_outstanding) due = std::min(due, keep_alive.last_activity + settings.ping_interval);
  return role_due ? std::min(due, *role_due) : due;
}

net::Timeout session_read_wait(base::MonotonicInstant now, base::MonotonicInstant due) {
  // An overdue instant gives zero instead of a negative wait.
  if (due <= now) return std::chrono::milliseconds::zero();
  // Rounds up, so the read does not time out before the deadline. With 0.4 ms left, rounding down
  // would give zero and the loop would spin until the instant is reached; this gives 1 ms.
  return std::chrono::ceil<std::chrono::milliseconds>(due - now);
}

// The starter ignores its arguments, as this service has no worker, counters or logger to set up.
LiveTopologyStarter hello_only_live_topology() {
  return [](const base::Uuid&, SharedCounters, std::shared_ptr<const Logger>, std::chrono::milliseconds)
             -> base::Result<std::unique_ptr<LiveTopologyService>, std::string> {
    return std::make_unique<HelloOnlyService>();
  };
}

// Services made by one starter share the registered instances, but each gets its own registration
// memory of the given size. Both values are captured by copy because the starter is called after
// this function has returned.
LiveTopologyStarter authority_live_topology(std::shared_ptr<RegisteredInstances> instances,
                                            std::uint64_t registration_memory_bytes) {
  return [instances, registration_memory_bytes](const base::Uuid& correlation_id, SharedCounters counters,
                                                std::shared_ptr<const Logger> logger,
                                                std::chrono::milliseconds command_echo_timeout)
             -> base::Result<std::unique_ptr<LiveTopologyService>, std::string> {
    auto identity = Identity::make(correlation_id);
    if (!identity) return std::unexpected(identity.error().text());
    AuthorityOptions options;
    options.logger = std::move(logger);
    options.command_echo_timeout = command_echo_timeout;
    // The worker starts before the service object exists. If it fails to start, the caller gets
    // the error text and no service.
    auto handle = start_authority_worker(*identity, std::move(counters), std::move(options));
    if (!handle) return std::unexpected(handle.error().text());
    return std::make_unique<AuthorityService>(std::move(*handle), instances, registration_memory_bytes);
  };
}

}  // namespace brindlex::daemon
