// Relay WebSocket messages over the relay's TLS stream beside OpenSSL's own SSL_write/SSL_read on
// its socket BIO, each on a loopback TCP connection, timed in the same run: 262,240-byte messages
// one way (throughput), and a 1 KB text that the other end echoes (round trip). Both run TLS 1.3
// with TLS_AES_256_GCM_SHA384 over X25519; ours adds the WebSocket framing (masked from the client)
// and the relay's settings. Goals: at least 0.9x the baseline's throughput, at most 1.2x its round trip.

#include <benchmark/benchmark.h>
#include <openssl/ssl.h>

#include <future>
#include <thread>
#include <vector>

#include "brindlex/net/tcp.hpp"
#include "brindlex/net/tls.hpp"
#include "brindlex/net/websocket.hpp"
#include "brindlex/net_testing/bare_tls.hpp"
#include "brindlex/net_testing/certificates.hpp"
#include "brindlex/remote_relay/relay_test_trust.hpp"
#include "brindlex/remote_relay/relay_transport.hpp"
#include "brindlex/test_support/loopback_sockets.hpp"

namespace brindlex::remote_relay {
namespace {

using namespace std::chrono_literals;

// Measures the relay's WebSocket connection against bare OpenSSL calls, once for one-way
// throughput and once for an echoed text. Every benchmark builds its own connected pair from the
// shared Credentials, runs the far end in a jthread and drives the near end in the timed loop.
// Before it returns, the near end sends something that ends the far end's loop, because the
// jthread is joined on the way out. The pair is declared before the thread and so outlives it.
constexpr std::size_t kLargeMessage = kRelayMaxMessageBytes;
constexpr std::size_t kSmallText = 1024;

struct Credentials {
  std::string root_pem;
  net_testing::IssuedCertificate server;
  // Builds the certificate once and registers its root with the relay's test trust. RelayPair
  // calls this before it connects, since its client has to accept a certificate from that root.
  static const Credentials& get() {
    static const Credentials made = [] {
      auto authority = net_testing::TestAuthority::make("relay bench root").value();
      net_testing::CertificateRequest request;
      request.ip_addresses = {"127.0.0.1"};
      Credentials credentials{authority.root_pem(), authority.issue(request).value()};
      relay_test_trust_use(credentials.root_pem);
      return credentials;
    }();
    return made;
  }
};

// Our client through connect_relay_stream, and a server end on the same loopback connection.
struct RelayPair {
  // Both ends are filled together or stay empty, so testing client is enough.
  std::optional<net::WebSocketConnection> client;
  std::optional<net::WebSocketConnection> server;

