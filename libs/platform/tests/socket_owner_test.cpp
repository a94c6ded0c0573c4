#include "brindlex/platform/socket_owner.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace brindlex::platform {
namespace {

struct Socket {
  int fd = -1;
  explicit Socket(int domain) : fd(::socket(domain, SOCK_STREAM | SOCK_CLOEXEC, 0)) {}
  ~Socket() {
    if (fd >= 0) ::close(fd);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
};

std::uint16_t local_port(int fd) {
  sockaddr_storage address{};
  socklen_t length = sizeof(address);
  EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
  return address.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&address)->sin6_port)
                                       : ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port);
}

TEST(SocketOwner, FindsOurOwnLoopbackServer) {
  for (const bool ipv6 : {false, true}) {
    Socket listener(ipv6 ? AF_INET6 : AF_INET);
    ASSERT_GE(listener.fd, 0);
    sockaddr_storage address{};
    socklen_t length = 0;
    if (ipv6) {
      auto& v6 = reinterpret_cast<sockaddr_in6&>(address);
      v6.sin6_family = AF_INET6;
      v6.sin6_addr = in6addr_loopback;
      length = sizeof(v6);
    } else {
      auto& v4 = reinterpret_cast<sockaddr_in&>(address);
      v4.sin_family = AF_INET;
      v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      length = sizeof(v4);
    }
    ASSERT_EQ(::bind(listener.fd, reinterpret_cast<sockaddr*>(&address), length), 0) << ipv6;
    ASSERT_EQ(::listen(listener.fd, 4), 0);
    const std::uint16_t server_port = local_port(listener.fd);

    // Listening only: the listener answers.
    EXPECT_EQ(loopback_server_owner(ipv6, server_port, 1).value(), std::optional<std::uint32_t>(current_user_id()));

    Socket client(ipv6 ? AF_INET6 : AF_INET);
    reinterpret_cast<sockaddr_in&>(address).sin_port = htons(server_port);
    if (ipv6) reinterpret_cast<sockaddr_in6&>(address).sin6_port = htons(server_port);
    ASSERT_EQ(::connect(client.fd, reinterpret_cast<sockaddr*>(&address), length), 0);
    EXPECT_EQ(loopback_server_owner(ipv6, server_port, local_port(client.fd)).value(),
              std::optional<std::uint32_t>(current_user_id()))
        << ipv6;

    // Once the listener is gone nothing answers on that port.
    ::close(client.fd);
    client.fd = -1;
    ::close(listener.fd);
    listener.fd = -1;
    EXPECT_EQ(loopback_server_owner(ipv6, server_port, 1).value(), std::nullopt) << ipv6;
  }
}

}  // namespace
}  // namespace brindlex::platform
