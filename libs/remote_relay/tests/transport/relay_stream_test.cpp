// The relay's byte streams and text messages: the endpoint rules refused before any connection,
// the text bounds both ways, and, against an in-process TLS relay on loopback, the clean and bare
// ends of a TLS stream and a relay that stops reading.
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "brindlex/net/tcp.hpp"
#include "brindlex/net/tls.hpp"
#include "brindlex/net_testing/certificates.hpp"
#include "brindlex/remote_relay/relay_connection.hpp"
#include "brindlex/remote_relay/relay_test_trust.hpp"
#include "brindlex/remote_relay/relay_transport.hpp"

namespace brindlex::remote_relay {
namespace {

using namespace std::chrono_literals;

// Written in lowercase canonical form; the same id in capitals appears among the refused endpoints
// below.
const std::string kSession = "6ba7b810-9dad-41d1-80b4-00c04fd430c8";

session_access::SourceIdentity identity() {
  auto id = [](const char* text) { return *base::Uuid::parse(text, base::UuidForms::canonical); };
  return {id("1b4e28ba-2fa1-41d2-883f-0016d3cca427"), id("a8098c1a-f86e-41da-bd1a-00112444be1e"),
          id("6ba7b811-9dad-41d1-80b4-00c04fd430c8")};
}

// The write backlog is twice the largest message, 2 x 262240 = 524480, so a backlog of one full
// message still leaves room for another.
TEST(RelayEndpoint, CodecSettings) {
  const auto settings = relay_codec_settings();
  EXPECT_EQ(settings.max_message_bytes, 262240u);
  EXPECT_EQ(settings.max_frame_bytes, 262240u);
  EXPECT_EQ(settings.max_write_backlog, 524480u);
  EXPECT_EQ(settings.read_buffer_bytes, 32768u);
}

TEST(RelayEndpoint, AcceptedPaths) {
  struct Case {
    std::string endpoint;
    bool session;
  };
  // There are two levels of result: the outer one says the endpoint is acceptable, the inner one
  // whether its path names a session. The /brindlex prefix is optional in both shapes.
  for (const auto& c : std::vector<Case>{{"ws://127.0.0.1:9/publisher", false},
                                         {"wss://relay.example:9/brindlex/publisher", false},
                                         {"wss://relay.example/sessions/" + kSession + "/publisher", true},
                                         {"ws://127.0.0.1/brindlex/sessions/" + kSession + "/publisher", true}}) {
    auto session = relay_endpoint_session(c.endpoint);
    ASSERT_TRUE(session) << c.endpoint;
    EXPECT_EQ(session->has_value(), c.session) << c.endpoint;
  }
}

// Each is refused as "relay request rejected" before a connection is tried: port 1 has no
// listener, so an attempt would fail as "connection refused" instead.
TEST(RelayEndpoint, RefusedBeforeConnecting) {
  for (const std::string& endpoint : {
           std::string("ws://localhost:1/publisher"),
           std::string("ws://10.0.0.1:1/publisher"),
           std::string("ws://127.0.0.1:1/publisher/"),
           std::string("ws://127.0.0.1:1/publisher?"),
           std::string("ws://127.0.0.1:1/publisher?a=1"),
           std::string("ws://user@127.0.0.1:1/publisher"),
           std::string("WS://127.0.0.1:1/publisher"),
           std::string("http://127.0.0.1:1/publisher"),
           std::string("ws://127.0.0.1:1/Publisher"),
           std::string("ws://127.0.0.1:1/brindlexx/publisher"),
           std::string("ws://127.0.0.1:1/brindlex/brindlex/publisher"),
           std::string("ws://127.0.0.1:1"),
           std::string("ws://:1/publisher"),
           std::string("ws://127.0.0.1:1/sessions/6BA7B810-9DAD-41D1-80B4-00C04FD430C8/publisher"),
           std::string("ws://127.0.0.1:1/sessions/00000000-0000-0000-0000-000000000000/publisher"),
           std::string("ws://127.0.0.1:1/sessions/" + kSession + "/guest"),
           std::string("ws://127.0.0.1:1/sessions/" + kSession + "/publisher/"),
       }) {
    auto connected = connect_relay(endpoint, "secret", identity());
    ASSERT_FALSE(connected) << endpoint;
    // The kind is what tells the two failures apart: rejected means the rules stopped it, while io
    // would mean that a connection was attempted.
    EXPECT_EQ(connected.error().kind, RelayLinkError::Kind::rejected) << endpoint << ": " << connected.error().text();
  }
  // The same endpoint with an acceptable path does try, and meets the missing listener.
  auto tried = connect_relay("ws://127.0.0.1:1/publisher", "secret", identity());
  ASSERT_FALSE(tried);
  EXPECT_EQ(tried.error().kind, RelayLinkError::Kind::io);
  EXPECT_EQ(tried.error().io.kind, net::IoErrorKind::connection_refused);
}

net::WebSocketEvent text_event(std::string text) {
  net::WebSocketEvent event;
  event.kind = net::WebSocketEvent::Kind::text;
  event.payload = net::PayloadBytes(std::vector<std::uint8_t>(text.begin(), text.end()));
  return event;
}

// {"type":"ping","pad":"x..."} of exactly `size` bytes: a ping skips the members it does not know.
std::string ping_of(std::size_t size) {
  // The head is 22 bytes and the closing quote and brace are 2, so a size of 30 gets 6 padding
  // bytes. Sizes below 24 must not be passed, as the unsigned subtraction would wrap.
  const std::string head = R"({"type":"ping","pad":")";
  return head + std::string(size - head.size() - 2, 'x') + "\"}";
}

// Checks the message limit in both directions at its exact edge: the largest size passes and one
// byte more is refused, for received texts, the token and ordinary replies.
TEST(RelayText, BoundsBothWays) {
  auto at_bound = decode_relay_text(text_event(ping_of(kMaxRelayMessageBytes)));
  ASSERT_TRUE(at_bound);
  EXPECT_TRUE(std::holds_alternative<to_publisher::Ping>(*at_bound));
  EXPECT_EQ(decode_relay_text(text_event(ping_of(kMaxRelayMessageBytes + 1))).error().kind, RelayLinkError::Kind::rejected);
  for (const auto kind : {net::WebSocketEvent::Kind::binary, net::WebSocketEvent::Kind::ping,
                          net::WebSocketEvent::Kind::pong, net::WebSocketEvent::Kind::close}) {
    auto event = text_event(R"({"type":"ping"})");
    // The payload stays a valid ping, so a refusal can only come from the event's kind.
    event.kind = kind;
    EXPECT_FALSE(decode_relay_text(event)) << static_cast<int>(kind);
  }
  EXPECT_FALSE(decode_relay_text(text_event(R"({"type":"Ping"})")));

  // The empty token object is 12 bytes, and the letter s needs no escaping, so each character of
  // the token adds exactly one byte.
  const std::size_t token_overhead = std::string(R"({"token":""})").size();
  auto token = encode_relay_token(std::string(kMaxRelayMessageBytes - token_overhead, 's'));
  ASSERT_TRUE(token);
  EXPECT_EQ(token->payload.size(), kMaxRelayMessageBytes);
  EXPECT_EQ(token->payload.substr(0, 10), R"({"token":")");
  EXPECT_FALSE(encode_relay_token(std::string(kMaxRelayMessageBytes - token_overhead + 1, 's')));

  auto reply = [](std::size_t reason) {
    return FromPublisher{from_publisher::Reply{base::Uuid{}, base::Uuid{},
                                               guest_reply::InputUnavailable{std::string(reason, 'r')}}};
  };
  // Measured by encoding a reply with an empty reason, so the sum stays right if the surrounding
  // JSON changes its length.
  const std::size_t reply_overhead = encode_relay_text(reply(0))->payload.size();
  auto largest = encode_relay_text(reply(kMaxRelayMessageBytes - reply_overhead));
  ASSERT_TRUE(largest);
  EXPECT_EQ(largest->payload.size(), kMaxRelayMessageBytes);
  EXPECT_FALSE(encode_relay_text(reply(kMaxRelayMessageBytes - reply_overhead + 1)));
}

// A TLS relay on loopback that serves one connection with `serve`.
class LoopbackTlsRelay {
 public:
  // Makes a fresh authority and certificate for each relay and registers the root as trusted
  // before returning, so a client that connects afterwards accepts it. Failures in making them
  // throw from value().
  template <class Serve>
  explicit LoopbackTlsRelay(Serve serve) {
    auto authority = net_testing::TestAuthority::make("relay stream test root").value();
    net_testing::CertificateRequest request;
    request.ip_addresses = {"127.0.0.1"};
    const auto issued = authority.issue(request).value();
    EXPECT_TRUE(relay_test_trust_use(authority.root_pem()));
    config_ = net::TlsServerConfig::make(issued.certificate_pem, issued.private_key_pem).value();
    // Port 0 lets the system choose a free port. Listening begins before the thread starts, so a
    // client may connect as soon as the constructor returns, even if accept() has not been reached
    // yet.
    listener_.emplace(net::TcpListener::bind(net::SocketAddress::loopback_v4(0)).value());
    port_ = listener_->local_address().value().port();
    // The thread uses this object's listener and configuration through the captured this, which is
    // why the destructor has to wait for it. The lambda holds a copy of serve, so serve must be
    // copyable.
    served_ = std::async(std::launch::async, [this, serve] {
      auto accepted = listener_->accept();
      if (!accepted) return;
      // These limits keep a silent client from holding the thread, and with it the destructor, for
      // longer than a read or write time-out.
      accepted->stream.set_read_timeout(10s);
      accepted->stream.set_write_timeout(10s);
      auto tls = net::TlsStream::accept(std::move(accepted->stream), *config_);
      if (tls) serve(std::move(*tls));
    });
  }
  ~LoopbackTlsRelay() {
    if (served_.valid()) served_.wait();
  }
  [[nodiscard]] std::string url() const { return "wss://127.0.0.1:" + std::to_string(port_) + "/publisher"; }