  RelayPair() {
    const auto& credentials = Credentials::get();
    auto config = net::TlsServerConfig::make(credentials.server.certificate_pem, credentials.server.private_key_pem).value();
    // Port 0 lets the system choose a free port, which is read back for the client's URL.
    auto listener = net::TcpListener::bind(net::SocketAddress::loopback_v4(0)).value();
    const auto port = listener.local_address().value().port();
    // The handshake needs both ends to act, so the server side accepts on another thread while
    // this one connects.
    auto accepting = std::async(std::launch::async, [&]() -> std::optional<net::TlsStream> {
      auto accepted = listener.accept();
      if (!accepted) return std::nullopt;
      (void)accepted->stream.set_no_delay(true);
      auto tls = net::TlsStream::accept(std::move(accepted->stream), *config);
      if (!tls) return std::nullopt;
      return std::move(*tls);
    });
    auto stream = connect_relay_stream("wss://127.0.0.1:" + std::to_string(port) + "/publisher");
    // Collected before either result is checked, so the accepting thread is finished with the
    // listener and config it captured by reference.
    auto accepted = accepting.get();
    if (!stream || !accepted) return;
    (*stream)->socket().set_read_timeout(std::nullopt);
    (*stream)->socket().set_write_timeout(std::nullopt);
    // The role decides the framing: a WebSocket client masks what it sends and a server does not.
    // Both ends use the same codec settings.
    client.emplace(std::move(*stream), net::Role::client, relay_codec_settings());
    server.emplace(std::make_unique<net::TlsStream>(std::move(*accepted)), net::Role::server, relay_codec_settings());
  }
};

void BM_RelayWssThroughput(benchmark::State& state) {
  RelayPair pair;
  if (!pair.client) {
    state.SkipWithError("no relay pair");
    return;
  }
  const RelayMessage message{MessageKind::binary, std::string(kLargeMessage, 'q')};
  std::atomic<std::int64_t> received{0};
  std::jthread reader([&](std::stop_token stop) {
    // The jthread's destructor requests the stop, but that is noticed only between reads. The
    // close after the loop is what wakes a waiting read.
    while (!stop.stop_requested()) {
      auto event = pair.server->read();
      if (!event) return;
      if (event->is_data()) received.fetch_add(1);
    }
  });
  std::int64_t sent = 0;
  for (auto _ : state) {
    // A true result means an error here, so the branch is the failure case.
    if (relay_socket_send(*pair.client, message)) {
      state.SkipWithError("send refused");
      break;
    }
    // Counts only messages that were accepted, which keeps the wait for the reader finite after a
    // refused send.
    ++sent;
  }
  while (received.load() < sent) std::this_thread::yield();
  (void)pair.client->close();
  state.SetBytesProcessed(sent * static_cast<std::int64_t>(kLargeMessage));
}

void BM_BareSslThroughput(benchmark::State& state) {
  net_testing::BareTlsPair pair(Credentials::get().server);
  if (!pair.ready()) {
    state.SkipWithError("no bare pair");
    return;
  }
  const std::vector<std::uint8_t> message(kLargeMessage, 'q');
  std::atomic<std::int64_t> received{0};
  std::jthread reader([&] {
    // Holds exactly one message, so each full read counts as one and compares with sent.
    std::vector<std::uint8_t> buffer(kLargeMessage);
    while (net_testing::ssl_read_exactly(pair.server(), buffer)) received.fetch_add(1);
  });
  std::int64_t sent = 0;
  for (auto _ : state) {
    std::size_t written = 0;
    if (SSL_write_ex(pair.client(), message.data(), message.size(), &written) != 1) {
      state.SkipWithError("SSL_write failed");
      break;
    }
    ++sent;
  }
  while (received.load() < sent) std::this_thread::yield();
  // The close notice comes after the last message has been read; it ends the reader's loop.
  SSL_shutdown(pair.client());
  state.SetBytesProcessed(sent * static_cast<std::int64_t>(kLargeMessage));
}

void BM_RelayWssTextRoundTrip(benchmark::State& state) {
  RelayPair pair;
  if (!pair.client) {
    state.SkipWithError("no relay pair");
    return;
  }
  std::jthread echo([&] {
    for (;;) {
      auto event = pair.server->read();
      // Any event that is not text stops the echo, which is why an empty binary message at the end
      // is enough.
      if (!event || event->kind != net::WebSocketEvent::Kind::text) return;
      if (!pair.server->send_text(event->text())) return;
    }
  });
  const RelayMessage text{MessageKind::text, std::string(kSmallText, 't')};
  for (auto _ : state) {
    if (relay_socket_send(*pair.client, text)) {
      state.SkipWithError("send refused");
      break;
    }
    auto answer = pair.client->read();
    // An echo of another length counts as a failure, so a round trip is timed only for the full
    // 1,024 bytes.
    if (!answer || answer->payload.size() != kSmallText) {
      state.SkipWithError("no echo");
      break;
    }
  }
  (void)pair.client->send_binary({});  // ends the echo
}

void BM_BareSslRoundTrip(benchmark::State& state) {
  net_testing::BareTlsPair pair(Credentials::get().server);
  if (!pair.ready()) {
    state.SkipWithError("no bare pair");
    return;
  }
  std::jthread echo([&] {
    std::vector<std::uint8_t> buffer(kSmallText);
    // Reads the whole text before answering, as the WebSocket echo does, so both round trips carry
    // a complete message each way.
    while (net_testing::ssl_read_exactly(pair.server(), buffer)) {
      std::size_t written = 0;
      if (SSL_write_ex(pair.server(), buffer.data(), buffer.size(), &written) != 1) return;
    }
  });
  std::vector<std::uint8_t> text(kSmallText, 't');
  std::vector<std::uint8_t> answer(kSmallText);
  for (auto _ : state) {
    std::size_t written = 0;
    // The read runs only if the write succeeded; otherwise it would wait for an echo that was
    // never asked for.
    if (SSL_write_ex(pair.client(), text.data(), text.size(), &written) != 1 ||
        !net_testing::ssl_read_exactly(pair.client(), answer)) {
      state.SkipWithError("no echo");
      break;
    }
  }
  SSL_shutdown(pair.client());
}

// Wall time is used because part of the work happens in the other thread and in waiting, which
// this thread's CPU time would leave out.
BENCHMARK(BM_BareSslThroughput)->UseRealTime();
BENCHMARK(BM_RelayWssThroughput)->UseRealTime();
BENCHMARK(BM_BareSslRoundTrip)->UseRealTime();
BENCHMARK(BM_RelayWssTextRoundTrip)->UseRealTime();

}  // namespace
}  // namespace brindlex::remote_relay
