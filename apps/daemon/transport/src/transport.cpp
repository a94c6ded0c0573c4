/*
 * Runs the daemon's WebSocket side on top of net::LoopbackServer, which accepts connections,
 * collects their heads and gives each complete one a worker. Starting builds one shared
 * AcceptState, starts the live-topology side and then the server; from there the server reports
 * events to on_server_event and hands connections to serve_connection. Stopping goes the other
 * way: the server with its workers first, then the live-topology side, and only then are the
 * counters read. The server's callbacks hold plain pointers to the state, so the state has to
 * outlive the server.
 */
#include "brindlex/daemon/transport/transport.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <optional>
#include <thread>
#include <vector>

#include "brindlex/daemon/transport/connection_worker.hpp"
#include "brindlex/net/loopback_server.hpp"

namespace brindlex::daemon {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kBusyAnswer =
    "HTTP/1.1 503 Service Unavailable\r\n"
    "Connection: close\r\n"
    "Content-Type: text/plain; charset=utf-8\r\n"
    "Content-Length: 21\r\n"
    "\r\n"
    "brindlex:server_busy\n";
// Catches an edit that changes the total length. The Content-Length of 21 is written by hand as
// well and has to match the last line: 20 characters and the newline.
static_assert(kBusyAnswer.size() == 137);

// Connections whose upgrade head is still on its way, together: far more than the worker ceiling,
// well within the daemon's descriptors.
constexpr std::size_t kMaxWaitingHeads = 512;
// The whole time a busy answer may take: its write and the drain of the unread request after it.
constexpr auto kBusyBudget = 100ms;

// Shared by the accept thread, the workers and the transport's owner. Apart from accept_failure,
// the code here leaves its members as they were set before the server started, so workers read
// them without a lock. The members are filled by position in start_daemon_transport, so a new one
// must be added in the same place there.
struct AcceptState {
  TransportSettings settings;
  std::shared_ptr<const net::StopSignal> stop;
  std::shared_ptr<TransportCounters> counters;
  std::shared_ptr<const Logger> logger;
  std::string correlation_id;
  std::unique_ptr<LiveTopologyService> live_topology;
  RpcRoutes rpc;
  std::function<void()> on_listener_failure;
  std::optional<std::string> accept_failure;  // written on the accept thread, read after its join
  std::shared_ptr<const base::MonotonicClock> clock;
};

// The text a worker's own handshake would have failed with.
std::string handshake_text(const net::HttpError& error) {
  net::HandshakeError made = net::HandshakeError::of(net::HandshakeError::Kind::http);
  made.http = error;
  return made.text();
}

// These connections never reached a worker, so their outcome is logged here. Going through
// log_connection_outcome gives them the same counter and line as a handshake rejected inside a
// worker.
void log_refused_head(const AcceptState& state, const net::LoopbackEvent& event, std::string detail) {
  log_connection_outcome(ConnectionOutcome::handshake_rejected(std::move(detail)),
                         ConnectionIdentity{event.peer ? event.peer->to_string() : std::string(), event.connection_id,
                                            state.correlation_id},
                         *state.counters, *state.logger);
}

// What the server saw, in the daemon's counters and log lines.
void on_server_event(AcceptState& state, const net::LoopbackEvent& event) {
  using Kind = net::LoopbackEvent::Kind;
  const std::string peer = event.peer ? event.peer->to_string() : std::string();
  switch (event.kind) {
    case Kind::accepted:
      state.counters->accepted_connections.fetch_add(1);
      return;
    case Kind::head_dropped:
      // A connection pushed out by a newer one has no HTTP error of its own to report, so it gets
      // fixed words; other drops carry the error that ended them.
      log_refused_head(state, event,
                       event.made_way ? "WebSocket handshake failed: the upgrade head was still incomplete when the "
                                        "gate was full"
                                      : handshake_text(event.error));
      return;
    case Kind::refused:
      // The daemon's routes take every path and admit everyone: only a head that does not parse is refused.
      log_refused_head(state, event, handshake_text(event.error));
      return;
    case Kind::busy:
      // Counted apart from handshake rejections: here the worker ceiling was reached, while a full
      // connection class is refused later, inside the upgrade, and counts as a rejected handshake.
      state.counters->ceiling_rejections.fetch_add(1);
      state.logger->warn(kTransportTarget, "WebSocket connection rejected at the fixed connection ceiling",
                         {{"correlation_id", state.correlation_id},
                          {"event", "websocket_connection_rejected"},
                          {"peer", peer},
                          {"code", "server_busy"},
                          {"max_connections", state.settings.max_websocket_connections}});
      return;
    case Kind::worker_failed:
      state.logger->log(LogLevel::error, kTransportTarget, "could not start bounded WebSocket connection worker",
                        {{"correlation_id", state.correlation_id},
                         {"event", "websocket_connection_error"},
                         {"peer", peer},
                         {"connection_id", event.connection_id},
                         {"code", "worker_start_failed"},
                         {"detail", bound_diagnostic_detail(event.detail)}});
      return;
    case Kind::listener_failed:
      // Stored before the callback below, so the reason is in place by the time the daemon reacts
      // and calls stop(), which then reports it instead of the counters.
      state.accept_failure = bound_diagnostic_detail(event.detail);
      state.logger->log(LogLevel::error, kTransportTarget, "reserved WebSocket listener stopped accepting connections",
                        {{"correlation_id", state.correlation_id},
                         {"event", "websocket_accept_failed"},
                         {"detail", *state.accept_failure}});
      // Runs on the accept thread, which stop() waits for. The callback should therefore only ask
      // for a shutdown; calling stop() from inside it would make the thread wait for itself.
      if (state.on_listener_failure) state.on_listener_failure();
      return;
  }
}

// One worker's connection, to its end, then its outcome in the log.
void serve_connection(AcceptState& state, net::LoopbackConnection& connection) {
  // Keeps an exception from one connection inside its worker. Unwinding still gives back the class
  // slot, and the other connections go on.
  try {
    ConnectionWorkerContext context{connection,
                                    ConnectionIdentity{connection.peer().to_string(), connection.id(),
                                                       state.correlation_id},
                                    state.settings,
                                    state.stop,
                                    state.counters,
                                    state.logger,
                                    state.live_topology.get(),
                                    state.rpc,
                                    state.clock};
    // The connection (and its socket) is closed when serve returns, before the outcome is logged.
    const auto outcome = serve_websocket_connection(context);
    // The identity is read from the context again, which is why the context has to outlive the
    // serving.
    log_connection_outcome(outcome, context.identity, *context.counters, *context.logger);
  } catch (...) {
    // Nothing is logged here, but the failure is not lost: a count above zero turns the final
    // stop() into an error that carries it.
    state.counters->panicked_workers.fetch_add(1);
  }
}

net::LoopbackServerOptions server_options(const std::shared_ptr<AcceptState>& state,
                                          std::shared_ptr<net::StopSignal> stop) {
  net::LoopbackServerOptions options;
  options.accept_thread_name = "brindlex-websocket-accept";
  options.worker_name = [](std::uint64_t id) { return "brindlex-websocket-" + std::to_string(id); };
  // One ceiling for the workers of all routes together. The limits per class are applied later, by
  // the router, once the path is known.
  options.max_workers = static_cast<std::size_t>(worker_ceiling(state->settings));
  options.at_ceiling = net::AtCeiling::answer_busy;
  options.busy_answer = std::string(kBusyAnswer);
  options.busy_budget = std::chrono::duration_cast<std::chrono::milliseconds>(kBusyBudget);
  options.head_limits.max_head_bytes = state->settings.max_upgrade_head_bytes;
  options.head_limits.max_header_count = state->settings.max_upgrade_headers;
  // Covers only the arrival of the head. The worker sets a new deadline of the same length for the
  // answer, so with the default 2 seconds each, an upgrade can take up to about 4 seconds in these
  // two steps.
  options.head_time = state->settings.handshake_timeout;
  options.max_waiting_heads = kMaxWaitingHeads;
  // The configured bind address may reach beyond loopback (the lifecycle warns of it); its peers are served.
  options.loopback_peers_only = false;
  // These two hold only until the upgrade is done; serve_websocket_connection then sets the
  // session's own time-outs, by default 50 ms for reads and 2 seconds for writes.
  options.read_timeout = state->settings.handshake_timeout;
  options.write_timeout = state->settings.handshake_timeout;
  // A plain pointer is enough because WebSocketTransport keeps the state and destroys the server
  // before it.
  options.on_event = [raw = state.get()](const net::LoopbackEvent& event) { on_server_event(*raw, event); };
  options.stop = std::move(stop);
  return options;
}

// Owns the running server and the state its callbacks use. It exists only after a successful
// start, so both pointers are set and stop() need not test them.
class WebSocketTransport final : public DaemonTransport {
 public:
  WebSocketTransport(std::shared_ptr<AcceptState> state, std::unique_ptr<net::LoopbackServer> server)
      : state_(std::move(state)), server_(std::move(server)) {}
  WebSocketTransport(const WebSocketTransport&) = delete;
  WebSocketTransport& operator=(const WebSocketTransport&) = delete;
  ~WebSocketTransport() override {
    // A transport dropped without stop() still ends its threads in the right order, but the report
    // or error is lost because a destructor has nowhere to return it.
    if (!stopped_) (void)stop();
  }

