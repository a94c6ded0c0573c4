// The production trust alone: the public web roots are built in, and a relay whose certificate a
// test root signed (one that the test trust accepts) is refused.
#include <gtest/gtest.h>

#include <future>

#include "brindlex/net/tcp.hpp"
#include "brindlex/net/tls.hpp"
#include "brindlex/net_testing/certificates.hpp"
#include "brindlex/remote_relay/relay_transport.hpp"
#include "brindlex/remote_relay/relay_trust.hpp"

namespace brindlex::remote_relay {
namespace {

using namespace std::chrono_literals;

TEST(PublicTrust, RefusesARelayOutsideThePublicRoots) {
  auto roots = relay_trust_anchors();
  ASSERT_TRUE(roots);
  EXPECT_GT((*roots)->root_count(), 100u);

  auto authority = net_testing::TestAuthority::make("relay test root").value();
  net_testing::CertificateRequest request;
  request.ip_addresses = {"127.0.0.1"};
  const auto issued = authority.issue(request).value();
  auto config = net::TlsServerConfig::make(issued.certificate_pem, issued.private_key_pem).value();
  auto listener = net::TcpListener::bind(net::SocketAddress::loopback_v4(0)).value();
  const auto port = listener.local_address().value().port();
  auto served = std::async(std::launch::async, [&] {
    auto accepted = listener.accept();
    if (!accepted) return;
    accepted->stream.set_read_timeout(10s);
    accepted->stream.set_write_timeout(10s);
    (void)net::TlsStream::accept(std::move(accepted->stream), *config);
  });
  auto stream = connect_relay_stream("wss://127.0.0.1:" + std::to_string(port) + "/publisher");
  ASSERT_FALSE(stream);
  EXPECT_EQ(stream.error().io.kind, net::IoErrorKind::invalid_data) << stream.error().text();
  served.wait();
}

}  // namespace
}  // namespace brindlex::remote_relay
