/*
 * Checks address parsing and rendering, then drives real TCP sockets over loopback through
 * connect, accept, transfer, shutdown, reset and refusal, and finally resolves host names.
 * Listeners bind to port 0 and the chosen port is read back, so the tests need no fixed port.
 * Accepts and receives return would_block when there is nothing to take, which is why wait_ready
 * comes before those that must succeed.
 */
#include "brindlex/platform/socket.hpp"

#include <cerrno>
#include <chrono>
#include <string_view>

#include <gtest/gtest.h>

namespace brindlex::platform {
namespace {

using namespace std::chrono_literals;
using namespace std::string_view_literals;

// The table probes the edges of both notations: number ranges, leading zeros, group counts, where
// "::" may stand, and text around an otherwise good address.
TEST(IpLiteral, AcceptsExactlyTheAddressForms) {
  struct Case {
    std::string_view text;
    bool accepted;
  };
  const Case cases[] = {
      {"127.0.0.1", true},     {"0.0.0.0", true},          {"255.255.255.255", true},
      {"256.0.0.1", false},    {"127.0.0.01", false},      {"127.0.0", false},
      {"127.0.0.1.", false},   {" 127.0.0.1", false},      {"127.0.0.1 ", false},
      {"localhost", false},    {"", false},                {"1.2.3.4:80", false},
      {"::1", true},           {"::", true},               {"1::", true},
      {"fe80::1:2", true},     {"1:2:3:4:5:6:7:8", true},  {"1:2:3:4:5:6:7::", true},
      {"::2:3:4:5:6:7:8", true}, {"1:2:3:4:5:6:7:8:9", false}, {"1:2:3:4:5:6:7", false},
      {"1::2::3", false},      {":1::2", false},           {"1:::2", false},
      {"12345::", false},      {"g::", false},             {"[::1]", false},
      {"fe80::1%eth0", false}, {"::ffff:1.2.3.4", true},   {"1:2:3:4:5:6:1.2.3.4", true},
      {"1:2:3:4:5:6:7:1.2.3.4", false}, {"::1.2.3.04", false}, {"1.2.3.4::", false},
      {"1::2:3:4:5:6:7:8", false}, {"ABCD::EF", true},   {"127.0.0.1\0junk"sv, false},
      {"::1\0"sv, false},
  };
  for (const auto& test : cases) {
    EXPECT_EQ(is_ip_literal(test.text), test.accepted) << test.text;
  }
}


TEST(IpEndpoint, RendersNumericHostsAndKnowsLoopback) {
  struct Case {
    std::string_view host;
    std::uint16_t port;
    std::string_view rendered;
    bool ipv6;
    bool loopback;
  };
  const Case cases[] = {
      {"127.0.0.1", 80, "127.0.0.1:80", false, true},  {"127.9.8.7", 0, "127.9.8.7:0", false, true},
      {"10.0.0.1", 65535, "10.0.0.1:65535", false, false}, {"::1", 443, "[::1]:443", true, true},
      {"0:0:0:0:0:0:0:1", 1, "[::1]:1", true, true},    {"fe80::1", 2, "[fe80::1]:2", true, false},
  };
  for (const auto& test : cases) {
    const auto endpoint = IpEndpoint::from_numeric_host(test.host, test.port);
    ASSERT_TRUE(endpoint.has_value()) << test.host;
    EXPECT_EQ(endpoint->to_string(), test.rendered);
    EXPECT_EQ(endpoint->port(), test.port);
    EXPECT_EQ(endpoint->is_ipv6(), test.ipv6) << test.host;
    EXPECT_EQ(endpoint->is_loopback(), test.loopback) << test.host;
    // The port changes in the returned endpoint alone; the host must survive the change.
    EXPECT_EQ(endpoint->with_port(9).port(), 9);
    EXPECT_EQ(endpoint->with_port(9).host_text(), endpoint->host_text());
  }
  // A name needs a lookup, which this numeric parser does not do; resolve_host is the way for
  // names.
  EXPECT_FALSE(IpEndpoint::from_numeric_host("localhost", 1).has_value());
}

TEST(TcpSocket, TransfersWithoutWaitingAndReportsWhatIsNotThereYet) {
  auto listener = listen_tcp(*IpEndpoint::from_numeric_host("127.0.0.1", 0), 4).value();
  const auto address = local_endpoint(listener).value();
  ASSERT_NE(address.port(), 0) << "the system chose a port";
  // Nobody has connected yet, so the accept must return at once instead of blocking the test.
  EXPECT_EQ(accept_tcp(listener).error().kind, SocketError::Kind::would_block);

  auto client = connect_tcp(address, 2000ms, nullptr).value();
  ASSERT_EQ(wait_ready(listener, Interest::readable, 2000ms, nullptr).value(), WaitOutcome::ready);
  auto accepted = accept_tcp(listener).value();
  // The two ends must mirror each other: the peer seen by the server is the client's local
  // address, and the client's peer is the listener's address.
  EXPECT_EQ(accepted.peer, local_endpoint(client).value());
  EXPECT_EQ(peer_endpoint(client).value(), address);
  ASSERT_TRUE(set_no_delay(client, true).has_value());

  std::uint8_t buffer[8] = {};
  EXPECT_EQ(receive(accepted.descriptor, buffer).error().kind, SocketError::Kind::would_block);
  const std::uint8_t sent[] = {1, 2, 3};
  ASSERT_EQ(send(client, sent).value(), 3u);
  ASSERT_EQ(wait_ready(accepted.descriptor, Interest::readable, 2000ms, nullptr).value(), WaitOutcome::ready);
  // The peek and the plain receive after it must both report 3 bytes; had the peek consumed them,
  // the second call would find nothing.
  EXPECT_EQ(receive(accepted.descriptor, buffer, ReceiveMode::peek).value(), 3u);
  EXPECT_EQ(receive(accepted.descriptor, buffer).value(), 3u) << "a peek leaves the bytes";
  EXPECT_EQ(buffer[2], 3);

  // Closes only the sending direction. The reader then becomes ready and gets 0, which must stay
  // distinct from would_block, where more bytes may still come.
  ASSERT_TRUE(shutdown_write(client).has_value());
  ASSERT_EQ(wait_ready(accepted.descriptor, Interest::readable, 2000ms, nullptr).value(), WaitOutcome::ready);
  EXPECT_EQ(receive(accepted.descriptor, buffer).value(), 0u) << "an orderly end reads as zero bytes";
}

TEST(TcpSocket, ReportsRefusalsResetsAndAddressesInUse) {
  auto listener = listen_tcp(*IpEndpoint::from_numeric_host("127.0.0.1", 0), 4).value();
  const auto address = local_endpoint(listener).value();
  // The address now carries the real port, so this second bind collides with the listener that is
  // still open.
  const auto taken = listen_tcp(address, 4);
  ASSERT_FALSE(taken.has_value());
  EXPECT_EQ(taken.error().code, EADDRINUSE);
  EXPECT_EQ(taken.error().text().rfind("bind " + address.to_string() + ": ", 0), 0u) << taken.error().text();

  auto client = connect_tcp(address, 2000ms, nullptr).value();
  ASSERT_EQ(wait_ready(listener, Interest::readable, 2000ms, nullptr).value(), WaitOutcome::ready);
  auto accepted = accept_tcp(listener).value();
  // Must be set before the descriptor closes: the close then sends a reset instead of an orderly
  // end, and the other side reads ECONNRESET rather than 0 bytes.
  ASSERT_TRUE(set_reset_on_close(client).has_value());
  client = Descriptor();
  ASSERT_EQ(wait_ready(accepted.descriptor, Interest::readable, 2000ms, nullptr).value(), WaitOutcome::ready);
  std::uint8_t buffer[4];
  const auto reset = receive(accepted.descriptor, buffer);
  ASSERT_FALSE(reset.has_value());
  EXPECT_EQ(reset.error().code, ECONNRESET);

  // Assigning an empty Descriptor closes the listener, so the port no longer accepts and the next
  // connect is refused at once.
  listener = Descriptor();
  const auto refused = connect_tcp(address, 2000ms, nullptr);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, SocketError::Kind::system);
  EXPECT_EQ(refused.error().code, ECONNREFUSED);
  EXPECT_EQ(refused.error().operation, "connect");
}

TEST(TcpSocket, AConnectEndsAtItsWakeEvent) {
  // A full backlog of 0 on a listener that never accepts leaves further connects pending.
  auto listener = listen_tcp(*IpEndpoint::from_numeric_host("127.0.0.1", 0), 0).value();
  const auto address = local_endpoint(listener).value();
  // Holds the finished connections open, so that they go on filling the backlog while later
  // attempts are made.
  std::vector<Descriptor> queued;
  auto wake = WakeEvent::make().value();
  // Signalled before any connect and left so: an attempt that completes at once still succeeds,
  // while one that has to wait ends as woken instead of running out its 2000 ms.
  wake.signal();
  for (int attempt = 0; attempt < 16; ++attempt) {
    auto connected = connect_tcp(address, 2000ms, &wake);
    if (!connected) {
      EXPECT_EQ(connected.error().kind, SocketError::Kind::woken) << connected.error().text();
      EXPECT_EQ(connected.error().text(), "connect stopped");
      return;
    }
    queued.push_back(std::move(*connected));
  }
  GTEST_SKIP() << "the system accepted every connection into its backlog";
}

TEST(Resolve, FindsLoopbackAndNamesTheHostItCannotFind) {
  const auto found = resolve_host("localhost", 8080);
  ASSERT_TRUE(found.has_value()) << found.error().text();
  ASSERT_FALSE(found->empty());
  // The name may resolve to IPv4, IPv6 or both, so the check is on what the addresses have in
  // common, not on their number or order.
  for (const auto& endpoint : *found) {
    EXPECT_TRUE(endpoint.is_loopback()) << endpoint.to_string();
    EXPECT_EQ(endpoint.port(), 8080);
  }
  // The top-level name .invalid is reserved and never resolves, so the failure does not depend on
  // the network.
  const auto missing = resolve_host("no-such-host.invalid", 1);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().text().rfind("resolve \"no-such-host.invalid\": ", 0), 0u) << missing.error().text();
  EXPECT_FALSE(missing.error().detail.empty());
}

}  // namespace
}  // namespace brindlex::platform
