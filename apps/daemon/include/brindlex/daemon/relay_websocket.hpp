#pragma once
// The relay's connection over an upgraded WebSocket connection of libs/net, which the caller keeps
// alive for the session. The transport sets the socket's read time-out to its poll tick before it
// hands the connection over; a read that times out, or that the stop signal ended, is an idle poll.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "brindlex/daemon/rpc_relay.hpp"
#include "brindlex/net/websocket.hpp"

namespace brindlex::daemon {

std::unique_ptr<RelayConnection> make_websocket_relay_connection(net::WebSocketConnection& connection);

}  // namespace brindlex::daemon

namespace brindlex::daemon {

// The four paths the transport hands to the relay.
enum class RelayRoute : std::uint8_t { preset_browser, preset_provider, audition_browser, audition_provider };

// The route of a request path ("/presets/v1", "/preset-provider/v1", "/auditions/v1",
// "/auditions/provider/v1"), or nothing for every other path.
std::optional<RelayRoute> relay_route_for_path(std::string_view path);

// The clean close's name in the transport's outcome: "preset_service_closed" or "audition_service_closed".
std::string_view relay_closing_name(RelayRoute route);

// What the transport shares with every relay connection for the daemon's whole run.
struct RelayServices {
  PresetRegistry presets;
  AuditionRegistry auditions;
  RelayTimings timings;
};

// Runs the route's session on an upgraded connection whose socket polls at the transport's tick.
// Audition connections get 32768-byte frames and messages; preset ones keep 8192.
RelayOutcome serve_relay_route(RelayServices& services, RelayRoute route, net::WebSocketConnection& connection,
                               const net::StopSignal& stop);

}  // namespace brindlex::daemon