  base::Result<TransportStopReport, TransportError> stop() override {
    if (stopped_) return std::unexpected(TransportError{TransportError::Kind::stopped_already, {}, 0});
    // Set before the work, so a stop that ends in an error is not run again by the destructor or
    // by a second call.
    stopped_ = true;
    // Nobody more is let in, and every worker ends, before the live-topology side stops.
    server_->stop();
    // Kept rather than returned at once, because a listener failure takes precedence. If both
    // happened, the caller gets accept_loop_failed and the authority's text is not reported.
    std::optional<std::string> authority_failure;
    if (auto stopped = state_->live_topology->stop(); !stopped) authority_failure = stopped.error();
    // Can be read without a lock: the accept thread, its only writer, has ended with the server's
    // stop above.
    if (state_->accept_failure) {
      return std::unexpected(TransportError{TransportError::Kind::accept_loop_failed, *state_->accept_failure, 0});
    }
    if (authority_failure) {
      return std::unexpected(TransportError{TransportError::Kind::authority_failed, *authority_failure, 0});
    }
    // Checked last, so it is reported only when nothing else failed. With two workers ended by an
    // exception, the caller gets an error with count 2 and no stop report.
    if (const auto panicked = state_->counters->panicked_workers.load(); panicked != 0) {
      return std::unexpected(TransportError{TransportError::Kind::connection_workers_ended_by_exception, {}, panicked});
    }
    return read_stop_report(*state_->counters);
  }

