/*
 * Exercises TLS over real loopback sockets: certificate checks, negotiated versions, suites and
 * groups, broken handshakes, the two ways a stream can end, non-blocking writes and refused
 * configurations. A fixture issues the certificates once and shares them between its tests. Most
 * tests take a connected socket pair and run the server's handshake on a second thread while the
 * client's runs on the calling one, since each side waits for messages from the other. They then
 * compare what the two sides report, mostly by error kind.
 */
#include "brindlex/net/tls.hpp"

#include <functional>
#include <future>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "brindlex/net_testing/certificates.hpp"
#include "brindlex/net/websocket.hpp"
#include "brindlex/test_support/eventually.hpp"

namespace brindlex::net {
namespace {

using namespace std::chrono_literals;
using net_testing::CertificateRequest;
using net_testing::IssuedCertificate;
using net_testing::KeyKind;
using net_testing::TestAuthority;
using Bytes = std::vector<std::uint8_t>;

// Borrows the characters without a copy, so the text has to outlive the span.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// A loopback listener; each connect() gives the client end and the matching server end.
struct Loopback {
  TcpListener listener = TcpListener::bind(SocketAddress::loopback_v4(0)).value();

  // The client connects before accept is called, which works on one thread because the kernel
  // queues the finished connection. The two ends belong together only if no other client is
  // waiting on this listener. The time-outs make a stuck test fail after some seconds instead of
  // hanging.
  std::pair<TcpStream, TcpStream> connect() {
    auto client = TcpStream::connect(listener.local_address().value(), 5000ms).value();
    listener.set_accept_timeout(5000ms);
    auto server = std::move(listener.accept().value().stream);
    for (TcpStream* end : {&client, &server}) {
      end->set_read_timeout(10000ms);
      end->set_write_timeout(10000ms);
    }
    return {std::move(client), std::move(server)};
  }
  [[nodiscard]] std::string address() const { return listener.local_address().value().to_string(); }
};

// Roots and certificates made once for all the tests here.
class Tls : public ::testing::Test {
 protected:
  // One request is reused and changed step by step, so its order matters: the first two
  // certificates are issued before any dates are set and differ in their issuer, the last two only
  // in their dates. All four carry the same DNS name and IP address, which lets a test vary one
  // cause of failure at a time.
  static void SetUpTestSuite() {
    authority = std::make_unique<TestAuthority>(TestAuthority::make("brindlex test root").value());
    stranger = std::make_unique<TestAuthority>(TestAuthority::make("brindlex other root").value());
    CertificateRequest request;
    request.dns_names = {"relay.test"};
    request.ip_addresses = {"127.0.0.1"};
    valid = authority->issue(request).value();
    from_stranger = stranger->issue(request).value();
    // The window ran from 48 to 24 hours ago, and the next one opens 24 hours from now. A full day
    // of distance on either side keeps small clock differences from mattering.
    request.valid_from = -48h;
    request.valid_until = -24h;
    expired = authority->issue(request).value();
    request.valid_from = 24h;
    request.valid_until = 48h;
    not_yet_valid = authority->issue(request).value();
    // Holds the root of authority alone, so a certificate issued by stranger has no known issuer
    // under this configuration.
    trusting = TlsClientConfig::with_roots_pem(authority->root_pem()).value();
  }
  static void TearDownTestSuite() {
    authority.reset();
    stranger.reset();
  }

  static std::shared_ptr<const TlsServerConfig> server_config(const IssuedCertificate& certificate,
                                                              const TlsServerOptions& options = {}) {
    return TlsServerConfig::make(certificate.certificate_pem, certificate.private_key_pem, options).value();
  }

  // Connects a client with these options to a server with this configuration.
  struct Outcome {
    base::Result<TlsStream, TlsError> client;
    base::Result<TlsStream, TlsError> server;
  };
  // The server's socket moves into the task, which is why the lambda is mutable, while the
  // configuration is captured by reference. That reference stays valid because accepting.get()
  // waits for the task before this function returns. Both results are handed back as they are, so
  // callers can check failures on either side.
  static Outcome handshake(Loopback& loopback, std::shared_ptr<const TlsServerConfig> server,
                           const TlsConnectOptions& options) {
    auto [client_socket, server_socket] = loopback.connect();
    auto accepting = std::async(std::launch::async, [&, socket = std::move(server_socket)]() mutable {
      return TlsStream::accept(std::move(socket), *server);
    });
    auto client = TlsStream::connect(std::move(client_socket), options);
    return {std::move(client), accepting.get()};
  }