 private:
  std::shared_ptr<const net::TlsServerConfig> config_;
  std::optional<net::TcpListener> listener_;
  std::uint16_t port_ = 0;
  std::future<void> served_;
};

// Runs the same exchange twice, changing only how the server ends its side. With close_notify the
// client reads 0 bytes as a normal end; with the TCP end alone it must report unexpected_end,
// because the data could have been cut short.
TEST(RelayStream, TlsEndsCleanlyOrUnexpectedly) {
  for (const bool clean : {true, false}) {
    LoopbackTlsRelay relay([clean](net::TlsStream stream) {
      if (clean) {
        (void)stream.shutdown_write();  // close_notify, then the TCP end
      } else {
        (void)stream.socket().shutdown_write();  // the TCP end alone
      }
      // Holds the connection open, so the client sees only the ending chosen above and not the
      // effects of the server's socket being destroyed.
      std::uint8_t byte = 0;
      (void)stream.read({&byte, 1});  // until the client goes
    });
    auto stream = connect_relay_stream(relay.url());
    ASSERT_TRUE(stream) << stream.error().text();
    std::uint8_t byte = 0;
    auto read = (*stream)->read({&byte, 1});
    if (clean) {
      ASSERT_TRUE(read) << read.error().text();
      EXPECT_EQ(*read, 0u);
    } else {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error().kind, net::IoErrorKind::unexpected_end) << read.error().text();
    }
    // Closing the client's stream releases the server's read, so the relay's destructor has a
    // finished thread to wait for.
    stream->reset();
  }
}

