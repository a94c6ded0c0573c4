// WebSocket messages over our TLS stream beside OpenSSL's own SSL_write/SSL_read loop on its socket
// BIO, timed in alternation in one run: throughput one way for 100-byte and 64 KiB messages. Both
// sides run TLS 1.3 with TLS_AES_256_GCM_SHA384 over X25519, each on a loopback TCP connection made
// the same way (blocking, no-delay); the baseline moves the bare message bytes, ours frames them as
// WebSocket messages (masked from the client) and goes through the stream's waits.
//
// As in the WebSocket benchmark, `processors:2` pins the two ends to two processors (pipelined
// throughput) and `processors:1` to one (all the work of both ends together).

#include <benchmark/benchmark.h>
#include <openssl/ssl.h>

#include <future>

#include "brindlex/net_testing/bare_tls.hpp"
#include "brindlex/net_testing/certificates.hpp"
#include "brindlex/net/tls.hpp"
#include "brindlex/net/websocket.hpp"
#include "brindlex/test_support/benchmark_pairs.hpp"
#include "brindlex/test_support/loopback_sockets.hpp"
#include "one_way_timing.hpp"

namespace brindlex::net {
namespace {

using namespace std::chrono_literals;
using test_support::pin_current_thread;

struct Credentials {
  std::string root_pem;
  net_testing::IssuedCertificate server;

  static const Credentials& get() {
    static const Credentials made = [] {
      auto authority = net_testing::TestAuthority::make("brindlex bench root").value();
      net_testing::CertificateRequest request;
      request.dns_names = {"relay.test"};
      return Credentials{authority.root_pem(), authority.issue(request).value()};
    }();
    return made;
  }
};

struct TlsWebSocketPair {
  WebSocketConnection client;
  WebSocketConnection server;

  static TlsWebSocketPair make() {
    auto [client_end, server_end] = test_support::LoopbackSockets::make().release();
    auto client_socket = TcpStream::adopt(platform::Descriptor(client_end)).value();
    auto server_socket = TcpStream::adopt(platform::Descriptor(server_end)).value();
    const auto& credentials = Credentials::get();
    auto server_config =
        TlsServerConfig::make(credentials.server.certificate_pem, credentials.server.private_key_pem).value();
    auto accepting = std::async(std::launch::async, [&] {
      return TlsStream::accept(std::move(server_socket), *server_config).value();
    });
    TlsConnectOptions options;
    options.server_name = "relay.test";
    options.config = TlsClientConfig::with_roots_pem(credentials.root_pem).value();
    auto client = TlsStream::connect(std::move(client_socket), options).value();
    auto server = accepting.get();
    return {WebSocketConnection(std::make_unique<TlsStream>(std::move(client)), Role::client, {}),
            WebSocketConnection(std::make_unique<TlsStream>(std::move(server)), Role::server, {})};
  }
};

void one_way(benchmark::State& state, bool from_client) {
  pin_current_thread(0);
  auto websocket = TlsWebSocketPair::make();
  net_testing::BareTlsPair bare(Credentials::get().server);
  if (!bare.ready()) {
    state.SkipWithError("the bare TLS handshake failed");
    return;
  }
  SSL* bare_sender = from_client ? bare.client() : bare.server();
  SSL* bare_receiver = from_client ? bare.server() : bare.client();
  bench::time_one_way(
      state, from_client ? websocket.client : websocket.server, from_client ? websocket.server : websocket.client,
      from_client,
      [&](std::span<const std::uint8_t> bytes) {
        std::size_t written = 0;
        return SSL_write_ex(bare_sender, bytes.data(), bytes.size(), &written) == 1;
      },
      "SSL_write failed",
      [&](std::span<std::uint8_t> buffer) -> std::size_t {
        std::size_t read = 0;
        return SSL_read_ex(bare_receiver, buffer.data(), buffer.size(), &read) == 1 ? read : 0;
      },
      [&] { SSL_shutdown(bare_sender); });
}

void BM_TlsOneWayFromClient(benchmark::State& state) { one_way(state, true); }
void BM_TlsOneWayFromServer(benchmark::State& state) { one_way(state, false); }
BENCHMARK(BM_TlsOneWayFromClient)->ArgNames({"bytes", "processors"})->ArgsProduct({{100, 65536}, {2, 1}})->UseManualTime();
BENCHMARK(BM_TlsOneWayFromServer)->ArgNames({"bytes", "processors"})->ArgsProduct({{100, 65536}, {2, 1}})->UseManualTime();

}  // namespace
}  // namespace brindlex::net
