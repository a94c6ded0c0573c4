// Our server and client against independent peers: Node.js with the "ws" package (plain, and over
// Node's own TLS), and headless Chromium's own WebSocket on a page that our server serves on loopback.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "brindlex/net_testing/certificates.hpp"
#include "brindlex/net/websocket.hpp"
#include "brindlex/test_support/spawned_program.hpp"
#include "brindlex/test_support/temporary_folder.hpp"

namespace brindlex::net {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

// The hook on our server adds it to the answer and our client offers it; the page offers it
// second, after 'chat', so a server that simply took the first offer would fail there.
constexpr const char* kSubprotocol = "brindlex.live-topology.v1";

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

using Child = test_support::SpawnedProgram;
using test_support::is_executable;

class Interop : public ::testing::Test {
 protected:
  // A machine without Node skips the test, but one that has Node and lacks the npm package fails
  // it, so a half-finished setup does not pass unnoticed. Either way the test body does not run.
  void SetUp() override {
    if (!is_executable(BRINDLEX_NODE_EXECUTABLE)) GTEST_SKIP() << "Node.js is not installed; interoperability not tested";
    ASSERT_TRUE(std::filesystem::exists(std::filesystem::path(BRINDLEX_NODE_MODULES) / "ws"))
        << "the npm packages are missing: run scripts/install-deps";
  }

  static std::string script(const char* name) { return std::string(BRINDLEX_INTEROP_DIR) + "/" + name; }

  // A root and a certificate for 127.0.0.1 that it issued, as files for Node and as configurations
  // for our side.
  struct Credentials {
    test_support::TemporaryFolder folder{"brindlex-tls-interop"};
    std::string root_file, certificate_file, key_file;
    std::shared_ptr<const TlsClientConfig> client;
    std::shared_ptr<const TlsServerConfig> server;
  };
  // Builds a fresh authority for one test and hands its parts to the two peers: files for Node,
  // in-memory configurations for our side. The root goes to whichever side is the client,
  // certificate and key to the server. A plain test holds a null pointer instead, so the members
  // may be read only when secure is true.
  static std::unique_ptr<Credentials> make_credentials() {
    auto made = std::make_unique<Credentials>();
    const auto authority = net_testing::TestAuthority::make("brindlex interop root").value();
    net_testing::CertificateRequest request;
    request.ip_addresses = {"127.0.0.1"};
    const auto issued = authority.issue(request).value();
    const auto save = [&](const char* name, const std::string& text) {
      const auto path = made->folder.path() / name;
      // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
      // file before its path is given to Node.
      std::ofstream(path) << text;
      return path.string();
    };
    made->root_file = save("root.pem", authority.root_pem());
    made->certificate_file = save("server.pem", issued.certificate_pem);
    made->key_file = save("server.key", issued.private_key_pem);
    made->client = TlsClientConfig::with_roots_pem(authority.root_pem()).value();
    made->server = TlsServerConfig::make(issued.certificate_pem, issued.private_key_pem).value();
    return made;
  }

  void node_client_against_our_server(bool secure);
  void our_client_against_a_node_server(bool secure);
};

// The returned hook keeps the raw pointer, so the string must live until the handshake is over.
// The upgrade is accepted even when the wanted name was not offered; then no
// Sec-WebSocket-Protocol header is added.
UpgradeHook choose_subprotocol(std::string* origin = nullptr) {
  return [origin](const HttpRequestHead& request, HttpResponseHead prepared) {
    if (origin != nullptr && request.headers.find("Origin") != nullptr) *origin = *request.headers.find("Origin");
    for (const auto& name : requested_subprotocols(request)) {
      if (name == kSubprotocol) prepared.headers.add("Sec-WebSocket-Protocol", kSubprotocol);
    }
    return UpgradeAnswer::accept(std::move(prepared));
  };
}

// What our server saw during one echo session.
struct SessionLog {
  std::vector<std::string> texts;
  std::vector<std::size_t> binary_sizes;
  std::vector<std::string> pings;
  std::vector<std::string> pongs;
  // Stays empty when the session ended without a close frame from the peer.
  std::optional<CloseFrame> close;
  // "connection_closed" after an orderly end, otherwise the text of the error that stopped the
  // session, or the reason given to ended().
  std::string ending;

