/*
 * Looks up which user owns the loopback server on a port, over IPv4 and then IPv6, first with a
 * bare listener, then with a connected client, and last after both are closed. The inner block
 * sets that order: leaving it closes the sockets, while server_port outlives them for the final
 * lookup.
 */
#include "brindlex/platform/socket_owner.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "brindlex/platform/socket.hpp"

namespace brindlex::platform {
namespace {

TEST(SocketOwner, FindsOurOwnLoopbackServer) {
  for (const bool ipv6 : {false, true}) {
    const auto loopback = IpEndpoint::from_numeric_host(ipv6 ? "::1" : "127.0.0.1", 0).value();
    std::uint16_t server_port = 0;
    {
      auto listener = listen_tcp(loopback, 4).value();
      // The listener was bound to port 0, so the port the system chose has to be read back before
      // anything can connect or be looked up.
      server_port = local_endpoint(listener).value().port();
      // Listening only: the listener answers for any client.
      EXPECT_EQ(loopback_server_owner(ipv6, server_port, 1).value(), std::optional<std::uint32_t>(current_user_id()))
          << ipv6;
      auto client = connect_tcp(loopback.with_port(server_port), std::chrono::milliseconds(1000), nullptr).value();
      const std::uint16_t client_port = local_endpoint(client).value().port();
      EXPECT_EQ(loopback_server_owner(ipv6, server_port, client_port).value(),
                std::optional<std::uint32_t>(current_user_id()))
          << ipv6;
    }
    // Once the listener is gone nothing answers on that port.
    EXPECT_EQ(loopback_server_owner(ipv6, server_port, 1).value(), std::nullopt) << ipv6;
  }
}

}  // namespace
}  // namespace brindlex::platform
