/*
 * Exercises WebSocket handshakes, framed connections and URL parsing with GoogleTest, mostly over
 * real loopback TCP sockets. Handshake tests feed hand-built request and response heads straight
 * to the checking functions. Connection tests take a listener on a free port and either let both
 * roles shake hands, with the client on a second thread, or speak raw TCP from one side to control
 * the exact bytes. Stream doubles wrap an accepted socket and change only how much a read or write
 * moves, so short writes, stalls and buffer sizes become repeatable. Time-outs on the sockets turn
 * most hangs into failures.
 */
#include "brindlex/net/websocket.hpp"

#include <functional>
#include <future>
#include <thread>

#include <gtest/gtest.h>

namespace brindlex::net {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

// Returns a view and copies nothing, so the text must outlive every use of the span. Callers here
// pass a string literal or a named string that lives past the write.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Headers are added one by one in list order, and a name may appear twice, which the subprotocol
// check relies on. A minor of 0 turns the request into HTTP/1.0.
HttpRequestHead upgrade_request(std::initializer_list<std::pair<const char*, const char*>> headers,
                                const char* method = "GET", int minor = 1) {
  HttpRequestHead request;
  request.method = method;
  request.target = "/";
  request.minor_version = minor;
  for (const auto& [name, value] : headers) request.headers.add(name, value);
  return request;
}

TEST(WebSocketHandshake, ComputesTheAcceptKeyOfTheStandardsExample) {
  EXPECT_EQ(websocket_accept_key("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  // The standard's key is 16 random bytes in base64: 16 bytes fill 6 groups of 3, the last one
  // padded, and 6 * 4 gives 24 characters. Two keys in a row must differ, since each handshake
  // needs a fresh one.
  EXPECT_EQ(make_websocket_key().size(), 24u);
  EXPECT_NE(make_websocket_key(), make_websocket_key());
}

TEST(WebSocketHandshake, ChecksUpgradeRequests) {
  const auto good = upgrade_request({{"Host", "h"},
                                     {"Connection", "keep-alive, Upgrade"},
                                     {"Upgrade", "WebSocket"},
                                     {"Sec-WebSocket-Version", "13"},
                                     {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="},
                                     {"Sec-WebSocket-Protocol", "chat, brindlex.live-topology.v1"},
                                     {"Sec-WebSocket-Protocol", " other "}});
  // The prepared answer names no subprotocol although the request offers three. Choosing one is
  // left to the caller, as the hook in ConnectedPair::make does by adding the header itself.
  const auto prepared = prepare_upgrade_response(good);
  ASSERT_TRUE(prepared) << prepared.error().text();
  EXPECT_EQ(serialize(*prepared),
            "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
            "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n");
  // Offers from repeated header lines are joined in order, split at commas and trimmed: "chat,
  // brindlex.live-topology.v1" and " other " give three entries without spaces.
  EXPECT_EQ(requested_subprotocols(good), (std::vector<std::string>{"chat", "brindlex.live-topology.v1", "other"}));

  const std::pair<const char*, HttpRequestHead> refused[] = {
      {"method", upgrade_request({{"Connection", "Upgrade"}, {"Upgrade", "websocket"}, {"Sec-WebSocket-Version", "13"},
                                  {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}}, "HEAD")},
      {"HTTP/1.0", upgrade_request({{"Connection", "Upgrade"}, {"Upgrade", "websocket"}, {"Sec-WebSocket-Version", "13"},
                                    {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}}, "GET", 0)},
      {"no Connection", upgrade_request({{"Upgrade", "websocket"}, {"Sec-WebSocket-Version", "13"},
                                         {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}})},
      {"no Upgrade", upgrade_request({{"Connection", "Upgrade"}, {"Sec-WebSocket-Version", "13"},
                                      {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}})},
      {"version 8", upgrade_request({{"Connection", "Upgrade"}, {"Upgrade", "websocket"}, {"Sec-WebSocket-Version", "8"},
                                     {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}})},
      {"no key", upgrade_request({{"Connection", "Upgrade"}, {"Upgrade", "websocket"}, {"Sec-WebSocket-Version", "13"}})},
      {"short key", upgrade_request({{"Connection", "Upgrade"}, {"Upgrade", "websocket"}, {"Sec-WebSocket-Version", "13"},
                                     {"Sec-WebSocket-Key", "c2hvcnQ="}})},
  };
  // Every case must fail with the same kind, bad_request. The ASSERT stops the test first, because
  // error() may only be read from a result that holds a failure.
  for (const auto& [name, request] : refused) {
    const auto result = prepare_upgrade_response(request);
    ASSERT_FALSE(result) << name;
    EXPECT_EQ(result.error().kind, HandshakeError::Kind::bad_request) << name;
  }
}

TEST(WebSocketHandshake, ClientChecksTheAnswer) {
  const std::string key = "dGhlIHNhbXBsZSBub25jZQ==";
  const auto answer = [&](int status, std::initializer_list<std::pair<const char*, const char*>> headers) {
    HttpResponseHead response;
    response.status = status;
    for (const auto& [name, value] : headers) response.headers.add(name, value);
    return response;
  };
  const char* accept = "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=";
  const std::vector<std::string> offered = {"a", "b"};
  // An answer without a subprotocol is a success whose value is an empty optional, not a failure.
  // The next check gets "b" back because it is among the offered names.
  EXPECT_EQ(check_upgrade_response(answer(101, {{"Upgrade", "websocket"}, {"Connection", "Upgrade"},
                                                {"Sec-WebSocket-Accept", accept}}), key, {}).value(), std::nullopt);
  EXPECT_EQ(check_upgrade_response(answer(101, {{"Upgrade", "websocket"}, {"Connection", "Upgrade"},
                                                {"Sec-WebSocket-Accept", accept}, {"Sec-WebSocket-Protocol", "b"}}),
                                   key, offered).value(), "b");
  // The client must refuse what it did not ask for as well as what is missing: "c" is not in the
  // offered list {"a", "b"}, and no extension was requested. The accept value "x" does not match
  // the one derived from the key.
  const std::pair<const char*, HttpResponseHead> refused[] = {
      {"status", answer(403, {})},
      {"accept", answer(101, {{"Upgrade", "websocket"}, {"Connection", "Upgrade"}, {"Sec-WebSocket-Accept", "x"}})},
      {"upgrade", answer(101, {{"Connection", "Upgrade"}, {"Sec-WebSocket-Accept", accept}})},
      {"subprotocol not offered", answer(101, {{"Upgrade", "websocket"}, {"Connection", "Upgrade"},
                                               {"Sec-WebSocket-Accept", accept}, {"Sec-WebSocket-Protocol", "c"}})},
      {"extension", answer(101, {{"Upgrade", "websocket"}, {"Connection", "Upgrade"}, {"Sec-WebSocket-Accept", accept},
                                 {"Sec-WebSocket-Extensions", "permessage-deflate"}})},
  };
  for (const auto& [name, response] : refused) EXPECT_FALSE(check_upgrade_response(response, key, offered)) << name;
  // A client that offered nothing must refuse an answer that names a subprotocol.
  EXPECT_FALSE(check_upgrade_response(answer(101, {{"Upgrade", "websocket"}, {"Connection", "Upgrade"},
                                                   {"Sec-WebSocket-Accept", accept}, {"Sec-WebSocket-Protocol", "a"}}),
                                      key, {}));
  EXPECT_EQ(check_upgrade_response(answer(503, {}), key, {}).error().text(),
            "WebSocket handshake refused with HTTP status 503");
}

// A connected loopback pair: the server's stream and the client's.
struct Loopback {
  TcpListener listener = TcpListener::bind(SocketAddress::loopback_v4(0)).value();
  // Must stay declared after the listener, because members are initialised in declaration order
  // and this one reads the bound address. Binding to port 0 lets the system pick a free port, so
  // only the listener knows the port that clients have to use.
  std::string address = listener.local_address().value().to_string();

  // Blocks until a client has connected. The two-second limits make a test whose peer never
  // answers fail instead of hanging; tests that need a shorter limit or none set it afterwards.
  std::unique_ptr<TcpStream> accept() {
    auto stream = std::make_unique<TcpStream>(std::move(listener.accept().value().stream));
    stream->set_read_timeout(2000ms);
    stream->set_write_timeout(2000ms);
    return stream;
  }
};

// Server and client connections over loopback, made by our own handshake in both roles.
struct ConnectedPair {
  WebSocketConnection server;
  WebSocketConnection client;

  // Runs the client on its own thread because each role waits for the other: connect_websocket
  // needs the answer that accept writes, and accept needs the client's request. On one thread
  // neither could finish. The client lambda holds references to the arguments, which stay valid
  // because its future is collected before this function returns.
  static ConnectedPair make(Loopback& loopback, CodecSettings server_settings = {}, CodecSettings client_settings = {}) {
    auto client = std::async(std::launch::async, [&] {
      ConnectOptions options;
      options.subprotocols = {"brindlex.live-topology.v1"};
      options.extra_headers.add("Origin", "http://127.0.0.1:5173");
      return connect_websocket("ws://" + loopback.address + "/live", options, client_settings);
    });
    std::string origin;
    // The hook receives the prepared 101 answer and may extend it before it is sent. Here it adds
    // the subprotocol the client offered and keeps the Origin header for the check below.
    // Dereferencing the header lookup relies on the client thread having set Origin in its extra
    // headers.
    auto server = WebSocketConnection::accept(loopback.accept(), server_settings,
                                              [&](const HttpRequestHead& request, HttpResponseHead prepared) {
                                                origin = *request.headers.find("Origin");
                                                prepared.headers.add("Sec-WebSocket-Protocol",
                                                                     "brindlex.live-topology.v1");
                                                return UpgradeAnswer::accept(std::move(prepared));
                                              });
    auto connected = client.get();
    EXPECT_EQ(origin, "http://127.0.0.1:5173");
    return ConnectedPair{std::move(server.value()), std::move(connected.value())};
  }
};

TEST(WebSocketConnection, ExchangesMessagesAndClosesCleanly) {
  Loopback loopback;
  auto pair = ConnectedPair::make(loopback);
  EXPECT_EQ(pair.server.handshake_request()->path(), "/live");
  EXPECT_EQ(*pair.client.handshake_response()->headers.find("Sec-WebSocket-Protocol"), "brindlex.live-topology.v1");

  ASSERT_TRUE(pair.client.send_text("hello"));
  // The ping goes between two fragments of one message, which the protocol allows for control
  // frames. The server therefore reports the ping first and the binary message only once its final
  // fragment is in, joined to 3 + 4 = 7 bytes.
  ASSERT_TRUE(pair.client.send_fragment(MessageKind::binary, Bytes(3, 1), false));
  ASSERT_TRUE(pair.client.send_ping(bytes_of("p1")));
  ASSERT_TRUE(pair.client.send_fragment(MessageKind::binary, Bytes(4, 2), true));
  auto text = pair.server.read().value();
  EXPECT_EQ(text.text(), "hello");
  EXPECT_EQ(pair.server.read().value().kind, WebSocketEvent::Kind::ping);
  auto binary = pair.server.read().value();
  EXPECT_EQ(binary.payload, (Bytes{1, 1, 1, 2, 2, 2, 2}));
  // Both ends run on this thread, so anything the client is about to wait for must have left the
  // server before the client reads.
  ASSERT_TRUE(pair.server.flush());  // sends the pong
  auto pong = pair.client.read().value();
  EXPECT_EQ(pong.kind, WebSocketEvent::Kind::pong);
  EXPECT_EQ(pong.text(), "p1");

  // 100000 is more than the 65535 that a 16-bit frame length can hold, so this covers the 64-bit
  // form. No one reads while the send runs; the bytes wait in the socket buffers until the
  // client's read below.
  ASSERT_TRUE(pair.server.send_binary(Bytes(100000, 7)));
  EXPECT_EQ(pair.client.read().value().payload.size(), 100000u);

  // The client closes; the server reports the close, answers it and reports the end.
  ASSERT_TRUE(pair.client.close(CloseFrame{close_code::normal, "done"}));
  auto close = pair.server.read().value();
  EXPECT_EQ(close.kind, WebSocketEvent::Kind::close);
  EXPECT_EQ(describe_close(close.close), "1000 done");
  // The end is reported in two steps: the first read after the close event gives
  // connection_closed, and further reads give already_closed. The client's reply below arrives as
  // "1000" alone, so the server answers with the code but does not echo the reason "done".
  EXPECT_EQ(pair.server.read().error().kind, WebSocketError::Kind::connection_closed);
  EXPECT_EQ(pair.server.read().error().kind, WebSocketError::Kind::already_closed);
  auto reply = pair.client.read().value();
  EXPECT_EQ(describe_close(reply.close), "1000");
  { auto ended = std::move(pair.server); }  // the server ends the TCP connection
  EXPECT_EQ(pair.client.read().error().kind, WebSocketError::Kind::connection_closed);
}

TEST(WebSocketConnection, ReadTimeOutsResumeInTheMiddleOfAFrame) {
  Loopback loopback;
  // Uses a plain stream with the stand-alone client handshake instead of a WebSocketConnection, so
  // the test can later write a frame in pieces of its own choosing. It needs a second thread
  // because the server side of the handshake runs on this one.
  auto raw = std::async(std::launch::async, [&] {
    auto stream = TcpStream::connect(SocketAddress::parse(loopback.address).value(), 1000ms).value();
    stream.set_read_timeout(2000ms);
    ClientHandshakeOptions options;
    options.host = loopback.address;
    auto handshake = client_handshake(stream, options);
    EXPECT_TRUE(handshake) << handshake.error().text();
    return stream;
  });
  auto server = WebSocketConnection::accept(loopback.accept(), {}).value();
  auto client = raw.get();
  // Shortened only after the handshake, which still had the two-second limit.
  server.socket().set_read_timeout(30ms);
  // A masked "Hello" in three pieces with silences longer than the read time-out between them.
  const Bytes frame = {0x81, 0x85, 0x37, 0xfa, 0x21, 0x3d, 0x7f, 0x9f, 0x4d, 0x51, 0x58};
  // The cuts fall at awkward places. Byte 0 alone is half of the two-byte header; bytes 1 to 6
  // bring the length, the whole four-byte mask and the first payload byte; bytes 7 to 10 finish
  // the payload. Each time-out must keep what has arrived, since nothing is sent again, and the
  // connection must stay usable for the next read.
  for (const auto& [from, to] : {std::pair{0, 1}, std::pair{1, 7}, std::pair{7, 11}}) {
    ASSERT_TRUE(client.write_all({frame.data() + from, static_cast<std::size_t>(to - from)}));
    if (to < 11) {
      const auto timed_out = server.read();
      ASSERT_FALSE(timed_out);
      EXPECT_TRUE(timed_out.error().is_timeout()) << timed_out.error().text();
    }
  }
  EXPECT_EQ(server.read().value().text(), "Hello");
  // The peer vanishes without a close frame.
  { auto gone = std::move(client); }
  // A TCP end without a close frame has its own kind, so callers can tell a lost peer from an
  // orderly connection_closed.
  EXPECT_EQ(server.read().error().kind, WebSocketError::Kind::reset_without_close_handshake);
}

TEST(WebSocketConnection, StopRequestEndsABlockedRead) {
  Loopback loopback;
  auto pair = ConnectedPair::make(loopback);
  auto stop = StopSignal::make().value();
  pair.server.socket().set_read_timeout(std::nullopt);  // only the stop can end this read
  pair.server.socket().set_stop_signal(stop);
  auto reading = std::async(std::launch::async, [&] { return pair.server.read(); });
  // Gives the other thread time to enter the read. The zero wait below then proves that it is
  // still blocked, so the stop has to interrupt a waiting read rather than be noticed before one
  // starts.
  std::this_thread::sleep_for(50ms);
  ASSERT_EQ(reading.wait_for(0ms), std::future_status::timeout) << "the read must block until stopped";
  stop->request_stop();
  ASSERT_EQ(reading.wait_for(1s), std::future_status::ready);
  const auto result = reading.get();
  ASSERT_FALSE(result);
  // The stop arrives as an io error whose inner kind is stopped, which lets a caller tell a
  // requested stop from a time-out or a broken connection.
  EXPECT_EQ(result.error().kind, WebSocketError::Kind::io);
  EXPECT_EQ(result.error().io.kind, IoErrorKind::stopped);
}

TEST(WebSocketConnection, RefusesOversizeMessagesAndBoundsTheBacklog) {
  Loopback loopback;
  CodecSettings server_settings;
  server_settings.max_frame_bytes = 8192;
  server_settings.max_message_bytes = 8192;
  server_settings.max_write_backlog = 16384;
  auto pair = ConnectedPair::make(loopback, server_settings);
  // One byte over the 8192 limit. Only the server got the small limits; the client keeps the
  // defaults and so lets the message out.
  ASSERT_TRUE(pair.client.send_binary(Bytes(8193, 1)));
  const auto refused = pair.server.read();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, WebSocketError::Kind::frame_too_large);
  // A refused frame ends reading but not writing: the server can still send a close frame, and the
  // error itself supplies the matching code, 1009, which the client then sees.
  ASSERT_TRUE(pair.server.close(CloseFrame{refused.error().close_code(), "message_too_large"}));
  auto close = pair.client.read().value();
  EXPECT_EQ(describe_close(close.close), "1009 message_too_large");

  // A client that does not read: non-blocking sends queue until the backlog is full.
  Loopback other;
  auto idle = ConnectedPair::make(other, server_settings);
  ASSERT_TRUE(idle.server.socket().set_nonblocking(true));
  std::optional<WebSocketError> last;
  // Time-outs are expected and skipped: once the socket buffers are full, a send reports one while
  // its bytes wait in the queue. The loop stops at the first other error, and the count of 10000
  // bounds it at about 40 MB.
  for (int i = 0; i < 10000 && !last; ++i) {
    auto sent = idle.server.send_binary(Bytes(4000, 3));
    if (!sent && !sent.error().is_timeout()) last = sent.error();
  }
  ASSERT_TRUE(last);
  EXPECT_EQ(last->kind, WebSocketError::Kind::write_backlog_full);
  // A 4000-byte server frame takes 4004 bytes with its header. Four whole ones make 16016 and fit;
  // a fifth would make 20020 and pass the 16384 limit, so a send has to be refused instead of
  // growing the queue.
  EXPECT_LE(idle.server.codec().pending_output().size(), 16384u);
}

TEST(WebSocketConnection, HookRefusesWithAnExactAnswer) {
  Loopback loopback;
  auto client = std::async(std::launch::async, [&] {
    auto stream = TcpStream::connect(SocketAddress::parse(loopback.address).value(), 1000ms).value();
    stream.set_read_timeout(2000ms);
    const std::string request =
        "GET /media HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nOrigin: http://evil\r\n"
        "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
    EXPECT_TRUE(stream.write_all(bytes_of(request)));
    std::string answer;
    std::uint8_t buffer[512];
    // Ends on a read of 0, the peer's end of stream, or on an error such as the time-out. Either
    // way the text collected so far is returned for the exact comparison below.
    while (auto count = stream.read(buffer)) {
      if (*count == 0) break;
      answer.append(reinterpret_cast<char*>(buffer), *count);
    }
    return answer;
  });
  auto accepted = WebSocketConnection::accept(loopback.accept(), {}, [](const HttpRequestHead&, HttpResponseHead) {
    HttpResponse refusal;
    refusal.head.status = 403;
    refusal.head.reason = "Forbidden";
    refusal.head.headers.add("Content-Type", "text/plain; charset=utf-8");
    // Written by hand and equal to the body's length, newline included: 25 visible characters plus
    // 1. Change it together with the body and the expected answer below.
    refusal.head.headers.add("Content-Length", "26");
    refusal.body = "brindlex:origin_forbidden\n";
    return UpgradeAnswer::refuse(std::move(refusal));
  });
  ASSERT_FALSE(accepted);
  EXPECT_EQ(accepted.error().kind, HandshakeError::Kind::refused);
  EXPECT_EQ(accepted.error().status, 403);
  EXPECT_EQ(client.get(),
            "HTTP/1.1 403 Forbidden\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 26\r\n\r\n"
            "brindlex:origin_forbidden\n");
}

// A layered stream (as TLS over a stalled socket may be) that takes `accepted` bytes and then
// answers every write with 0 bytes taken. Reads and the socket are a real loopback connection's.
class StallingStream final : public ByteStream {
 public:
  StallingStream(TcpStream socket, std::size_t accepted) : socket_(std::move(socket)), accepted_(accepted) {}

  base::Result<std::size_t, NetError> read(std::span<std::uint8_t> into) override { return socket_.read(into); }
  base::Result<std::size_t, NetError> write(std::span<const std::uint8_t> bytes) override {
    // A caller that loops on 0 would spin forever; end it with a failure the checks can see.
    if (++writes_ > 1000) return std::unexpected(NetError::of(IoErrorKind::other, "runaway write loop"));
    // Taking 0 bytes is returned as a success, which is what makes the stall hard to notice. With
    // accepted_ at 3, a write of 10 bytes takes 3 and leaves 0, and each later write takes
    // nothing.
    const std::size_t taken = std::min(accepted_, bytes.size());
    accepted_ -= taken;
    return taken;
  }
  base::Result<void, NetError> flush() override { return {}; }
  base::Result<void, NetError> shutdown_write() override { return socket_.shutdown_write(); }
  TcpStream& socket() override { return socket_; }

 private:
  TcpStream socket_;
  std::size_t accepted_;
  int writes_ = 0;
};

TEST(WebSocketConnection, AStreamThatTakesNoBytesFailsInsteadOfSpinning) {
  using Connection = WebSocketConnection;
  // A ping as a client sends it: final ping frame, mask bit with length 1, a four-byte mask, then
  // the payload byte XORed with the first mask byte. It has to be masked because the connection
  // that receives it plays the server.
  const Bytes masked_ping = {0x89, 0x81, 0x01, 0x02, 0x03, 0x04, 'p' ^ 0x01};
  // Brings the different error types down to the NetError inside them, so one table can compare
  // all cases. An unexpected success becomes an error of kind other with the text "no failure",
  // which matches no row and so fails the test. The branches are if constexpr because NetError is
  // returned as it is, while the two wrapping types are read through their io member.
  const auto as_net = [](auto result) -> NetError {
    if (result) return NetError::of(IoErrorKind::other, "no failure");
    if constexpr (std::is_same_v<std::decay_t<decltype(result.error())>, WebSocketError>) return result.error().io;
    else if constexpr (std::is_same_v<std::decay_t<decltype(result.error())>, HandshakeError>) return result.error().io;
    else return result.error();
  };
  // The accepted field is the number of bytes the stream takes before it stalls. Sends through a
  // connection must report connection_reset, while the bare write_all and the client handshake
  // must report write_zero.
  const struct {
    const char* name;
    std::size_t accepted;
    std::function<NetError(std::unique_ptr<StallingStream>)> act;
    IoErrorKind kind;
    const char* text;
  } cases[] = {
      {"send", 0,
       [&](auto stream) { return as_net(Connection(std::move(stream), Role::server, {}).send_binary(Bytes(100, 1))); },
       IoErrorKind::connection_reset, "Connection reset while sending"},
      {"send stalled inside its frame", 5,
       [&](auto stream) { return as_net(Connection(std::move(stream), Role::server, {}).send_binary(Bytes(100, 1))); },
       IoErrorKind::connection_reset, "Connection reset while sending"},
      {"automatic pong before a read", 0,
       [&](auto stream) {
         // The ping is handed over as input already received, so the first read finds it without
         // touching the socket. That read queues a pong, and the second read hits the stall when
         // it tries to send it.
         Connection connection(std::move(stream), Role::server, {}, masked_ping);
         EXPECT_EQ(connection.read().value().kind, WebSocketEvent::Kind::ping);
         return as_net(connection.read());  // flushes the pong first
       },
       IoErrorKind::connection_reset, "Connection reset while sending"},
      {"close", 1,
       [&](auto stream) { return as_net(Connection(std::move(stream), Role::client, {}).close(CloseFrame{})); },
       IoErrorKind::connection_reset, "Connection reset while sending"},
      {"write_all", 3, [&](auto stream) { return as_net(stream->write_all(Bytes(10, 1))); }, IoErrorKind::write_zero,
       "write accepted no bytes"},
      {"client upgrade request", 0,
       [&](auto stream) {
         ClientHandshakeOptions options;
         options.host = "127.0.0.1:1";
         return as_net(client_handshake(*stream, options));
       },
       IoErrorKind::write_zero, "write accepted no bytes"},
  };
  for (const auto& c : cases) {
    Loopback loopback;
    // Needs no second thread: the system completes a TCP connection while it still waits in the
    // listener's queue, so connect returns before accept is called. The peer stays open for the
    // whole round, so the failure comes from the stalled write and not from a closed socket.
    auto peer = TcpStream::connect(SocketAddress::parse(loopback.address).value(), 1000ms).value();
    auto accepted = loopback.accept();
    const NetError error = c.act(std::make_unique<StallingStream>(std::move(*accepted), c.accepted));
    EXPECT_EQ(error.kind, c.kind) << c.name << ": " << error.text();
    EXPECT_EQ(error.text(), c.text) << c.name;
  }
}

// Reads from a real loopback connection and keeps the room each read offered.
class ReadRecordingStream final : public ByteStream {
 public:
  explicit ReadRecordingStream(TcpStream socket) : socket_(std::move(socket)) {}
  base::Result<std::size_t, NetError> read(std::span<std::uint8_t> into) override {
    offered_.push_back(into.size());
    return socket_.read(into);
  }
  // Records the room of both spans together, since that is what the caller offered, but fills only
  // one of them. A shorter read than offered is allowed, and the second span is used when the
  // first is empty, because a read into no room could look like the end of the stream.
  base::Result<std::size_t, NetError> read_two(std::span<std::uint8_t> first, std::span<std::uint8_t> second) override {
    offered_.push_back(first.size() + second.size());
    return socket_.read(first.empty() ? second : first);
  }
  base::Result<std::size_t, NetError> write(std::span<const std::uint8_t> bytes) override { return socket_.write(bytes); }
  base::Result<void, NetError> flush() override { return {}; }
  base::Result<void, NetError> shutdown_write() override { return socket_.shutdown_write(); }
  TcpStream& socket() override { return socket_; }
  [[nodiscard]] const std::vector<std::size_t>& offered() const { return offered_; }

 private:
  TcpStream socket_;
  std::vector<std::size_t> offered_;
};

TEST(WebSocketConnection, ReadsOfferTheSettingsReadBufferUntilAFrameSaysMore) {
  // A small unmasked text frame ("hi"), as a server sends it.
  const Bytes small_frame = {0x81, 0x02, 'h', 'i'};
  // A value of 0 means that the field is left alone, which checks the default of 65536.
  for (const std::size_t setting : {std::size_t{0}, std::size_t{1024}, std::size_t{65536}, std::size_t{131072}}) {
    Loopback loopback;
    auto peer = TcpStream::connect(SocketAddress::parse(loopback.address).value(), 1000ms).value();
    auto accepted = loopback.accept();
    ASSERT_TRUE(peer.write(small_frame));
    auto stream = std::make_unique<ReadRecordingStream>(std::move(*accepted));
    // The reference outlives the move below because only the pointer changes hands; the stream
    // object stays where it is for as long as the connection owns it.
    const auto& offered = stream->offered();
    CodecSettings settings;
    if (setting != 0) settings.read_buffer_bytes = setting;
    WebSocketConnection connection(std::move(stream), Role::client, settings);
    const auto event = connection.read();
    ASSERT_TRUE(event) << event.error().text();
    EXPECT_EQ(event->text(), "hi");
    ASSERT_FALSE(offered.empty());
    // Only the first read is compared. At that point no frame header has been seen, so the setting
    // alone decides how much room is offered.
    EXPECT_EQ(offered.front(), setting == 0 ? std::size_t{65536} : setting) << "setting " << setting;
  }
}

// Takes a few bytes per write (gathered or not), now and then none with would_block, and keeps
// what it took. Reads and the socket are a real loopback connection's.
class TricklingStream final : public ByteStream {
 public:
  explicit TricklingStream(TcpStream socket) : socket_(std::move(socket)) {}

  base::Result<std::size_t, NetError> read(std::span<std::uint8_t> into) override { return socket_.read(into); }
  base::Result<std::size_t, NetError> write(std::span<const std::uint8_t> bytes) override {
    // Goes through write_two so that both kinds of write share one call count and one pattern of
    // cuts.
    return write_two(bytes, {});
  }
  base::Result<std::size_t, NetError> write_two(std::span<const std::uint8_t> first,
                                                std::span<const std::uint8_t> second) override {
    // Every fifth call fails and takes nothing. The others have room for 1 to 7 bytes: call 2 has
    // room for 3, so with a 2-byte header and a long payload it takes both header bytes and 1
    // payload byte. The room is never 0, as that would be a stall rather than a short write. The
    // second span gets only what the first leaves over, which keeps the bytes in order.
    if (++calls_ % 5 == 0) return std::unexpected(NetError::of(IoErrorKind::would_block, "write"));
    std::size_t room = 1 + calls_ % 7;
    const std::size_t from_first = std::min(room, first.size());
    taken_.insert(taken_.end(), first.begin(), first.begin() + static_cast<std::ptrdiff_t>(from_first));
    room -= from_first;
    const std::size_t from_second = std::min(room, second.size());
    taken_.insert(taken_.end(), second.begin(), second.begin() + static_cast<std::ptrdiff_t>(from_second));
    return from_first + from_second;
  }
  base::Result<void, NetError> flush() override { return {}; }
  base::Result<void, NetError> shutdown_write() override { return socket_.shutdown_write(); }
  TcpStream& socket() override { return socket_; }
  [[nodiscard]] const Bytes& taken() const { return taken_; }

 private:
  TcpStream socket_;
  std::size_t calls_ = 0;
  Bytes taken_;
};

TEST(WebSocketConnection, MessagesWrittenInPlaceArriveWholeAndInOrder) {
  // Frames are written straight from the caller's buffer or the stack; whatever the stream does
  // not take waits in the codec's queue. The stream must receive exactly the frames that the codec
  // would have queued, however the writes were cut: byte for byte from a server, and as the same
  // messages from a client, whose keys are fresh.
  const std::vector<Bytes> messages = {Bytes(3, 1),    Bytes(4096, 2), Bytes(70000, 3), {},
                                       Bytes(5000, 4), Bytes(126, 5),  Bytes(65535, 6), Bytes(4095, 7)};
  for (const Role role : {Role::server, Role::client}) {
    Loopback loopback;
    auto peer = TcpStream::connect(SocketAddress::parse(loopback.address).value(), 1000ms).value();
    auto owned = std::make_unique<TricklingStream>(std::move(*loopback.accept()));
    TricklingStream& stream = *owned;
    WebSocketConnection connection(std::move(owned), role, {});
    // Takes the same messages but never sends, so its pending output is the exact byte sequence
    // expected from the server role.
    WebSocketCodec reference(Role::server, {});
    for (const auto& message : messages) {
      auto sent = connection.send_binary(message);
      // A time-out here means that part of the message waits in the queue, not that it was lost.
      // Sending it again would put it in the stream twice.
      ASSERT_TRUE(sent || sent.error().is_timeout()) << sent.error().text();
      ASSERT_TRUE(reference.send_binary(message));
      // A short message after each long one shows whether new data can overtake bytes still
      // queued. The text holds a two-byte UTF-8 character, so its payload is 3 bytes.
      auto text = connection.send_text("t\xc3\xa9");
      ASSERT_TRUE(text || text.error().is_timeout()) << text.error().text();
      ASSERT_TRUE(reference.send_text("t\xc3\xa9"));
    }
    // Each flush may end at the next would_block, so it takes many to empty the queue. The limit
    // on attempts stops a queue that never drains, and the comparison below then fails.
    for (int attempt = 0; attempt < 100000 && connection.codec().has_pending_output(); ++attempt) {
      auto flushed = connection.flush();
      ASSERT_TRUE(flushed || flushed.error().is_timeout()) << flushed.error().text();
    }
    if (role == Role::server) {
      const auto expected = reference.pending_output();
      EXPECT_EQ(stream.taken(), Bytes(expected.begin(), expected.end()));
      continue;
    }
    // Client frames are masked, so a server codec has to decode them. Each next_event is checked
    // twice: the outer result for an error, the inner optional for a complete event.
    WebSocketCodec server(Role::server, {});
    server.receive(stream.taken());
    for (const auto& message : messages) {
      auto binary = server.next_event();
      ASSERT_TRUE(binary && *binary);
      EXPECT_EQ((*binary)->kind, WebSocketEvent::Kind::binary);
      EXPECT_EQ((*binary)->payload, message);
      auto text = server.next_event();
      ASSERT_TRUE(text && *text);
      EXPECT_EQ((*text)->text(), "t\xc3\xa9");
    }
    // Nothing may be left after the last message; spare bytes would mean that something was
    // written twice.
    EXPECT_EQ(server.buffered_input(), 0u);
  }
}

TEST(WebSocketConnection, HandshakeTimesOutOnASilentClient) {
  Loopback loopback;
  auto silent = TcpStream::connect(SocketAddress::parse(loopback.address).value(), 1000ms).value();
  auto stream = loopback.accept();
  // Replaces the two-second limit so the test ends quickly. The client connects but sends nothing,
  // so accept can only finish through this time-out.
  stream->set_read_timeout(50ms);
  const auto result = WebSocketConnection::accept(std::move(stream), {});
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().is_timeout()) << result.error().text();
}

TEST(WebSocketUrl, SplitsUrls) {
  const struct {
    const char* url;
    const char* host;
    int port;
    const char* authority;
    const char* target;
  } cases[] = {
      {"ws://127.0.0.1:8080/live", "127.0.0.1", 8080, "127.0.0.1:8080", "/live"},
      {"ws://127.0.0.1", "127.0.0.1", 80, "127.0.0.1", "/"},
      {"wss://relay.example:9443/p?x=1#f", "relay.example", 9443, "relay.example:9443", "/p?x=1"},
      {"wss://relay.example", "relay.example", 443, "relay.example", "/"},
      {"ws://[::1]:9/a", "::1", 9, "[::1]:9", "/a"},
      {"ws://h?q", "h", 80, "h", "/?q"},
  };
  for (const auto& c : cases) {
    const auto url = WebSocketUrl::parse(c.url);
    ASSERT_TRUE(url) << c.url;
    EXPECT_EQ(url->host, c.host);
    EXPECT_EQ(url->port, c.port);
    EXPECT_EQ(url->authority, c.authority);
    EXPECT_EQ(url->target, c.target);
  }
  // In order: a wrong scheme, no host, port 0, a port above 65535, user information before the
  // host, and a colon with no port after it.
  for (const char* bad : {"http://h/", "ws://", "ws://h:0/", "ws://h:99999", "ws://u@h/", "ws://h:/"}) {
    EXPECT_FALSE(WebSocketUrl::parse(bad)) << bad;
  }
}

}  // namespace
}  // namespace brindlex::net