  // The default name is one that all the fixture's certificates carry, so a test that passes no
  // name gets a handshake that can succeed.
  static TlsConnectOptions trusting_options(std::string server_name = "relay.test") {
    TlsConnectOptions options;
    options.server_name = std::move(server_name);
    options.config = trusting;
    return options;
  }

  static inline std::unique_ptr<TestAuthority> authority;
  static inline std::unique_ptr<TestAuthority> stranger;
  static inline IssuedCertificate valid, from_stranger, expired, not_yet_valid;
  static inline std::shared_ptr<const TlsClientConfig> trusting;
};

TEST_F(Tls, WebSocketMessagesTravelOverAVerifiedConnection) {
  Loopback loopback;
  const auto config = server_config(valid);
  // The task returns how it ended as text: "closed" after a proper close, otherwise the message of
  // the step that failed. The comparison at the end of the test then shows the server's reason
  // directly.
  auto serving = std::async(std::launch::async, [&]() -> std::string {
    loopback.listener.set_accept_timeout(10000ms);
    auto accepted = loopback.listener.accept();
    if (!accepted) return accepted.error().text();
    accepted->stream.set_read_timeout(10000ms);
    auto secured = TlsStream::accept(std::move(accepted->stream), *config);
    if (!secured) return secured.error().text();
    // The WebSocket layer takes ownership of the TLS stream and works with it through a pointer,
    // so the same code can run over other streams.
    auto ws = WebSocketConnection::accept(std::make_unique<TlsStream>(std::move(*secured)), {});
    if (!ws) return ws.error().text();
    // Echoes text and binary messages until a read fails, which is the only way out of the loop.
    // On a close event it sends no frame of its own but only flushes; the client below still
    // expects a close in reply.
    for (;;) {
      auto event = ws->read();
      if (!event) return event.error().kind == WebSocketError::Kind::connection_closed ? "closed" : event.error().text();
      if (event->kind == WebSocketEvent::Kind::text) (void)ws->send_text(event->text());
      if (event->kind == WebSocketEvent::Kind::binary) (void)ws->send_binary(event->payload);
      if (event->kind == WebSocketEvent::Kind::close) (void)ws->flush();
    }
  });

  ConnectOptions options;
  options.tls = trusting;
  auto connected = connect_websocket("wss://" + loopback.address() + "/live", options, {});
  ASSERT_TRUE(connected) << connected.error().text();
  auto& ws = *connected;
  // The cast to a reference throws std::bad_cast if the connection does not run over TLS, so it is
  // a check in itself.
  const TlsSession session = dynamic_cast<TlsStream&>(ws.stream()).session();
  EXPECT_EQ(session.version, "TLSv1.3");
  EXPECT_EQ(session.cipher_suite, "TLS_AES_256_GCM_SHA384");
  EXPECT_EQ(session.group, "x25519");

  ASSERT_TRUE(ws.send_text("hello over tls"));
  auto echoed = ws.read();
  ASSERT_TRUE(echoed) << echoed.error().text();
  EXPECT_EQ(echoed->text(), "hello over tls");
  // Larger than a record and than the read buffer, with a pattern that shows any reordering.
  Bytes big(200000);
  // The pattern repeats every 251 bytes, which does not divide the 16384 bytes a TLS record can
  // carry. The second full record would start with 16384 % 251 = 69 instead of 0, so swapped
  // records cannot look alike.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i % 251);
  ASSERT_TRUE(ws.send_binary(big));
  echoed = ws.read();
  ASSERT_TRUE(echoed) << echoed.error().text();
  EXPECT_EQ(echoed->payload, big);
  ASSERT_TRUE(ws.close(CloseFrame{1000, "done"}));
  // The peer's close arrives as an event first; only the read after it reports connection_closed
  // as an error.
  auto reply = ws.read();
  ASSERT_TRUE(reply) << reply.error().text();
  EXPECT_EQ(reply->kind, WebSocketEvent::Kind::close);
  EXPECT_EQ(ws.read().error().kind, WebSocketError::Kind::connection_closed);
  EXPECT_EQ(serving.get(), "closed");
}

TEST_F(Tls, AUrlClientTrustsOnlyTheBuiltInRootsUnlessGivenOthers) {
  const auto public_roots = TlsClientConfig::with_public_roots();
  ASSERT_TRUE(public_roots) << public_roots.error().text();
  EXPECT_GT((*public_roots)->root_count(), 100u);

  Loopback loopback;
  const auto config = server_config(valid);
  auto serving = std::async(std::launch::async, [&] {
    auto accepted = loopback.listener.accept();
    if (accepted) (void)TlsStream::accept(std::move(accepted->stream), *config);  // refused by the client
  });
  // No configuration is passed, so the client falls back to the built-in roots, which do not
  // include the test root. The server's certificate is otherwise valid for this address, leaving
  // the issuer as the cause of the refusal.
  auto connected = connect_websocket("wss://" + loopback.address() + "/", {}, {});
  serving.get();
  ASSERT_FALSE(connected);
  // The outer kind names the layer that failed, and the nested TLS error keeps the exact cause.
  EXPECT_EQ(connected.error().kind, ConnectError::Kind::tls);
  EXPECT_EQ(connected.error().tls.kind, TlsError::Kind::unknown_issuer) << connected.error().text();
}

TEST_F(Tls, EachFailedVerificationNamesItsCause) {
  const auto public_roots = TlsClientConfig::with_public_roots().value();
  const struct {
    const char* name;
    const IssuedCertificate* certificate;
    std::string server_name;
    std::shared_ptr<const TlsClientConfig> roots;
    TlsError::Kind kind;
    const char* words;
  } cases[] = {
      {"another root", &from_stranger, "relay.test", trusting, TlsError::Kind::unknown_issuer,
       "unable to get local issuer certificate"},
      {"root outside the built-in set", &valid, "relay.test", public_roots, TlsError::Kind::unknown_issuer,
       "unable to get local issuer certificate"},
      {"wrong host", &valid, "other.test", trusting, TlsError::Kind::host_mismatch, "hostname mismatch"},
      {"wrong address", &valid, "127.0.0.2", trusting, TlsError::Kind::host_mismatch, "IP address mismatch"},
      {"a name for an address", &valid, "::1", trusting, TlsError::Kind::host_mismatch, "IP address mismatch"},
      {"expired", &expired, "relay.test", trusting, TlsError::Kind::certificate_expired, "certificate has expired"},
      {"not yet valid", &not_yet_valid, "relay.test", trusting, TlsError::Kind::certificate_not_yet_valid,
       "certificate is not yet valid"},
  };
  Loopback loopback;
  for (const auto& c : cases) {
    TlsConnectOptions options;
    options.server_name = c.server_name;
    options.config = c.roots;
    auto outcome = handshake(loopback, server_config(*c.certificate), options);
    ASSERT_FALSE(outcome.client) << c.name;
    EXPECT_EQ(outcome.client.error().kind, c.kind) << c.name << ": " << outcome.client.error().text();
    // The nested network error has the same kind in every row; only the TLS kind and the words
    // tell the causes apart.
    EXPECT_EQ(outcome.client.error().net.kind, IoErrorKind::invalid_data) << c.name;
    EXPECT_EQ(outcome.client.error().text(), std::string("TLS handshake: certificate verify failed: ") + c.words)
        << c.name;
    // The client says why it leaves, so the server fails too instead of waiting.
    EXPECT_FALSE(outcome.server) << c.name;
  }
  // The same certificate passes under its own names.
  for (const char* name : {"relay.test", "RELAY.test", "127.0.0.1"}) {
    // DNS names compare without regard to case, so RELAY.test matches relay.test. The address
    // passes through the certificate's IP entry.
    auto outcome = handshake(loopback, server_config(valid), trusting_options(name));
    EXPECT_TRUE(outcome.client) << name << ": " << outcome.client.error().text();
  }
}

constexpr TlsVersion kTls13 = TlsVersion::tls1_3;
constexpr TlsVersion kTls12 = TlsVersion::tls1_2;

// A server that offers versions up to `highest` (only that one when it is below 1.2), and only the
// suites and groups named, where named.
TlsServerOptions offer(TlsVersion highest = kTls13, std::string tls12 = "", std::string tls13 = "",
                       std::string groups = "") {
  TlsServerOptions options;
  options.max_version = highest;
  // Sets both ends of the range to 1.1, so the server speaks nothing else. For 1.2 and 1.3 the
  // default minimum stays in place.
  if (highest == TlsVersion::tls1_1) options.min_version = highest;
  options.tls12_ciphers = std::move(tls12);
  options.tls13_suites = std::move(tls13);
  options.groups = std::move(groups);
  return options;
}

TEST_F(Tls, OffersOnlyTheFixedVersionsSuitesAndGroups) {
  std::map<KeyKind, IssuedCertificate> certificates;
  // A TLS 1.2 suite names the kind of key it signs with: an ECDSA suite needs an EC certificate
  // and an RSA suite an RSA one. The 1.3 suites do not, so those rows can be combined with any of
  // the keys.
  for (const KeyKind key : {KeyKind::ec_p256, KeyKind::ec_p384, KeyKind::rsa_2048, KeyKind::ed25519}) {
    CertificateRequest request;
    request.dns_names = {"relay.test"};
    request.key = key;
    certificates[key] = authority->issue(request).value();
  }
  // The client keeps its fixed offer while each row narrows the server, so a row succeeds only if
  // the client offers what the server is left with. Settings and results use different names: a
  // server set to P-256 reports secp256r1, and ECDHE-RSA-CHACHA20-POLY1305 comes back as
  // TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256.
  const struct {
    const char* name;
    KeyKind key;
    TlsServerOptions server;
    const char* version;  // nullptr: refused
    const char* suite;
    const char* group;
  } cases[] = {
      {"1.3 defaults", KeyKind::ec_p256, offer(), "TLSv1.3", "TLS_AES_256_GCM_SHA384", "x25519"},
      {"1.3 AES-128", KeyKind::ec_p384, offer(kTls13, "", "TLS_AES_128_GCM_SHA256"), "TLSv1.3",
       "TLS_AES_128_GCM_SHA256", "x25519"},
      {"1.3 ChaCha20 over P-256", KeyKind::ed25519, offer(kTls13, "", "TLS_CHACHA20_POLY1305_SHA256", "P-256"),
       "TLSv1.3", "TLS_CHACHA20_POLY1305_SHA256", "secp256r1"},
      {"1.3 RSA over P-384", KeyKind::rsa_2048, offer(kTls13, "", "", "P-384"), "TLSv1.3", "TLS_AES_256_GCM_SHA384",
       "secp384r1"},
      {"1.2 ECDSA AES-128", KeyKind::ec_p256, offer(kTls12, "ECDHE-ECDSA-AES128-GCM-SHA256"), "TLSv1.2",
       "TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256", "x25519"},
      {"1.2 ECDSA ChaCha20", KeyKind::ec_p256, offer(kTls12, "ECDHE-ECDSA-CHACHA20-POLY1305", "", "P-384"),
       "TLSv1.2", "TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256", "secp384r1"},
      {"1.2 RSA AES-256", KeyKind::rsa_2048, offer(kTls12), "TLSv1.2", "TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384",
       "x25519"},
      {"1.2 RSA ChaCha20", KeyKind::rsa_2048, offer(kTls12, "ECDHE-RSA-CHACHA20-POLY1305"), "TLSv1.2",
       "TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256", "x25519"},
      {"1.2 CBC only", KeyKind::rsa_2048, offer(kTls12, "ECDHE-RSA-AES128-SHA256"), nullptr, nullptr, nullptr},
      {"1.2 RSA key exchange only", KeyKind::rsa_2048, offer(kTls12, "AES128-GCM-SHA256"), nullptr, nullptr, nullptr},
      {"1.3 CCM only", KeyKind::ec_p256, offer(kTls13, "", "TLS_AES_128_CCM_SHA256"), nullptr, nullptr, nullptr},
      {"P-521 only", KeyKind::ec_p256, offer(kTls13, "", "", "P-521"), nullptr, nullptr, nullptr},
      {"1.1 only", KeyKind::ec_p256, offer(TlsVersion::tls1_1, "ECDHE-ECDSA-AES128-SHA@SECLEVEL=0"), nullptr, nullptr,
       nullptr},
  };
  Loopback loopback;
  for (const auto& c : cases) {
    auto outcome = handshake(loopback, server_config(certificates.at(c.key), c.server), trusting_options());
    // With nothing in common there is no session to inspect. Both sides must fail with an error,
    // and the client's has to be a protocol failure, not a time-out or a certificate problem.
    if (c.version == nullptr) {
      ASSERT_FALSE(outcome.client) << c.name;
      EXPECT_EQ(outcome.client.error().kind, TlsError::Kind::protocol) << c.name << ": " << outcome.client.error().text();
      EXPECT_FALSE(outcome.server) << c.name;
      continue;
    }
    ASSERT_TRUE(outcome.client) << c.name << ": " << outcome.client.error().text();
    const TlsSession session = outcome.client->session();
    EXPECT_EQ(session.version, c.version) << c.name;
    EXPECT_EQ(session.cipher_suite, c.suite) << c.name;
    EXPECT_EQ(session.group, c.group) << c.name;
  }
}

TEST_F(Tls, APeerThatSpeaksNoTlsFailsTheHandshakeInTime) {
  // The kinds separate a peer that answers wrongly from one that does not answer. Bytes that are
  // no TLS record are a protocol failure, while silence and an early end are io failures whose
  // network kind tells them apart.
  const struct {
    const char* name;
    std::function<void(TcpStream&)> peer;
    TlsError::Kind kind;
    IoErrorKind io;
  } cases[] = {
      {"answers in plain HTTP",
       [](TcpStream& peer) {
         (void)peer.write_all(bytes_of("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n"));
         std::array<std::uint8_t, 1> ignored{};
         (void)peer.read(ignored);  // stays open until the client gives up
       },
       TlsError::Kind::protocol, IoErrorKind::invalid_data},
      {"says nothing",
       [](TcpStream& peer) {
         std::array<std::uint8_t, 4096> ignored{};
         // A failed read becomes 0 through value_or, so the loop ends on an error as well as on
         // the client's close.
         while (peer.read(ignored).value_or(0) > 0) {
         }
       },
       TlsError::Kind::io, IoErrorKind::timed_out},
      {"ends its side",
       [](TcpStream& peer) {
         (void)peer.shutdown_write();
         // Keeps reading after closing its own sending side. Closing the whole socket with the
         // client's first message unread could send a reset, and the client would then see another
         // kind of failure.
         std::array<std::uint8_t, 4096> ignored{};
         while (peer.read(ignored).value_or(0) > 0) {
         }
       },
       TlsError::Kind::io, IoErrorKind::unexpected_end},
  };
  Loopback loopback;
  for (const auto& c : cases) {
    auto [client_socket, server_socket] = loopback.connect();
    // The thread joins at the end of each pass, so its reads must have ended by then. Either the
    // client's departure or the 10 s read time-out set by connect() ends them.
    std::jthread peer([&, socket = std::move(server_socket)]() mutable { c.peer(socket); });
    // The deadline, not the socket's much longer time-outs, ends a silent handshake.
    client_socket.set_read_timeout(60000ms);
    TlsConnectOptions options = trusting_options();
    options.handshake_timeout = 300ms;
    const auto started = std::chrono::steady_clock::now();
    auto client = TlsStream::connect(std::move(client_socket), options);
    ASSERT_FALSE(client) << c.name;
    EXPECT_EQ(client.error().kind, c.kind) << c.name << ": " << client.error().text();
    EXPECT_EQ(client.error().net.kind, c.io) << c.name << ": " << client.error().text();
    // The bound lies far above the 300 ms handshake limit but well below the 60 s socket time-out.
    // A slow machine still passes, while a handshake that waits for the socket's limit does not.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 30s) << c.name;
  }
}

TEST_F(Tls, AStopSignalEndsAWaitingHandshake) {
  Loopback loopback;
  auto [client_socket, server_socket] = loopback.connect();
  auto stop = StopSignal::make().value();
  // The signal is set on the plain socket before it moves into the TLS stream, so the handshake
  // has to honour what its socket was given.
  client_socket.set_stop_signal(stop);
  std::jthread stopper([&] {
    std::array<std::uint8_t, 4096> hello{};
    (void)server_socket.read(hello);  // the client hello is out: the client now waits
    stop->request_stop();
  });
  TlsConnectOptions options = trusting_options();
  // With no handshake limit, the socket's own 10 s read time-out is what remains besides the stop,
  // and that would be reported as timed_out and not as stopped.
  options.handshake_timeout = std::nullopt;
  auto client = TlsStream::connect(std::move(client_socket), options);
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error().kind, TlsError::Kind::io);
  EXPECT_EQ(client.error().net.kind, IoErrorKind::stopped);
}

TEST_F(Tls, ACloseNotifyReadsAsTheEndAndABareTcpCloseAsUnexpected) {
  Loopback loopback;
  // Both passes send the same data and differ only in how the server ends its side.
  for (const bool notify : {true, false}) {
    auto outcome = handshake(loopback, server_config(valid), trusting_options());
    ASSERT_TRUE(outcome.client && outcome.server);
    ASSERT_TRUE(outcome.server->write_all(bytes_of("last words")));
    if (notify) {
      // Ends the stream at the TLS level, which sends a close_notify before the sending side is
      // finished.
      ASSERT_TRUE(outcome.server->shutdown_write());
    } else {
      // Goes around the TLS layer and ends only the TCP stream. The client cannot tell this from
      // data cut off on the way, so it must not be read as a normal end.
      ASSERT_TRUE(outcome.server->socket().shutdown_write());
    }
    std::array<std::uint8_t, 64> buffer{};
    // The data sent before the end arrives in both passes; only the following read shows the
    // difference.
    auto count = outcome.client->read(buffer);
    ASSERT_TRUE(count) << count.error().text();
    EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(buffer.data()), *count), "last words");
    auto end = outcome.client->read(buffer);
    if (notify) {
      ASSERT_TRUE(end) << end.error().text();
      EXPECT_EQ(*end, 0u);
    } else {
      ASSERT_FALSE(end);
      EXPECT_EQ(end.error().kind, IoErrorKind::unexpected_end) << end.error().text();
      EXPECT_TRUE(end.error().is_peer_gone());
    }
  }
}

