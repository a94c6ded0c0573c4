#pragma once
// The relay's end for the publisher benchmarks: an in-process WebSocket server on loopback, plain
// (ws) or over TLS (wss), that accepts one publisher and greets it as a relay does (reads the token,
// pings, reads the pong), and the publisher connected to it.

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>

#include "brindlex/net/tcp.hpp"
#include "brindlex/net/tls.hpp"
#include "brindlex/net/websocket.hpp"
#include "brindlex/remote_relay/relay_publisher.hpp"
#include "brindlex/remote_relay/relay_transport.hpp"

namespace brindlex::remote_relay::bench {

struct BenchRelay {
  std::optional<net::WebSocketConnection> relay;  // the relay's end
  std::optional<RelayPublisher> publisher;        // none when the connection failed
};

// `tls` is the relay's server configuration for wss, or null for ws. The relay's end has 5 s
// socket time-outs, so that a benchmark that lost its peer ends instead of hanging.
inline BenchRelay bench_relay_connect(const net::TlsServerConfig* tls, const base::Uuid& relay_session,
                                      const session_access::SourceIdentity& identity) {
  using namespace std::chrono_literals;
  BenchRelay ends;
  auto listener = net::TcpListener::bind(net::SocketAddress::loopback_v4(0));
  if (!listener) return ends;
  const auto address = listener->local_address();
  if (!address) return ends;
  auto serving = std::async(std::launch::async, [&]() -> std::optional<net::WebSocketConnection> {
    auto accepted = listener->accept();
    if (!accepted) return std::nullopt;
    accepted->stream.set_read_timeout(5s);
    accepted->stream.set_write_timeout(5s);
    (void)accepted->stream.set_no_delay(true);  // each message leaves at once, as a relay's do
    std::unique_ptr<net::ByteStream> stream;
    if (tls != nullptr) {
      auto secured = net::TlsStream::accept(std::move(accepted->stream), *tls);
      if (!secured) return std::nullopt;
      stream = std::make_unique<net::TlsStream>(std::move(*secured));
    } else {
      stream = std::make_unique<net::TcpStream>(std::move(accepted->stream));
    }
    auto socket = net::WebSocketConnection::accept(std::move(stream), relay_codec_settings());
    if (!socket) return std::nullopt;
    (void)socket->read();  // the token
    (void)socket->send_text(R"({"type":"ping"})");
    (void)socket->read();  // the pong
    return std::move(*socket);
  });
  auto connection = connect_relay(std::string(tls != nullptr ? "wss" : "ws") + "://127.0.0.1:" +
                                      std::to_string(address->port()) + "/sessions/" + relay_session.to_string() +
                                      "/publisher",
                                  "bench-secret", identity);
  ends.relay = serving.get();
  if (!connection || !ends.relay) return ends;
  auto made = relay_publisher_new(std::move(*connection));
  if (made) ends.publisher.emplace(std::move(*made));
  return ends;
}

}  // namespace brindlex::remote_relay::bench
