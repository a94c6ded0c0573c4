#include "brindlex/net/socket_address.hpp"

#include <charconv>
#include <cstring>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace brindlex::net {
namespace {

NetError bad_address(std::string_view text) {
  return NetError::of(IoErrorKind::invalid_input, "address \"" + std::string(text) + "\"");
}

}  // namespace

bool is_ip_literal(std::string_view text) {
  // inet_pton reads a C string: a NUL inside would hide whatever follows it.
  if (text.find('\0') != std::string_view::npos) return false;
  const std::string host(text);
  in6_addr parsed{};
  return ::inet_pton(AF_INET, host.c_str(), &parsed) == 1 || ::inet_pton(AF_INET6, host.c_str(), &parsed) == 1;
}

base::Result<SocketAddress, NetError> SocketAddress::from_host(std::string_view numeric_host, std::uint16_t port) {
  const std::string host(numeric_host);
  SocketAddress address;
  sockaddr_in v4{};
  sockaddr_in6 v6{};
  if (::inet_pton(AF_INET, host.c_str(), &v4.sin_addr) == 1) {
    v4.sin_family = AF_INET;
    v4.sin_port = htons(port);
    std::memcpy(address.storage_.data(), &v4, sizeof v4);
    address.length_ = sizeof v4;
    return address;
  }
  if (::inet_pton(AF_INET6, host.c_str(), &v6.sin6_addr) == 1) {
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(port);
    std::memcpy(address.storage_.data(), &v6, sizeof v6);
    address.length_ = sizeof v6;
    return address;
  }
  return std::unexpected(bad_address(numeric_host));
}

base::Result<SocketAddress, NetError> SocketAddress::parse(std::string_view text) {
  std::string_view host;
  std::string_view port_text;
  if (text.starts_with('[')) {
    const auto close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return std::unexpected(bad_address(text));
    }
    host = text.substr(1, close - 1);
    port_text = text.substr(close + 2);
  } else {
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos || text.find(':') != colon) return std::unexpected(bad_address(text));
    host = text.substr(0, colon);
    port_text = text.substr(colon + 1);
  }
  unsigned port = 0;
  const auto [end, error] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (port_text.empty() || error != std::errc{} || end != port_text.data() + port_text.size() || port > 65535) {
    return std::unexpected(bad_address(text));
  }
  auto address = from_host(host, static_cast<std::uint16_t>(port));
  if (!address) return std::unexpected(bad_address(text));
  return address;
}

SocketAddress SocketAddress::loopback_v4(std::uint16_t port) { return *from_host("127.0.0.1", port); }

base::Result<SocketAddress, NetError> SocketAddress::from_native(const void* native_address, std::size_t length) {
  SocketAddress address;
  sa_family_t family = AF_UNSPEC;
  if (length >= sizeof family) std::memcpy(&family, native_address, sizeof family);
  if ((family == AF_INET && length >= sizeof(sockaddr_in)) || (family == AF_INET6 && length >= sizeof(sockaddr_in6))) {
    address.length_ = family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    std::memcpy(address.storage_.data(), native_address, address.length_);
    return address;
  }
  return std::unexpected(NetError::of(IoErrorKind::invalid_input, "socket address family"));
}

base::Result<std::vector<SocketAddress>, NetError> SocketAddress::resolve(const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int status = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
  if (status != 0) {
    return std::unexpected(
        NetError::with_detail(IoErrorKind::other, std::string("resolve \"") + host + "\"", ::gai_strerror(status)));
  }
  std::vector<SocketAddress> addresses;
  for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
    auto address = from_native(entry->ai_addr, entry->ai_addrlen);
    if (!address) continue;
    if (address->is_ipv6()) {
      reinterpret_cast<sockaddr_in6*>(address->storage_.data())->sin6_port = htons(port);
    } else {
      reinterpret_cast<sockaddr_in*>(address->storage_.data())->sin_port = htons(port);
    }
    addresses.push_back(*address);
  }
  ::freeaddrinfo(found);
  return addresses;
}

bool SocketAddress::is_ipv6() const { return reinterpret_cast<const sockaddr*>(storage_.data())->sa_family == AF_INET6; }

std::uint16_t SocketAddress::port() const {
  if (is_ipv6()) return ntohs(reinterpret_cast<const sockaddr_in6*>(storage_.data())->sin6_port);
  return ntohs(reinterpret_cast<const sockaddr_in*>(storage_.data())->sin_port);
}

bool SocketAddress::is_loopback() const {
  if (is_ipv6()) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(storage_.data());
    return IN6_IS_ADDR_LOOPBACK(&v6->sin6_addr);
  }
  const auto* v4 = reinterpret_cast<const sockaddr_in*>(storage_.data());
  return (ntohl(v4->sin_addr.s_addr) >> 24) == 127;
}

std::string SocketAddress::host_text() const {
  char buffer[INET6_ADDRSTRLEN] = {};
  if (is_ipv6()) {
    ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(storage_.data())->sin6_addr, buffer, sizeof buffer);
  } else {
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(storage_.data())->sin_addr, buffer, sizeof buffer);
  }
  return buffer;
}

std::string SocketAddress::to_string() const {
  const std::string port_text = std::to_string(port());
  return is_ipv6() ? "[" + host_text() + "]:" + port_text : host_text() + ":" + port_text;
}

}  // namespace brindlex::net
