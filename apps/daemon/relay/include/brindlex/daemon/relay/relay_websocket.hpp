#pragma once
// The relay behind the transport's RPC routes, and its connection over an upgraded WebSocket
// connection of libs/net, which the caller keeps alive for the session. The transport sets the
// socket's read time-out to its poll tick before it hands the connection over; a read that times
// out, that the stop signal ended or that the connection's wake event ended (a job queued for its
// provider) is an idle poll, so a provider takes its job at once.

#include <memory>

#include "brindlex/daemon/relay/rpc_relay.hpp"
#include "brindlex/daemon/transport/transport_services.hpp"
#include "brindlex/net/websocket.hpp"

namespace brindlex::daemon {

std::unique_ptr<RelayConnection> make_websocket_relay_connection(net::WebSocketConnection& connection);

// The relay behind the transport's two RPC services, one registry each for the daemon's whole run;
// with a gate, the registries admit only the providers it names.
RpcRoutes relay_rpc_routes(RelayTimings timings = {}, const std::shared_ptr<ProviderGate>& gate = nullptr);

}  // namespace brindlex::daemon
