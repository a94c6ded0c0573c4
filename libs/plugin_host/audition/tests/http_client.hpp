#pragma once
// A raw loopback client for the audition server's tests: one request, everything until the close.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "brindlex/platform/poll.hpp"
#include "brindlex/platform/socket.hpp"

namespace brindlex::plugin_host::audition::testing {

inline constexpr std::chrono::milliseconds kClientNet{20'000};  // a safety net only

inline platform::Descriptor http_connect(std::uint16_t port) {
  auto endpoint = platform::IpEndpoint::from_numeric_host("127.0.0.1", port);
  auto socket = platform::connect_tcp(*endpoint, kClientNet, nullptr);
  // Not an ASSERT, which needs a void function: a failed connect is recorded and the caller goes
  // on with a default Descriptor.
  EXPECT_TRUE(socket.has_value());
  return socket ? std::move(*socket) : platform::Descriptor();
}

inline void http_send(const platform::Descriptor& socket, std::string_view bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    auto wrote =
        platform::send(socket, std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()) + sent, bytes.size() - sent));
    if (!wrote) {
      ASSERT_EQ(wrote.error().kind, platform::SocketError::Kind::would_block) << wrote.error().text();
      ASSERT_TRUE(platform::wait_ready(socket, platform::Interest::writable, kClientNet, nullptr).has_value());
      continue;
    }
    // A send may take fewer bytes than offered, so the next round offers the rest.
    sent += *wrote;
  }
}

// Everything the server sends until it closes.
inline std::string http_read_all(const platform::Descriptor& socket) {
  std::string got;
  for (;;) {
    std::uint8_t chunk[4096];
    auto read = platform::receive(socket, chunk);
    if (!read) {
      if (read.error().kind != platform::SocketError::Kind::would_block) return got;
      auto ready = platform::wait_ready(socket, platform::Interest::readable, kClientNet, nullptr);
      // The marker keeps a server that merely fell silent from passing for one that closed.
      if (!ready || *ready != platform::WaitOutcome::ready) return got + "<time-out>";
      continue;
    }
    if (*read == 0) return got;
    got.append(reinterpret_cast<const char*>(chunk), *read);
  }
}

inline std::string http_exchange(std::uint16_t port, std::string_view request) {
  platform::Descriptor socket = http_connect(port);
  http_send(socket, request);
  return http_read_all(socket);
}

inline std::uint16_t port_of(std::string_view address) {
  return static_cast<std::uint16_t>(std::stoi(std::string(address.substr(address.find(':') + 1))));
}

inline std::string http_get(std::string_view address, std::string_view target, std::string_view token) {
  return "GET " + std::string(target) + " HTTP/1.1\r\nHost: " + std::string(address) + "\r\nAuthorization: Bearer " +
         std::string(token) + "\r\n\r\n";
}

// In "HTTP/1.1 403 Response" the code starts at index 9, so twelve characters are needed; a
// shorter answer comes back whole, for the failure message.
inline std::string status_code_of(const std::string& answer) { return answer.size() >= 12 ? answer.substr(9, 3) : answer; }

}  // namespace brindlex::plugin_host::audition::testing
