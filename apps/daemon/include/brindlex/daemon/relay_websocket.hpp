#pragma once
// The relay's connection over an upgraded WebSocket connection of libs/net. The transport sets the
// socket's read time-out to its poll tick before it hands the connection over; a read that times
// out is an idle poll.

#include <memory>

#include "brindlex/daemon/rpc_relay.hpp"
#include "brindlex/net/websocket.hpp"

namespace brindlex::daemon {

std::unique_ptr<RelayConnection> make_websocket_relay_connection(net::WebSocketConnection connection);

}  // namespace brindlex::daemon