TEST_F(Tls, NonBlockingWritesKeepTheirRecordsUntilTheSocketTakesThem) {
  Loopback loopback;
  auto outcome = handshake(loopback, server_config(valid), trusting_options());
  ASSERT_TRUE(outcome.client && outcome.server);
  TlsStream& client = *outcome.client;
  ASSERT_TRUE(client.socket().set_nonblocking(true));
  // Scratch space for reads that should find nothing, since the server sends no application data
  // in this test.
  std::array<std::uint8_t, 16> nothing{};
  auto empty = client.read(nothing);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().kind, IoErrorKind::would_block);

  // The server reads nothing yet: the socket fills, then the stream's own records, then writes stop.
  Bytes chunk(30000);
  std::size_t written = 0;
  for (int attempts = 0; attempts < 10000; ++attempts) {
    // The byte at position p of the whole stream is p % 253, so the chunk is rebuilt from the
    // count accepted so far. If a write takes only 20000 of the 30000 bytes, the next chunk starts
    // with 20000 % 253 = 13 and the pattern continues without a gap.
    for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<std::uint8_t>((written + i) % 253);
    auto count = client.write(chunk);
    if (!count) {
      EXPECT_EQ(count.error().kind, IoErrorKind::would_block) << count.error().text();
      break;
    }
    ASSERT_GT(*count, 0u);
    written += *count;
  }
  // Shows that the refusal came when the stream's own store of records had reached its limit, not
  // merely when the socket first filled up.
  EXPECT_GE(client.pending_record_bytes(), TlsStream::kPendingRecordLimit);
  // The server still reads nothing, so the flush cannot empty the store and has to say so instead
  // of waiting.
  auto flushed = client.flush();
  ASSERT_FALSE(flushed);
  EXPECT_EQ(flushed.error().kind, IoErrorKind::would_block);

  // The reader starts only after the last write, so written no longer changes while the task uses
  // it by reference. It stops early on an error or an end, which the size check below then
  // reveals.
  auto reading = std::async(std::launch::async, [&] {
    Bytes received;
    std::array<std::uint8_t, 65536> buffer{};
    while (received.size() < written) {
      auto count = outcome.server->read(buffer);
      if (!count || *count == 0) break;
      received.insert(received.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*count));
    }
    return received;
  });
  // Reads push the waiting records as the socket drains, without waiting for the socket themselves.
  std::string unexpected;  // a read that did not answer "would block"
  (void)test_support::eventually(
      [&] {
        // Polling ends either when the store is empty or when a read gave a wrong answer. The
        // second case also returns true, to stop at once and leave the verdict to the assertions
        // that follow.
        if (client.pending_record_bytes() == 0) return true;
        auto read = client.read(nothing);
        if (read) unexpected = "a read with nothing to read answered";
        else if (read.error().kind != IoErrorKind::would_block) unexpected = read.error().text();
        return !unexpected.empty();
      },
      20s);
  ASSERT_EQ(unexpected, "");
  EXPECT_EQ(client.pending_record_bytes(), 0u);
  ASSERT_TRUE(client.flush());
  const Bytes received = reading.get();
  // Equal sizes show that accepted bytes all arrived and that the refused chunk left no part of
  // itself in the stream.
  ASSERT_EQ(received.size(), written);
  for (std::size_t i = 0; i < received.size(); ++i) {
    ASSERT_EQ(received[i], static_cast<std::uint8_t>(i % 253)) << "at " << i;
  }
}