  static SessionLog ended(std::string why) {
    SessionLog log;
    log.ending = std::move(why);
    return log;
  }
};

// Echoes data messages; "ping-me" makes it ping "srv", and a pong is acknowledged with "pong-seen:<payload>".
// `extra` may answer a text itself (returning true).
SessionLog run_echo_session(WebSocketConnection& connection,
                            const std::function<bool(WebSocketConnection&, std::string_view)>& extra = {}) {
  SessionLog log;
  // The loop has one way out, a failing read. A close frame is logged and flushed, and the next
  // read then reports connection_closed, which is how a finished closing handshake is told from a
  // broken connection.
  for (;;) {
    auto event = connection.read();
    if (!event) {
      log.ending = event.error().kind == WebSocketError::Kind::connection_closed ? "connection_closed" : event.error().text();
      return log;
    }
    switch (event->kind) {
      case WebSocketEvent::Kind::text:
        log.texts.emplace_back(event->text());
        // The text is logged before extra sees it, so texts handled by extra still appear in the
        // log. This break leaves the switch, and the loop goes on reading.
        if (extra && extra(connection, event->text())) break;
        // "ping-me" is not echoed. Its visible answer comes in two steps: the peer's pong arrives
        // as an event of its own, and that case sends "pong-seen:srv".
        if (event->text() == "ping-me") {
          (void)connection.send_ping(bytes_of("srv"));
        } else {
          (void)connection.send_text(event->text());
        }
        break;
      case WebSocketEvent::Kind::binary:
        log.binary_sizes.push_back(event->payload.size());
        (void)connection.send_binary(event->payload);
        break;
      case WebSocketEvent::Kind::ping:
        log.pings.emplace_back(event->text());
        (void)connection.flush();
        break;
      case WebSocketEvent::Kind::pong:
        log.pongs.emplace_back(event->text());
        (void)connection.send_text("pong-seen:" + std::string(event->text()));
        break;
      case WebSocketEvent::Kind::close:
        log.close = event->close;
        (void)connection.flush();
        break;
    }
  }
}

std::unique_ptr<TcpStream> accept_with_timeouts(TcpListener& listener) {
  // Bounds the waits, so a peer that fails to start or goes silent ends the test with a null
  // pointer or a read error instead of hanging it.
  listener.set_accept_timeout(20000ms);
  auto accepted = listener.accept();
  if (!accepted) return nullptr;
  auto stream = std::make_unique<TcpStream>(std::move(accepted->stream));
  stream->set_read_timeout(15000ms);
  stream->set_write_timeout(5000ms);
  (void)stream->set_no_delay(true);
  return stream;
}

void Interop::node_client_against_our_server(bool secure) {
  const auto credentials = secure ? make_credentials() : nullptr;
  // The order matters: port 0 lets the system choose a free port, which is known once the listener
  // is bound, and Node needs it in its URL. A connection made before accept is called waits in the
  // listener's queue.
  auto listener = TcpListener::bind(SocketAddress::loopback_v4(0)).value();
  const std::string url =
      std::string(secure ? "wss://" : "ws://") + listener.local_address().value().to_string() + "/live";
  std::vector<std::string> arguments{BRINDLEX_NODE_EXECUTABLE, script("ws_peer.mjs"), "client", url};
  if (secure) arguments.push_back(credentials->root_file);
  Child node(arguments);
  ASSERT_TRUE(node.started());
  auto tcp = accept_with_timeouts(listener);
  ASSERT_TRUE(tcp) << "node did not connect";
  std::unique_ptr<ByteStream> stream;
  if (secure) {
    auto secured = TlsStream::accept(std::move(*tcp), *credentials->server);
    ASSERT_TRUE(secured) << secured.error().text();
    EXPECT_EQ(secured->session().version, "TLSv1.3");
    stream = std::make_unique<TlsStream>(std::move(*secured));
  } else {
    stream = std::move(tcp);
  }
  auto connection = WebSocketConnection::accept(std::move(stream), {}, choose_subprotocol());
  ASSERT_TRUE(connection) << connection.error().text();
  const SessionLog log = run_echo_session(*connection);

  EXPECT_EQ(node.read_line(5000ms), "OK");
  EXPECT_EQ(node.wait(5000ms), 0);
  EXPECT_EQ(log.texts, (std::vector<std::string>{"hello", "frag-ment", "ping-me"}));
  // 70000 is above 65535, the largest length a frame can state in its 16-bit field.
  EXPECT_EQ(log.binary_sizes, (std::vector<std::size_t>{3, 70000}));
  EXPECT_EQ(log.pings, std::vector<std::string>{"cli"});
  EXPECT_EQ(log.pongs, std::vector<std::string>{"srv"});
  EXPECT_EQ(log.close, (CloseFrame{4001, "bye"}));
  EXPECT_EQ(log.ending, "connection_closed");
}

TEST_F(Interop, NodeClientTalksToOurServer) { node_client_against_our_server(false); }
TEST_F(Interop, NodeClientTalksToOurTlsServer) { node_client_against_our_server(true); }

void Interop::our_client_against_a_node_server(bool secure) {
  const auto credentials = secure ? make_credentials() : nullptr;
  std::vector<std::string> arguments{BRINDLEX_NODE_EXECUTABLE, script("ws_peer.mjs"), "server"};
  if (secure) {
    arguments.push_back(credentials->certificate_file);
    arguments.push_back(credentials->key_file);
  }
  Child node(arguments);
  ASSERT_TRUE(node.started());
  // The port is not known until Node prints it, so nothing can connect before this line. From
  // "PORT 40123", substr(5) below takes "40123"; the prefix check keeps a short or empty line from
  // reaching it.
  const auto port_line = node.read_line(10000ms);
  ASSERT_TRUE(port_line && port_line->starts_with("PORT ")) << port_line.value_or("no output");
  ConnectOptions options;
  options.io_timeout = 5000ms;
  options.subprotocols = {kSubprotocol};
  if (secure) options.tls = credentials->client;
  auto connected = connect_websocket(std::string(secure ? "wss" : "ws") + "://127.0.0.1:" + port_line->substr(5) +
                                         "/some/path",
                                     options, {});
  ASSERT_TRUE(connected) << connected.error().text();
  auto& ws = *connected;
  EXPECT_EQ(*ws.handshake_response()->headers.find("Sec-WebSocket-Protocol"), kSubprotocol);

  // Events are expected in exactly the order of the calls below. An ASSERT in here leaves the
  // lambda alone, so the test goes on to its next step after a failure.
  const auto expect_event = [&](WebSocketEvent::Kind kind, std::string_view payload) {
    auto event = ws.read();
    ASSERT_TRUE(event) << event.error().text();
    EXPECT_EQ(event->kind, kind) << payload;
    EXPECT_EQ(event->text(), payload);
  };
  ASSERT_TRUE(ws.send_text("hello"));
  expect_event(WebSocketEvent::Kind::text, "hello");
  ASSERT_TRUE(ws.send_binary(bytes_of("\x01\x02\x03")));
  expect_event(WebSocketEvent::Kind::binary, "\x01\x02\x03");
  ASSERT_TRUE(ws.send_fragment(MessageKind::text, bytes_of("frag-"), false));
  ASSERT_TRUE(ws.send_fragment(MessageKind::text, bytes_of("ment"), true));
  expect_event(WebSocketEvent::Kind::text, "frag-ment");
  const Bytes big(70000, 5);
  ASSERT_TRUE(ws.send_fragment(MessageKind::binary, std::span(big).first(30000), false));
  ASSERT_TRUE(ws.send_fragment(MessageKind::binary, std::span(big).subspan(30000), true));
  auto echoed = ws.read();
  ASSERT_TRUE(echoed);
  EXPECT_EQ(echoed->payload, big);
  ASSERT_TRUE(ws.send_ping(bytes_of("cli")));
  expect_event(WebSocketEvent::Kind::pong, "cli");
  ASSERT_TRUE(ws.send_text("frag-me"));  // the server answers in two fragments
  expect_event(WebSocketEvent::Kind::text, "abcdef");
  // Two events follow one request. The server can send "pong-seen:srv" only after our pong reached
  // it, and nothing here sends one by hand, so reading has to do it.
  ASSERT_TRUE(ws.send_text("ping-me"));
  expect_event(WebSocketEvent::Kind::ping, "srv");
  expect_event(WebSocketEvent::Kind::text, "pong-seen:srv");  // our automatic pong arrived

  ASSERT_TRUE(ws.close(CloseFrame{4002, "done"}));
  // close() sends our frame; the peer's answering frame is still delivered as an event, and the
  // read after that fails with connection_closed.
  auto reply = ws.read();
  ASSERT_TRUE(reply) << reply.error().text();
  EXPECT_EQ(reply->kind, WebSocketEvent::Kind::close);
  EXPECT_EQ(describe_close(reply->close), "4002 done");
  EXPECT_EQ(ws.read().error().kind, WebSocketError::Kind::connection_closed);
  EXPECT_EQ(node.read_line(5000ms), "CLOSE 4002 done");
  EXPECT_EQ(node.wait(5000ms), 0);
}

TEST_F(Interop, OurClientTalksToANodeServer) { our_client_against_a_node_server(false); }
TEST_F(Interop, OurClientTalksToANodeTlsServer) { our_client_against_a_node_server(true); }

// The page opens a WebSocket back to the server that served it and reports what it saw.
constexpr std::string_view kPage = R"(<!doctype html>
<meta charset="utf-8"><title>WebSocket check</title>
<script>
const failures = [];
const expect = (ok, what) => { if (!ok) failures.push(what); };
const ws = new WebSocket(`ws://${location.host}/ws`, ['chat', 'brindlex.live-topology.v1']);
ws.binaryType = 'arraybuffer';
const received = [];
ws.onopen = () => {
  expect(ws.protocol === 'brindlex.live-topology.v1', 'subprotocol ' + ws.protocol);
  ws.send('hello from page');
  ws.send(new Uint8Array([9, 8, 7]));
  ws.send('ping-me');
};
ws.onmessage = (event) => {
  received.push(event.data);
  if (event.data === 'pong-seen:srv') ws.send('send-big');  // the browser answered the server's ping
  if (received.length < 5) return;
  const [text, small, pongSeen, big, unicode] = received;
  expect(text === 'hello from page', 'text echo');
  expect(small instanceof ArrayBuffer && new Uint8Array(small).join() === '9,8,7', 'binary echo');
  expect(pongSeen === 'pong-seen:srv', 'pong ' + pongSeen);
  const bytes = new Uint8Array(big);
  expect(bytes.length === 70000 && bytes.every((b, i) => b === i % 251), 'big binary');
  expect(unicode === 'ünïcödé ✓', 'unicode text');
  ws.send(failures.length === 0 ? 'verdict:ok' : 'verdict:' + failures.join('; '));
  ws.close(1000, 'page done');
};
ws.onclose = (event) => { window.verdict = `closed ${event.code} ${event.wasClean} ${failures.join('; ')}`.trim(); };
ws.onerror = () => failures.push('error event');
</script>
)";

