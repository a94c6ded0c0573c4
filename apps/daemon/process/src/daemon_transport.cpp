/*
 * Builds a transport starter whose live topology and relay routes share one instance registry,
 * created anew on each start.
 */
#include "brindlex/daemon/process/daemon_transport.hpp"

#include <utility>

#include "brindlex/daemon/live_topology/live_topology_service.hpp"
#include "brindlex/daemon/relay/provider_binding.hpp"
#include "brindlex/daemon/relay/relay_websocket.hpp"

namespace brindlex::daemon {

TransportStarter transport_starter_with_relay() {
  return [](net::TcpListener listener, TransportStart start) {
    WebSocketTransportOptions options;
    // A provider serves an instance only while the same process has it registered.
    auto instances = RegisteredInstances::make();
    // The memory limit must be read here, because start is moved into the inner starter below and
    // should not be used afterwards.
    options.live_topology = authority_live_topology(instances, start.registration_memory_bytes);
    options.rpc = relay_rpc_routes({}, instances);
    return websocket_transport_starter(std::move(options))(std::move(listener), std::move(start));
  };
}

}  // namespace brindlex::daemon