TEST(TlsConfiguration, RefusesWhatItCannotUse) {
  const auto authority = TestAuthority::make("root").value();
  CertificateRequest request;
  request.dns_names = {"relay.test"};
  const auto one = authority.issue(request).value();
  // The same request is issued twice to get a second key, so that one certificate can be paired
  // with the other's key below.
  const auto other = authority.issue(request).value();
  // Covers no text at all, text that is not PEM, and well-formed PEM that holds a private key
  // where a certificate is needed.
  for (const std::string_view pem : {std::string_view(), std::string_view("not a certificate"),
                                     std::string_view(one.private_key_pem)}) {
    auto config = TlsClientConfig::with_roots_pem(pem);
    ASSERT_FALSE(config) << pem;
    EXPECT_EQ(config.error().kind, TlsError::Kind::configuration);
  }
  // Two PEM blocks joined together count as two roots, even though the second is an issued
  // certificate and not an authority's own.
  EXPECT_EQ(TlsClientConfig::with_roots_pem(authority.root_pem() + one.certificate_pem).value()->root_count(), 2u);
  // A certificate with a key that is not its own, then a missing certificate and a missing key.
  const std::pair<std::string_view, std::string_view> servers[] = {
      {one.certificate_pem, other.private_key_pem}, {"", one.private_key_pem}, {one.certificate_pem, ""}};
  for (const auto& [certificate, key] : servers) {
    auto config = TlsServerConfig::make(certificate, key);
    ASSERT_FALSE(config);
    EXPECT_EQ(config.error().kind, TlsError::Kind::configuration);
  }
}

