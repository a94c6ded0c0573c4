/*
 * Connects a WebSocket client to a listener within one process and checks which user and process
 * the relay's connection names as its peer.
 */
#include "brindlex/daemon/relay/relay_websocket.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "brindlex/net/tcp.hpp"
#include "brindlex/platform/process.hpp"

namespace brindlex::daemon {
namespace {

using namespace std::chrono_literals;

TEST(RelayWebSocketConnection, NamesThePeerProcessOfALoopbackConnection) {
  auto listener = net::TcpListener::bind(net::SocketAddress::loopback_v4(0)).value();
  const std::string url = "ws://" + listener.local_address().value().to_string() + "/preset-provider/v1";
  // The handshake needs both ends at once, so the client connects on its own thread while this one
  // accepts.
  auto client = std::async(std::launch::async, [&url] { return net::connect_websocket(url, {}, {}); });
  auto stream = std::make_unique<net::TcpStream>(std::move(listener.accept().value().stream));
  stream->set_read_timeout(2000ms);
  auto server = net::WebSocketConnection::accept(std::move(stream), {});
  ASSERT_TRUE(server.has_value());
  auto connected = client.get();
  ASSERT_TRUE(connected.has_value());
  auto relay_connection = make_websocket_relay_connection(*server);
  const PeerProcess peer = relay_connection->peer();
  EXPECT_TRUE(peer.user_id.has_value());
  // Both ends belong to the test process, so the peer's process id must be our own.
  EXPECT_EQ(peer.process_id, platform::current_process_id());
}

}  // namespace
}  // namespace brindlex::daemon
