/*
 * Serves one connection from its complete upgrade head to its end, on the worker's own thread. The
 * upgrade hook picks the route and takes a class slot; after that a preset or audition connection
 * goes to its relay handler, while a live-topology connection first gets the server hello and then
 * goes to the live-topology service. The limits change on the way: the handshake deadline gives
 * way to the socket's time-outs, and auditions get a larger codec. The result is an outcome that
 * the caller logs.
 */
#include "brindlex/daemon/transport/connection_worker.hpp"

#include "brindlex/daemon/transport/upgrade_route.hpp"

namespace brindlex::daemon {
namespace {

constexpr std::size_t kAuditionLimitBytes = 32768;

// Every upgrade starts with these limits, because the codec is chosen before the route is known;
// auditions are widened afterwards. Unmasked frames are refused, as WebSocket requires of a server
// reading from clients.
net::CodecSettings upgrade_codec(const TransportSettings& settings) {
  net::CodecSettings codec;
  codec.max_frame_bytes = settings.max_websocket_frame_bytes;
  codec.max_message_bytes = settings.max_websocket_message_bytes;
  codec.max_write_backlog = 16384;
  codec.accept_unmasked_frames = false;
  return codec;
}

// Null has two meanings: the route is live topology, which has no relay, or no handler was plugged
// in. Callers therefore rule out live topology first. The returned shared pointer keeps the
// handler alive for as long as the caller holds it.
std::shared_ptr<RpcRouteHandler> handler_of(const RpcRoutes& routes, UpgradeRoute route) {
  switch (route) {
    case UpgradeRoute::preset_browser:
    case UpgradeRoute::preset_provider:
      return routes.presets;
    case UpgradeRoute::audition_browser:
    case UpgradeRoute::audition_provider:
      return routes.auditions;
    case UpgradeRoute::live_topology:
      return nullptr;
  }
  return nullptr;
}

bool is_audition(UpgradeRoute route) {
  return route == UpgradeRoute::audition_browser || route == UpgradeRoute::audition_provider;
}

bool is_provider(UpgradeRoute route) {
  return route == UpgradeRoute::preset_provider || route == UpgradeRoute::audition_provider;
}

void log_connected(const ConnectionWorkerContext& context) {
  context.logger->info(kTransportTarget,
                       "bounded WebSocket connection opened; server hello and canonical transport offer sent",
                       {{"correlation_id", context.identity.correlation_id},
                        {"event", "websocket_connected"},
                        {"peer", context.identity.peer},
                        {"connection_id", context.identity.connection_id},
                        {"hello_version", kServerHelloVersion},
                        {"max_frame_bytes", context.settings.max_websocket_frame_bytes},
                        {"max_message_bytes", context.settings.max_websocket_message_bytes}});
}

}  // namespace

ConnectionOutcome serve_websocket_connection(ConnectionWorkerContext& context) {
  const TransportSettings& settings = context.settings;
  // The head is here already; the answer gets the same time the head had.
  context.connection.stream().set_deadline_after(settings.handshake_timeout);

  // Declared before the upgraded connection, so it is destroyed after it: the class slot stays
  // taken for the whole session and is given back on every way out, exceptions included.
  UpgradeDecision decision;
  bool unserved_route = false;
  const net::UpgradeHook hook = [&](const net::HttpRequestHead& request, net::HttpResponseHead prepared) {
    auto answer = route_websocket_upgrade(request, std::move(prepared), decision, settings, *context.counters);
    const bool accepted = std::holds_alternative<net::HttpResponseHead>(answer.answer);
    if (accepted && decision.route != UpgradeRoute::live_topology && !handler_of(context.rpc, decision.route)) {
      // No relay is plugged in for this service: refuse as a full service would.
      unserved_route = true;
      // The router took a slot when it accepted. Giving it back here keeps a refused connection
      // from counting against its class while the busy answer is being written.
      decision.slot.release();
      return net::UpgradeAnswer::refuse(busy_response());
    }
    return answer;
  };
  auto upgraded = context.connection.upgrade(upgrade_codec(settings), hook);
  if (!upgraded) {
    // A refusal by the hook and a failed handshake both arrive as an upgrade error, so the flags
    // set inside the hook are checked first to keep the specific reason.
    if (decision.origin_rejected) return ConnectionOutcome::origin_forbidden();
    if (unserved_route) return ConnectionOutcome::handshake_rejected("no relay serves this route yet");
    return ConnectionOutcome::handshake_rejected(upgraded.error().text());
  }
  net::WebSocketConnection& connection = *upgraded;
  // The handshake deadline is a fixed point in time; left in place, it would cut off a healthy
  // session about two seconds after it began with the default settings.
  connection.socket().set_deadline(std::nullopt);
  connection.socket().set_read_timeout(settings.read_poll_interval);
  connection.socket().set_write_timeout(settings.write_timeout);

  if (decision.route != UpgradeRoute::live_topology) {
    if (is_audition(decision.route)) {
      // Starts from the current settings so that the refusal of unmasked frames carries over. The
      // backlog has room for two messages of full size, 65536 bytes.
      auto codec = connection.codec().settings();
      codec.max_message_bytes = kAuditionLimitBytes;
      codec.max_frame_bytes = kAuditionLimitBytes;
      codec.max_write_backlog = 2 * kAuditionLimitBytes;
      connection.codec().set_settings(codec);
    }
    // Relay connections count as soon as they are upgraded, whereas a live-topology connection
    // counts only when its session calls `opened`.
    context.counters->websocket_connections.fetch_add(1);
    // The hook has refused routes without a handler, so this pointer is not null.
    auto handler = handler_of(context.rpc, decision.route);
    auto served = handler->serve(connection, is_provider(decision.route), *context.stop);
    if (!served) {
      auto outcome = ConnectionOutcome::abrupt(served.error().text());
      // The abrupt disconnect is counted either way; this flag only decides whether it is also
      // logged.
      outcome.logged = served.error().logged;
      return outcome;
    }
    return ConnectionOutcome::closed_cleanly(is_audition(decision.route) ? "audition_service_closed"
                                                                          : "preset_service_closed");
  }

  auto hello = daemon_build_server_hello(settings);
  if (!hello) return ConnectionOutcome::abrupt(hello.error().text());
  // A failure up to here ends as an abrupt disconnect although websocket_connections never went
  // up, so the disconnect counters can exceed the connections counted.
  if (auto sent = connection.send_binary(*hello); !sent) return ConnectionOutcome::abrupt(sent.error().text());
  // Holds references to this function's connection and to the caller's context, so it is valid
  // only during the serve call below; the service must not keep it.
  LiveTopologyConnection live{connection,      context.identity, settings,
                              decision.subprotocol_negotiated,
                              *context.stop,   *context.logger,  *context.counters,
                              [&context] {
                                context.counters->websocket_connections.fetch_add(1);
                                log_connected(context);
                              },
                              context.clock};
  return context.live_topology->serve(live);
}

}  // namespace brindlex::daemon