 private:
  // Declared before server_ on purpose: members are destroyed in reverse order, so the server and
  // its callbacks go before the state they point to.
  std::shared_ptr<AcceptState> state_;
  std::unique_ptr<net::LoopbackServer> server_;
  bool stopped_ = false;
};

}  // namespace

std::string_view busy_answer() { return kBusyAnswer; }

DaemonFailure daemon_failure_from_transport_error(const TransportError& error) {
  return DaemonFailure{error.text(), kExitRuntimeFailure};
}

// The steps run from the cheapest to undo to the hardest. Until the live-topology side has
// started, a failure only has to return, and the listener, held by value, is closed with it; after
// that, a failure must also stop that side.
base::Result<std::unique_ptr<DaemonTransport>, TransportError> start_daemon_transport(
    net::TcpListener listener, TransportStart start, WebSocketTransportOptions options) {
  // The listener is non-blocking underneath; the accept thread polls it beside the heads still
  // arriving and the stop signal.
  if (auto made = listener.set_nonblocking(true); !made) {
    return std::unexpected(TransportError{TransportError::Kind::listener_configuration, made.error().text(), 0});
  }
  // Every wait of every worker also watches this signal, so the stop reaches them at once.
  auto stop = net::StopSignal::make();
  if (!stop) {
    return std::unexpected(TransportError{TransportError::Kind::listener_configuration, stop.error().text(), 0});
  }
  // Calling an empty std::function would throw. The default `options = {}` holds no starter, so a
  // caller who relies on it gets this error.
  if (!options.live_topology) {
    return std::unexpected(
        TransportError{TransportError::Kind::authority_start, "no live-topology service was given", 0});
  }
  auto counters = std::make_shared<TransportCounters>();
  // The authority receives the same delivery counters that the stop report reads later, so its
  // updates and queue peaks need no copying.
  auto live_topology =
      options.live_topology(start.correlation_id, counters->delivery, start.logger, start.command_echo_timeout);
  if (!live_topology) {
    return std::unexpected(TransportError{TransportError::Kind::authority_start, live_topology.error(), 0});
  }

  // Has to be complete before the server starts, since connections may be served before this
  // function returns. The state sees the stop signal as const and can only watch it; the server
  // gets the pointer that can raise it. A null clock falls back to the steady clock.
  auto state = std::make_shared<AcceptState>(AcceptState{options.settings, *stop, counters, start.logger,
                                                         start.correlation_id.to_string(), std::move(*live_topology),
                                                         std::move(options.rpc), std::move(start.on_listener_failure),
                                                         std::nullopt,
                                                         options.clock ? options.clock : base::steady_clock()});
  // Every route is the one upgrade handler: the router inside it tells the services apart.
  net::LoopbackRoute route;
  route.handler = [raw = state.get()](net::LoopbackConnection& connection) { serve_connection(*raw, connection); };
  auto server = net::LoopbackServer::start_on(std::move(listener), server_options(state, *stop), {std::move(route)});
  // No worker can be running at this point, so the live-topology side may be stopped directly. Its
  // own result is dropped in favour of the error that caused the stop.
  if (!server) {
    (void)state->live_topology->stop();
    return std::unexpected(TransportError{TransportError::Kind::accept_worker_start, server.error().text(), 0});
  }
  // Moving the shared pointer leaves the state at its address, so the plain pointers in the
  // callbacks stay valid.
  return std::make_unique<WebSocketTransport>(std::move(state), std::move(*server));
}

TransportStarter websocket_transport_starter(WebSocketTransportOptions options) {
  // Passes a copy of the options on each call, so one starter can start several transports. Each
  // gets its own counters and live-topology side, but they share the relay handlers and the clock,
  // which are held by shared pointers.
  return [options = std::move(options)](net::TcpListener listener, TransportStart start) {
    return start_daemon_transport(std::move(listener), std::move(start), options);
  };
}

}  // namespace brindlex::daemon