// Sends to a relay that never reads until the client's own backlog refuses a message, then checks
// that the refusal came at the limit and not before it.
TEST(RelayStream, RelayThatStopsReadingFillsTheBacklog) {
  std::promise<void> finished;
  // Shared because the serving lambda is copied into the relay's thread, and a plain future cannot
  // be copied.
  auto client_done = finished.get_future().share();
  LoopbackTlsRelay relay([client_done](net::TlsStream stream) {
    auto server = net::WebSocketConnection::accept(std::make_unique<net::TlsStream>(std::move(stream)),
                                                   relay_codec_settings());
    // The connection object stays alive during the wait, so the client meets a full socket and not
    // a closed one.
    client_done.wait();  // reads nothing more
  });
  auto stream = connect_relay_stream(relay.url());
  ASSERT_TRUE(stream) << stream.error().text();
  net::ClientHandshakeOptions options;
  options.host = "127.0.0.1";
  options.target = "/publisher";
  auto socket = net::WebSocketConnection::connect(std::move(*stream), options, relay_codec_settings());
  ASSERT_TRUE(socket);
  // Without this, a send into full socket buffers would block for good; non-blocking, the unsent
  // bytes stay in the codec's backlog, which is what the test measures.
  ASSERT_TRUE(socket->socket().set_nonblocking(true));
  constexpr std::size_t kMessage = 100000;
  // A payload over 65535 bytes needs the long header: 2 bytes plus an 8-byte length, then the
  // 4-byte mask, which makes 100014 in all.
  constexpr std::size_t kFramed = kMessage + 14;  // 10-byte header and the client's mask
  const RelayMessage message{MessageKind::binary, std::string(kMessage, 'm')};
  std::size_t sent = 0;
  std::optional<RelayLinkError> refused;
  std::size_t backlog_before = 0;
  // The cap ends the loop after about 1 GB if no send is ever refused, and the check below then
  // reports it.
  while (sent < 10000) {
    // Taken before each send, so after the loop it holds the backlog that the refused message met.
    backlog_before = socket->codec().pending_output().size();
    refused = relay_socket_send(*socket, message);
    if (refused) break;
    ++sent;
  }
  // Done before the checks, because a failed ASSERT_TRUE returns at once and the relay's
  // destructor would then wait for a thread still held at client_done.
  finished.set_value();
  ASSERT_TRUE(refused) << "the backlog never filled";
  EXPECT_EQ(refused->kind, RelayLinkError::Kind::rejected);
  // With the 524480-byte backlog of the codec settings, five framed messages waiting make 500070
  // bytes and a sixth would make 600084, so refusing it is right.
  EXPECT_GT(backlog_before + kFramed, kRelayMaxWriteBacklog) << "refused while the message still fitted";
  EXPECT_GE(backlog_before + kFramed, kRelayMaxWriteBacklog - kFramed) << "the backlog was far from full";
  // Five messages fit in the backlog alone, so more than five shows that the socket took some of
  // the data before it filled up.
  EXPECT_GT(sent, 5u);
}

}  // namespace
}  // namespace brindlex::remote_relay