void answer_plain(TcpStream& stream, int status, std::string_view type, std::string_view body) {
  HttpResponse response;
  response.head.status = status;
  response.head.reason = std::string(standard_reason(status));
  response.head.headers.add("Content-Type", std::string(type));
  // Counted in bytes, not characters: the page holds non-ASCII text, and a smaller number would
  // cut it short in the browser.
  response.head.headers.add("Content-Length", std::to_string(body.size()));
  response.head.headers.add("Connection", "close");
  response.body = body;
  const std::string bytes = serialize(response);
  (void)stream.write_all(bytes_of(bytes));
}

TEST_F(Interop, ChromiumPageTalksToOurServer) {
  if (!is_executable(BRINDLEX_CHROMIUM_EXECUTABLE)) GTEST_SKIP() << "Chromium is not installed; page not tested";
  ASSERT_TRUE(std::filesystem::exists(std::filesystem::path(BRINDLEX_NODE_MODULES) / "playwright-core"))
      << "the npm packages are missing: run scripts/install-deps";
  auto listener = TcpListener::bind(SocketAddress::loopback_v4(0)).value();
  const std::string host = listener.local_address().value().to_string();

  // The server side runs on its own thread while this one waits for the browser. It borrows the
  // listener, which is declared earlier; the future from std::async waits for the thread in its
  // destructor, so the listener stays valid even if an assertion returns early.
  auto serving = std::async(std::launch::async, [&]() -> std::pair<SessionLog, std::string> {
    std::string origin;
    // A browser may open further connections, such as one for an icon, so requests are answered by
    // their path until /ws arrives; the count of 20 keeps the loop finite.
    for (int connections = 0; connections < 20; ++connections) {
      auto stream = accept_with_timeouts(listener);
      if (!stream) return {SessionLog::ended("no WebSocket connection"), origin};
      auto received = read_head(*stream);
      if (!received) continue;
      auto request = parse_request_head(received->head);
      if (!request) continue;
      if (request->path() == "/") {
        answer_plain(*stream, 200, "text/html; charset=utf-8", kPage);
        continue;
      }
      if (request->path() != "/ws") {
        answer_plain(*stream, 404, "text/plain", "not found");
        continue;
      }
      // The head has already been read here to learn the path, so it is handed over parsed,
      // together with received->rest; bytes that came in with the head would otherwise be lost to
      // the WebSocket.
      auto connection = WebSocketConnection::accept_request(std::move(stream), std::move(*request), received->rest, {},
                                                            choose_subprotocol(&origin));
      if (!connection) return {SessionLog::ended(connection.error().text()), origin};
      auto log = run_echo_session(*connection, [](WebSocketConnection& ws, std::string_view text) {
        // Returning true keeps the echo from being sent. A verdict needs no answer; "send-big"
        // gets its own two, which are the page's fourth and fifth messages.
        if (text.starts_with("verdict:")) return true;
        if (text != "send-big") return false;
        Bytes big(70000);
        // The page checks the same pattern. It repeats after 251 bytes, so byte 256 holds 5 rather
        // than 0, and data shifted by 256 would not match.
        for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i % 251);
        (void)ws.send_binary(big);
        (void)ws.send_text("ünïcödé ✓");
        return true;
      });
      return {log, origin};
    }
    return {SessionLog::ended("too many connections"), origin};
  });

  Child browser({BRINDLEX_NODE_EXECUTABLE, script("browser_page.mjs"), BRINDLEX_CHROMIUM_EXECUTABLE,
                 "http://" + host + "/"});
  ASSERT_TRUE(browser.started());
  const auto verdict = browser.read_line(45000ms);
  const auto [log, origin] = serving.get();
  // Close code, wasClean, then the page's list of failures, which is empty here and trimmed away.
  EXPECT_EQ(verdict, "VERDICT closed 1000 true");
  EXPECT_EQ(browser.wait(15000ms), 0);
  EXPECT_EQ(origin, "http://" + host);
  EXPECT_EQ(log.texts,
            (std::vector<std::string>{"hello from page", "ping-me", "send-big", "verdict:ok"}));
  EXPECT_EQ(log.binary_sizes, std::vector<std::size_t>{3});
  EXPECT_EQ(log.pongs, std::vector<std::string>{"srv"});
  EXPECT_EQ(log.close, (CloseFrame{1000, "page done"}));
  EXPECT_EQ(log.ending, "connection_closed");
}

}  // namespace
}  // namespace brindlex::net
