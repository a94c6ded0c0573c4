#pragma once
// A loopback port that the system just handed out and that is free again, for a program under
// test to bind.

#include <cstdint>

#include "brindlex/net/socket_address.hpp"
#include "brindlex/net/tcp.hpp"

namespace brindlex::test_support {

inline std::uint16_t free_loopback_port() {
  auto probe = net::TcpListener::bind(net::SocketAddress::loopback_v4(0));
  if (!probe) {
    return 0;
  }
  auto address = probe->local_address();
  return address ? address->port() : 0;
}

}  // namespace brindlex::test_support
