#pragma once
// The daemon's whole transport as the lifecycle starts it: the WebSocket transport with the relay
// behind its RPC routes and the live-topology side with the authority, its providers bound to the
// live-topology registrations of their instances.

#include "brindlex/daemon/transport/transport.hpp"

namespace brindlex::daemon {

TransportStarter transport_starter_with_relay();

}  // namespace brindlex::daemon
