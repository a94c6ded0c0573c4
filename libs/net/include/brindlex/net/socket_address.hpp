#pragma once
// An IPv4 or IPv6 socket address with its port.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "brindlex/base/error.hpp"
#include "brindlex/net/net_error.hpp"
#include "brindlex/platform/socket.hpp"

namespace brindlex::net {

class SocketAddress {
 public:
  // "127.0.0.1:8080" or "[::1]:8080"; the port is required (0 lets bind choose one).
  static base::Result<SocketAddress, NetError> parse(std::string_view text);
  // A numeric host ("127.0.0.1", "::1") and a port.
  static base::Result<SocketAddress, NetError> from_host(std::string_view numeric_host, std::uint16_t port);
  static SocketAddress loopback_v4(std::uint16_t port);
  explicit SocketAddress(platform::IpEndpoint endpoint) : endpoint_(std::move(endpoint)) {}
  // Name resolution (getaddrinfo), for stream sockets, in the resolver's order.
  static base::Result<std::vector<SocketAddress>, NetError> resolve(const std::string& host, std::uint16_t port);

  [[nodiscard]] bool is_ipv6() const { return endpoint_.is_ipv6(); }
  [[nodiscard]] std::uint16_t port() const { return endpoint_.port(); }
  // 127.0.0.0/8 or ::1.
  [[nodiscard]] bool is_loopback() const { return endpoint_.is_loopback(); }
  // "127.0.0.1" or "::1", without brackets or port.
  [[nodiscard]] std::string host_text() const { return endpoint_.host_text(); }
  // "127.0.0.1:8080" or "[::1]:8080".
  [[nodiscard]] std::string to_string() const { return endpoint_.to_string(); }

  [[nodiscard]] const platform::IpEndpoint& endpoint() const { return endpoint_; }

  friend bool operator==(const SocketAddress& left, const SocketAddress& right) = default;

 private:
  platform::IpEndpoint endpoint_;
};

}  // namespace brindlex::net
