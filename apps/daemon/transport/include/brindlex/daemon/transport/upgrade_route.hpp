#pragma once
// Which service an upgrade gets (live topology or one of the relay's four routes), the loopback
// Origin rule for browsers, the per-class connection limits and the live-topology subprotocol.

#include <atomic>
#include <cstdint>
#include <string_view>

#include "brindlex/daemon/transport/transport_settings.hpp"
#include "brindlex/net/websocket_handshake.hpp"

namespace brindlex::daemon {

enum class UpgradeRoute : std::uint8_t {
  live_topology,      // every path but the four below, "/" included
  preset_browser,     // "/presets/v1"
  preset_provider,    // "/preset-provider/v1"
  audition_browser,   // "/auditions/v1"
  audition_provider,  // "/auditions/provider/v1"
};

inline constexpr std::string_view kLiveTopologySubprotocol = "brindlex.live-topology.v1";

// The route of a request target's path (before any query), compared exactly.
UpgradeRoute upgrade_route_of(std::string_view target);

// "localhost" in any ASCII case, "127.0.0.1", "[::1]" and "::1"; nothing else (127.0.0.2 neither).
bool is_loopback_origin_host(std::string_view host);
// Whether an Origin header value names an http origin on a loopback host (any port or none).
bool is_loopback_origin(std::string_view value);

// One unit of a class gauge, taken by the upgrade and given back when its owner goes.
class ConnectionClassSlot {
 public:
  ConnectionClassSlot() = default;
  ConnectionClassSlot(const ConnectionClassSlot&) = delete;
  ConnectionClassSlot& operator=(const ConnectionClassSlot&) = delete;
  ~ConnectionClassSlot() { release(); }

  // Takes a unit while the gauge is below `limit`; concurrent takers never push it past the limit.
  bool try_take(std::atomic<std::uint64_t>& gauge, std::uint64_t limit);
  void release();
  [[nodiscard]] bool held() const { return gauge_ != nullptr; }

 private:
  std::atomic<std::uint64_t>* gauge_ = nullptr;
};

// What the upgrade decided, for the connection worker.
struct UpgradeDecision {
  UpgradeRoute route = UpgradeRoute::live_topology;
  bool subprotocol_negotiated = false;
  bool origin_rejected = false;
  ConnectionClassSlot slot;
};

// The exact refusals: 403 for a browser Origin that is not loopback, 503 above a class limit.
net::HttpResponse origin_forbidden_response();
net::HttpResponse busy_response();

// The upgrade hook's decision for one request: accept (with the subprotocol header when the client
// asked for it) or refuse. Takes a class slot into `decision` when it accepts.
net::UpgradeAnswer route_websocket_upgrade(const net::HttpRequestHead& request, net::HttpResponseHead prepared,
                                           UpgradeDecision& decision, const TransportSettings& settings,
                                           TransportCounters& counters);

}  // namespace brindlex::daemon
