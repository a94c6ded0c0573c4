#include "brindlex/net/socket_address.hpp"

#include <charconv>

namespace brindlex::net {
namespace {

NetError bad_address(std::string_view text) {
  return NetError::of(IoErrorKind::invalid_input, "address \"" + std::string(text) + "\"");
}

}  // namespace

base::Result<SocketAddress, NetError> SocketAddress::from_host(std::string_view numeric_host, std::uint16_t port) {
  auto endpoint = platform::IpEndpoint::from_numeric_host(numeric_host, port);
  if (!endpoint) return std::unexpected(bad_address(numeric_host));
  return SocketAddress(std::move(*endpoint));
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

base::Result<std::vector<SocketAddress>, NetError> SocketAddress::resolve(const std::string& host, std::uint16_t port) {
  auto endpoints = platform::resolve_host(host, port);
  if (!endpoints) {
    return std::unexpected(
        NetError::with_detail(IoErrorKind::other, std::string("resolve \"") + host + "\"", endpoints.error().detail));
  }
  std::vector<SocketAddress> addresses;
  addresses.reserve(endpoints->size());
  for (auto& endpoint : *endpoints) addresses.emplace_back(std::move(endpoint));
  return addresses;
}

}  // namespace brindlex::net
