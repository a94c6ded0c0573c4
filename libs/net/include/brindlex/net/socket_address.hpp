#pragma once
// An IPv4 or IPv6 socket address with its port.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "brindlex/base/error.hpp"
#include "brindlex/net/net_error.hpp"

namespace brindlex::net {

// Whether `text` is a numeric host as from_host accepts it: IPv4 as four decimal numbers 0 to 255
// without leading zeros, or IPv6 in the textual forms of RFC 4291 section 2.2, including a final
// dotted IPv4 part. No host names, brackets, ports, zones or white space.
bool is_ip_literal(std::string_view text);

class SocketAddress {
 public:
  // "127.0.0.1:8080" or "[::1]:8080"; the port is required (0 lets bind choose one).
  static base::Result<SocketAddress, NetError> parse(std::string_view text);
  // A numeric host ("127.0.0.1", "::1") and a port.
  static base::Result<SocketAddress, NetError> from_host(std::string_view numeric_host, std::uint16_t port);
  static SocketAddress loopback_v4(std::uint16_t port);
  // From the operating system's socket address record (sockaddr_in or sockaddr_in6).
  static base::Result<SocketAddress, NetError> from_native(const void* address, std::size_t length);
  // Name resolution (getaddrinfo), for stream sockets, in the resolver's order.
  static base::Result<std::vector<SocketAddress>, NetError> resolve(const std::string& host, std::uint16_t port);

  [[nodiscard]] bool is_ipv6() const;
  [[nodiscard]] std::uint16_t port() const;
  // 127.0.0.0/8 or ::1.
  [[nodiscard]] bool is_loopback() const;
  // "127.0.0.1" or "::1", without brackets or port.
  [[nodiscard]] std::string host_text() const;
  // "127.0.0.1:8080" or "[::1]:8080".
  [[nodiscard]] std::string to_string() const;

  [[nodiscard]] const void* native() const { return storage_.data(); }
  [[nodiscard]] std::size_t native_length() const { return length_; }

  friend bool operator==(const SocketAddress& left, const SocketAddress& right) {
    return left.to_string() == right.to_string();
  }

 private:
  SocketAddress() = default;
  // Large and aligned enough for any socket address record.
  alignas(8) std::array<std::uint8_t, 128> storage_{};
  std::size_t length_ = 0;
};

}  // namespace brindlex::net
