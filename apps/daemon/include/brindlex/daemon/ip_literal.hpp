#pragma once
// IP address literals exactly as configuration and ownership accept them: the numeric hosts that
// net::SocketAddress::from_host takes.

#include "brindlex/net/socket_address.hpp"

namespace brindlex::daemon {

using net::is_ip_literal;

}  // namespace brindlex::daemon