TEST(TlsServerName, AcceptsDnsNamesAndAddressLiteralsOnly) {
  // A DNS label may have at most 63 characters. This one is just allowed, and the refused list
  // adds one more "a" to reach 64.
  const std::string longest_label(63, 'a');
  for (const std::string& name : std::vector<std::string>{"relay.test", "relay.test.", "a", "xn--bcher-kva.example", "under_score.example",
                                 "127.0.0.1", "::1", "2001:db8::1", longest_label + ".example"}) {
    EXPECT_TRUE(is_tls_server_name(name)) << name;
  }
  // Address literals go without brackets or port here, unlike in a URL. The last entry is built
  // with an explicit length of 3, because otherwise the string would end at the NUL and become the
  // valid name "a".
  for (const std::string& name : std::vector<std::string>{"", ".", "relay..test", "-relay.test", "relay-.test", "relay test", "relay.test:443",
                                 "[::1]", "r\xc3\xa9lay.test", longest_label + "a.example", std::string("a\0b", 3)}) {
    EXPECT_FALSE(is_tls_server_name(name)) << name;
  }
  // Too long in two ways: 254 characters exceed the 253 a name may have, and they form a single
  // label.
  EXPECT_FALSE(is_tls_server_name(std::string(254, 'a')));
  Loopback loopback;
  // The server end is left idle and never answers, so the refusal has to come from the name alone
  // and not from anything the peer sends.
  auto [client_socket, server_socket] = loopback.connect();
  TlsConnectOptions options;
  options.server_name = "relay test";
  auto client = TlsStream::connect(std::move(client_socket), options);
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error().kind, TlsError::Kind::server_name);
}

}  // namespace
}  // namespace brindlex::net
