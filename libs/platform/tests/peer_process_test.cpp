/*
 * Checks that the user and process behind the other end of a local TCP connection can be found
 * from its two endpoints. For IPv4 and then IPv6 the test listens, connects to itself and accepts,
 * so the process expected at either end is the test's own.
 */
#include "brindlex/platform/peer_process.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "brindlex/test_support/eventually.hpp"

namespace brindlex::platform {
namespace {

using namespace std::chrono_literals;

TEST(LoopbackPeerProcess, NamesTheUserAndProcessAtTheOtherEnd) {
  for (const char* host : {"127.0.0.1", "::1"}) {
    // Port 0 lets the system choose a free port, so the address to connect to has to be read back
    // from the listener.
    auto listener = listen_tcp(*IpEndpoint::from_numeric_host(host, 0), 4);
    if (!listener && std::string(host) == "::1") continue;  // no IPv6 loopback on this machine
    ASSERT_TRUE(listener.has_value()) << host;
    const auto address = local_endpoint(*listener).value();
    auto client = connect_tcp(address, 2000ms, nullptr).value();
    auto accepted = accept_tcp(*listener);
    (void)test_support::eventually(
        [&] {
          // Tries again only while nothing has been accepted, so the one connection is not lost to
          // a second accept.
          if (!accepted) accepted = accept_tcp(*listener);
          return accepted.has_value();
        },
        test_support::kEventuallyLimit, 5ms);
    ASSERT_TRUE(accepted.has_value()) << host;
    const auto server_end = local_endpoint(accepted->descriptor).value();

    // Our own end goes first, the end whose owner is wanted second; the swapped call below asks
    // from the client's side.
    const auto peer = loopback_peer_process(server_end, accepted->peer);
    ASSERT_TRUE(peer.has_value()) << host;
    EXPECT_EQ(peer->user_id, static_cast<std::uint32_t>(::getuid()));
    EXPECT_EQ(peer->process_id, static_cast<std::uint32_t>(::getpid()));
    // Seen from the client, the server's end is ours as well.
    EXPECT_EQ(loopback_peer_process(local_endpoint(client).value(), server_end), peer);
    // An endpoint pair that is no connection names nobody.
    EXPECT_EQ(loopback_peer_process(server_end, accepted->peer.with_port(1)), std::nullopt);
  }
  EXPECT_EQ(loopback_peer_process(*IpEndpoint::from_numeric_host("192.0.2.1", 80),
                                  *IpEndpoint::from_numeric_host("192.0.2.2", 4000)),
            std::nullopt);
}

}  // namespace
}  // namespace brindlex::platform
