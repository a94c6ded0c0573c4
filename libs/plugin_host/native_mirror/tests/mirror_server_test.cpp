// One connection handler at a time, reached by raw loopback TCP for the HTTP cases and by an
// independent WebSocket client (Node.js with the npm "ws" package) for the upgrade cases.

#include "brindlex/plugin_host/native_mirror/mirror_server.hpp"
#include "brindlex/plugin_host/native_mirror/mirror_pages.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "brindlex/test_support/eventually.hpp"
#include "brindlex/test_support/spawned_program.hpp"
#include "node_peer.hpp"

namespace brindlex::plugin_host::native_mirror {
namespace {

using namespace std::chrono_literals;
using testing::NodePeer;

const std::string kToken(64, 'a');
// Differs from `kToken` but has the same length, so a hello shows which of the two tokens was
// recognised.
const std::string kControlToken = std::string(32, 'b') + std::string(32, 'c');

// The first field is the complete request line, method and version included, so the same path
// under HEAD or HTTP/1.0 matches none of these entries.
constexpr MirrorResource kResources[] = {
    {"GET / HTTP/1.1", "text/html; charset=utf-8", "<!doctype html><p>mirror</p>"},
    {"GET /mirror.js HTTP/1.1", "text/javascript; charset=utf-8", "export const mirror = 1;\n"},
    {"GET /listen/ HTTP/1.1", "text/html; charset=utf-8", "<!doctype html><p>listen</p>"},
    {"GET /listen.js HTTP/1.1", "text/javascript; charset=utf-8", "export const listen = 2;\n"},
};

// The keys are set in another order than the hello prints them: there they come out sorted, as
// instance, runtime, standalone.
json::Value daw_identity() {
  json::Value identity = json::Value::object();
  identity.set("standalone", false);
  identity.set("instance", "6f1c2a3e-59b4-4c2d-9e8f-0a1b2c3d4e5f");
  identity.set("runtime", "0d9e8f7a-6b5c-4d3e-8f1a-2b3c4d5e6f70");
  return identity;
}

// A listener on the mirror's loopback server whose first connection, admitted or not, is the one
// the test looks at.
class Server {
 public:
  // Fills in the endpoint, lets `adjust` change it, and starts the server last, so no handler runs
  // while the endpoint is still being written. `adjust` can rely on the state, stop signal and
  // clock being set.
  explicit Server(std::function<void(MirrorEndpoint&)> adjust = {}) {
    // Port 0 lets the system choose a free port. The listener is bound before the endpoint is
    // filled in because the real port is part of `host`, against which Host and Origin are
    // checked.
    auto listener = net::TcpListener::bind(net::SocketAddress::loopback_v4(0)).value();
    endpoint_.host = listener.local_address().value().to_string();
    endpoint_.access_token = kToken;
    endpoint_.label = "Test editor";
    endpoint_.state = mirror_state_new().value();
    endpoint_.stop = stop_;
    endpoint_.clock = clock_;
    endpoint_.resources = kResources;
    if (adjust) adjust(endpoint_);
    // The handler runs on a thread of the server and its return value is the connection's ending,
    // which `finish` hands over to the test's thread.
    MirrorServerSetup setup = mirror_server_setup(
        [this](net::LoopbackConnection& connection) { finish(mirror_http_connection(connection, endpoint_)); });
    // With one worker and waiting at the ceiling, a further connection is held back until the
    // current one ends, so handlers don't overlap on the shared endpoint.
    setup.options.max_workers = 1;
    setup.options.at_ceiling = net::AtCeiling::wait;
    // A connection the server refuses by itself does not reach the handler above, so its ending is
    // taken from the event. Events that are not refusals yield nothing and are passed over.
    setup.options.on_event = [this](const net::LoopbackEvent& event) {
      if (auto refused = mirror_refusal_error(event, endpoint_.host)) finish(std::unexpected(std::move(*refused)));
    };
    server_ = net::LoopbackServer::start_on(std::move(listener), std::move(setup.options), std::move(setup.routes)).value();
  }
  ~Server() {
    // The signal comes first so that a session still running ends by itself; the server is stopped
    // after that.
    stop_->request_stop();
    server_->stop();
  }

  [[nodiscard]] const std::string& host() const { return endpoint_.host; }
  [[nodiscard]] std::string url(std::string_view target = "/media") const { return "ws://" + host() + std::string(target); }
  [[nodiscard]] std::string origin() const { return "http://" + host(); }
  base::ManualClock& clock() { return *clock_; }
  MirrorEndpoint& endpoint() { return endpoint_; }
  // Gives nothing if the connection has not ended within 20 seconds of real time. The future hands
  // its value out once, so call this at most once for each server, and do not call `ended`
  // afterwards.
  std::optional<base::Result<void, MirrorHttpError>> result() {
    if (result_.wait_for(20s) != std::future_status::ready) return std::nullopt;
    return result_.get();
  }
  // Polls without taking the value, so `result` can still be called later.
  [[nodiscard]] bool ended() const { return result_.wait_for(0s) == std::future_status::ready; }
  // Moves the clock on in small steps until the connection ends: however late the connection read
  // the clock for its deadline, the deadline passes.
  bool step_until_ended() {
    // A single large step could come before the connection has computed its deadline, which would
    // then lie beyond it. With steps of 100 ms, a limit of 500 ms passes about five steps after it
    // was set, whenever that was.
    return test_support::eventually([&] {
      clock_->advance(100ms);
      return ended();
    }, 20s);
  }
  void stop() { stop_->request_stop(); }

 private:
  // Keeps the first ending and drops later ones; setting a promise twice would throw. The lock is
  // needed because the handler and the event callback may report from different threads.
  void finish(base::Result<void, MirrorHttpError> result) {
    const std::scoped_lock hold(lock_);
    if (!finished_) result_promise_.set_value(std::move(result));
    finished_ = true;
  }

  std::shared_ptr<base::ManualClock> clock_ = std::make_shared<base::ManualClock>();
  std::shared_ptr<net::StopSignal> stop_ = net::StopSignal::make().value();
  MirrorEndpoint endpoint_;
  std::mutex lock_;
  bool finished_ = false;
  std::promise<base::Result<void, MirrorHttpError>> result_promise_;
  // Initialised from `result_promise_`, which therefore has to be declared above it.
  std::future<base::Result<void, MirrorHttpError>> result_ = result_promise_.get_future();
  std::unique_ptr<net::LoopbackServer> server_;  // last: stopped before what its handlers use
};

// Sends `request` over a raw socket and returns every byte until the server closes.
std::string round_trip(const std::string& host, std::string_view request) {
  auto stream = net::TcpStream::connect(net::SocketAddress::parse(host).value(), 5000ms).value();
  stream.set_read_timeout(20000ms);
  // An empty request sends nothing at all, which is how the silent client is played.
  if (!request.empty()) {
    EXPECT_TRUE(stream.write_all({reinterpret_cast<const std::uint8_t*>(request.data()), request.size()}));
  }
  std::string answer;
  for (;;) {
    std::uint8_t chunk[4096];
    auto count = stream.read(chunk);
    // A read error or time-out ends the loop just like the server's close, so an empty answer
    // alone does not tell how the connection ended. The callers check that with `error_of`.
    if (!count || *count == 0) return answer;
    answer.append(reinterpret_cast<const char*>(chunk), *count);
  }
}

// How the connection ended: its error's kind and text, or none with "(ok)" or "(no end)".
struct Ending {
  std::optional<MirrorHttpError::Kind> kind;
  std::string text;
  friend bool operator==(const Ending&, const Ending&) = default;
  // GoogleTest prints a failed comparison through this operator; -1 stands for an ending without
  // an error kind.
  friend std::ostream& operator<<(std::ostream& out, const Ending& ending) {
    return out << (ending.kind ? static_cast<int>(*ending.kind) : -1) << ' ' << ending.text;
  }
};
const Ending kOk{std::nullopt, "(ok)"};

// Takes the server's single result, so it can be called once per server. The outer test is for a
// connection that did not end in time, the inner one for a connection that ended without an error.
Ending error_of(Server& server) {
  auto result = server.result();
  if (!result) return {std::nullopt, "(no end)"};
  if (*result) return kOk;
  return {result->error().kind, result->error().text()};
}

using Kind = MirrorHttpError::Kind;

TEST(MirrorServer, ServesTheFourPagesByteForByte) {
  for (const MirrorResource& resource : kResources) {
    // Each case needs a server of its own, since a server records just its first ending.
    Server server;
    // Cuts off the 4 characters of "GET " and the 9 of " HTTP/1.1": "GET / HTTP/1.1" has 14
    // characters, 14 - 13 leaves 1, and the path is "/".
    const std::string path(resource.request_line.substr(4, resource.request_line.size() - 13));
    const std::string answer =
        round_trip(server.host(), std::string(resource.request_line) + "\r\nHost: " + server.host() + "\r\nAccept: */*\r\n\r\n");
    // The whole answer is compared, so the order of the headers counts too. Content-Length is the
    // body's size in bytes, 28 for the first page.
    const std::string expected =
        "HTTP/1.1 200 OK\r\n"
        "Content-Type: " + std::string(resource.content_type) + "\r\n"
        "Content-Length: " + std::to_string(resource.body.size()) + "\r\n"
        "Connection: close\r\n"
        "Cache-Control: no-store\r\n"
        "Referrer-Policy: no-referrer\r\n"
        "X-Content-Type-Options: nosniff\r\n"
        "Content-Security-Policy: default-src 'none'; script-src 'self'; style-src 'unsafe-inline'; connect-src 'self'; "
        "img-src 'self'; frame-ancestors 'none'; base-uri 'none'; form-action 'none'\r\n"
        "\r\n" + std::string(resource.body);
    EXPECT_EQ(answer, expected) << path;
    EXPECT_EQ(error_of(server), kOk) << path;
  }
}

// A page is served on its request line and its first Host line, whatever else the head holds.
TEST(MirrorServer, APageIsFoundOnTheRequestLineAndHostAlone) {
  const MirrorResource& page = kResources[0];
  const std::string lines[] = {"nocolon", "X-Name : v", "Host : 127.0.0.2", "X-Bytes: a:b:c"};
  for (const std::string& line : lines) {
    Server server;
    const std::string answer =
        round_trip(server.host(), std::string(page.request_line) + "\r\n" + line + "\r\nHost: " + server.host() + "\r\n\r\n");
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << line;
    EXPECT_TRUE(answer.ends_with(page.body)) << line;
    EXPECT_EQ(error_of(server), kOk) << line;
  }
}

TEST(MirrorServer, RefusesHeadsWithoutAnswering) {
  struct Case {
    const char* name;
    std::function<std::string(const std::string& host)> request;
    Ending error;
  };
  const Case cases[] = {
      {"localhost", [](const std::string& host) { return "GET / HTTP/1.1\r\nHost: localhost:" + host.substr(10) + "\r\n\r\n"; },
       {Kind::host_rejected, "Host rejected"}},
      {"no Host", [](const std::string&) { return std::string("GET / HTTP/1.1\r\n\r\n"); }, {Kind::host_rejected, "Host rejected"}},
      {"another port", [](const std::string& host) { return "GET / HTTP/1.1\r\nHost: " + host + "0\r\n\r\n"; },
       {Kind::host_rejected, "Host rejected"}},
      {"a second Host",
       [](const std::string& host) { return "GET / HTTP/1.1\r\nHost: " + host + "\r\nHost: 127.0.0.2\r\n\r\n"; },
       {Kind::host_rejected, "Host rejected"}},
      {"HTTP/1.0", [](const std::string& host) { return "GET /mirror.js HTTP/1.0\r\nHost: " + host + "\r\n\r\n"; },
       {Kind::handshake_rejected, "Mirror handshake rejected"}},
      {"HEAD", [](const std::string& host) { return "HEAD / HTTP/1.1\r\nHost: " + host + "\r\n\r\n"; },
       {Kind::handshake_rejected, "Mirror handshake rejected"}},
      {"favicon", [](const std::string& host) { return "GET /favicon.ico HTTP/1.1\r\nHost: " + host + "\r\n\r\n"; },
       {Kind::handshake_rejected, "Mirror handshake rejected"}},
      {"silence", [](const std::string&) { return std::string(); }, {Kind::http_timeout, "HTTP timeout"}},
      {"half a head", [](const std::string& host) { return "GET / HTTP/1.1\r\nHost: " + host + "\r\n"; }, {Kind::http_timeout, "HTTP timeout"}},
      {"4096 bytes", [](const std::string&) { return std::string(4096, 'G'); }, {Kind::http_bound, "HTTP bound"}},
      {"not UTF-8", [](const std::string& host) { return "GET /\xff HTTP/1.1\r\nHost: " + host + "\r\n\r\n"; },
       {Kind::invalid_utf8, "invalid utf-8 sequence at byte 5"}},
      // The text is looked at before the Host, and the Host before what else is wrong with a head.
      {"not UTF-8, another Host",
       [](const std::string&) { return std::string("GET / HTTP/1.1\r\nHost: localhost\r\nX-Name: \xff\r\n\r\n"); },
       {Kind::invalid_utf8, "invalid utf-8 sequence at byte 41"}},
      {"a blank before Host's colon", [](const std::string& host) { return "GET / HTTP/1.1\r\nHost : " + host + "\r\n\r\n"; },
       {Kind::host_rejected, "Host rejected"}},
      {"a line without a colon, no Host", [](const std::string&) { return std::string("GET / HTTP/1.1\r\nnocolon\r\n\r\n"); },
       {Kind::host_rejected, "Host rejected"}},
      {"an upgrade with a line without a colon",
       [](const std::string& host) {
         // Apart from the line without a colon this is a complete upgrade to the right path from
         // the right origin. The same line does no harm in a page request, but here it ends the
         // handshake.
         return "GET /media HTTP/1.1\r\nHost: " + host + "\r\nnocolon\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nOrigin: http://" + host + "\r\n\r\n";
       },
       {Kind::handshake_rejected, "Mirror handshake rejected"}},
  };
  for (const Case& item : cases) {
    Server server;
    // All cases look alike to the client, which gets no byte back; what tells them apart is the
    // error recorded on the server's side.
    EXPECT_EQ(round_trip(server.host(), item.request(server.host())), "") << item.name;
    EXPECT_EQ(error_of(server), item.error) << item.name;
  }
}

TEST(MirrorServer, AnUpgradeOffMediaOrFromAnotherOriginGetsTheForbiddenAnswer) {
  {
    // Sent over a raw socket, so this part also runs where Node is not installed, and the exact
    // bytes can be compared: the answer has no headers, just the status line, a blank line and the
    // text.
    Server server;
    const std::string request = "GET / HTTP/1.1\r\nHost: " + server.host() +
                                "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
                                "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nOrigin: " + server.origin() + "\r\n\r\n";
    EXPECT_EQ(round_trip(server.host(), request), "HTTP/1.1 403 Forbidden\r\n\r\nOrigin/path rejected");
    EXPECT_EQ(error_of(server), (Ending{Kind::handshake_rejected, "Mirror handshake rejected"}));
  }
  // Skipping returns from the test here; the check above has already run.
  if (!test_support::is_executable(BRINDLEX_NODE_EXECUTABLE)) GTEST_SKIP() << "node is not installed";
  struct Case {
    std::string target;
    // Left empty, the listener's own origin is sent, unless `send_origin` is false and the header
    // is left out altogether.
    std::optional<std::string> origin;  // nothing: the listener's own
    bool send_origin = true;
  };
  // In order: a query after the right path, the wrong path, a foreign origin, and no origin. The
  // first shows that the target has to match as a whole.
  const Case cases[] = {
      {"/media?x=1", std::nullopt}, {"/", std::nullopt}, {"/media", "http://localhost"}, {"/media", std::nullopt, false},
  };
  for (const Case& item : cases) {
    Server server;
    std::vector<std::string> argv{BRINDLEX_NODE_EXECUTABLE, std::string(BRINDLEX_MIRROR_TEST_DIR) + "/mirror_peer.mjs",
                                  server.url(item.target)};
    // Without this argument the peer is given no origin to send.
    if (item.send_origin) argv.push_back(item.origin.value_or(server.origin()));
    NodePeer node(argv);
    EXPECT_EQ(node.read_line(), "refused 403 Origin/path rejected") << item.target;
    EXPECT_EQ(error_of(server), (Ending{Kind::handshake_rejected, "Mirror handshake rejected"})) << item.target;
  }
}

TEST(MirrorPages, TheBuiltInPagesAreTheFourResources) {
  const auto pages = mirror_pages();
  // Has to be fatal: the loop below indexes `expected`, which has four entries, by the number of
  // pages.
  ASSERT_EQ(pages.size(), 4U);
  const std::pair<std::string_view, std::string_view> expected[] = {
      {"GET / HTTP/1.1", "<title>Brindlex · Native mirror</title>"},
      {"GET /mirror.js HTTP/1.1", "new WebSocket(`ws://${location.host}/media`)"},
      {"GET /listen/ HTTP/1.1", "<title>Brindlex · Solo for me</title>"},
      {"GET /listen.js HTTP/1.1", "new WebSocket(`ws://${location.host}/media`)"},
  };
  for (std::size_t i = 0; i < pages.size(); ++i) {
    EXPECT_EQ(pages[i].request_line, expected[i].first);
    EXPECT_NE(pages[i].body.find(expected[i].second), std::string_view::npos) << expected[i].first;
    // The pages alternate, HTML at even positions and the script belonging to it right after.
    EXPECT_EQ(pages[i].content_type, i % 2 == 0 ? "text/html; charset=utf-8" : "text/javascript; charset=utf-8");
  }
  // Each HTML page loads its script from the listener itself, which is what the served policy's
  // `script-src 'self'` permits.
  EXPECT_NE(pages[0].body.find(R"(<script type="module" src="/mirror.js">)"), std::string_view::npos);
  EXPECT_NE(pages[2].body.find(R"(<script type="module" src="/listen.js">)"), std::string_view::npos);
}

class MirrorServerSession : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in `SetUp` keeps the test's body from running at all, so the tests below need no
    // check of their own.
    if (!test_support::is_executable(BRINDLEX_NODE_EXECUTABLE)) GTEST_SKIP() << "node is not installed";
  }
  // Returns once the peer has reported "open": the upgrade is done, but no token has been sent.
  // Each test sends its own authentication next.
  static std::unique_ptr<NodePeer> connect(Server& server) {
    auto node = std::make_unique<NodePeer>(std::vector<std::string>{
        BRINDLEX_NODE_EXECUTABLE, std::string(BRINDLEX_MIRROR_TEST_DIR) + "/mirror_peer.mjs", server.url(),
        server.origin()});
    EXPECT_EQ(node->read_line(), "open");
    return node;
  }
};

TEST_F(MirrorServerSession, AuthenticationFailsWithoutACloseFrame) {
  struct Case {
    const char* name;
    std::vector<std::string> commands;
    bool limit_passes = false;  // the session's clock passes the token's 500 ms before the commands
  };
  // The short token is the right one without its first character, 63 of 64, so equal characters
  // are not enough without the full length. The last case shows that even the correct token is
  // refused once the limit has passed.
  const Case cases[] = {
      {"heartbeat first", {R"(send {"type":"heartbeat"})"}},
      {"wrong token", {R"(send {"type":"auth","token":")" + std::string(64, 'f') + R"("})"}},
      {"a token one character short", {R"(send {"type":"auth","token":")" + kToken.substr(1) + R"("})"}},
      {"silence", {}, true},
      {"the right token too late", {R"(send {"type":"auth","token":")" + kToken + R"("})"}, true},
  };
  for (const Case& item : cases) {
    Server server;
    auto node = connect(server);
    // The clock stands still unless a test moves it, so the cases without this flag can't run into
    // the time limit and fail on their message alone.
    if (item.limit_passes) {
      EXPECT_TRUE(server.step_until_ended()) << item.name;
    }
    // Too late, the peer may be gone already: what it is sent then is lost.
    for (const std::string& command : item.commands) (void)node->write_line(command);
    // 1006 is the code a WebSocket client reports by itself when the connection ends without a
    // close frame; it is not sent over the wire. The trailing blank is followed by an empty
    // reason.
    EXPECT_EQ(node->read_line(), "close 1006 ") << item.name << ": the socket closes without a close frame";
    EXPECT_EQ(error_of(server), (Ending{Kind::authentication_rejected, "Mirror authentication rejected"})) << item.name;
  }
}

TEST_F(MirrorServerSession, HelloReportsTheConnectionAndTheTokenDecidesControl) {
  struct Case {
    const char* name;
    std::optional<MirrorSessionKind> kind;
    bool linked;
    std::string token;
    std::string hello;
  };
  const std::string identity =
      R"({"instance":"6f1c2a3e-59b4-4c2d-9e8f-0a1b2c3d4e5f","runtime":"0d9e8f7a-6b5c-4d3e-8f1a-2b3c4d5e6f70","standalone":false})";
  // The cases differ in kind, link and token. A session without an identity reports no audio; the
  // read-only one reports audio and `read_only` true. The control token turns the same read-only
  // kind into `input_only` true and `read_only` false, with other limitations.
  const std::vector<Case> cases = {
      {"standalone", std::nullopt, false, kToken,
       R"({"audio_supported":false,"expires_in_seconds":1799,"identity":null,"input_only":false,"isolated_ui":true,)"
       R"("label":"Test editor","limitations":"Owned editor and private-worker popups only. Popup edges outside the )"
       R"(editor are clipped. GPU-only surfaces and external dialogs may be unsupported. Text is composed in the )"
       R"(browser. No desktop capture or global input injection.","max_height":1200,"max_width":1600,"observer":false,)"
       R"("previous_failure":"HTTP timeout","read_only":false,"type":"hello"})"},
      {"read-only DAW", MirrorSessionKind::daw_read_only, false, kToken,
       R"({"audio_supported":true,"expires_in_seconds":1799,"identity":)" + identity +
           R"(,"input_only":false,"isolated_ui":true,"label":"Test editor","limitations":"Read-only DAW-owned editor )"
           R"(image; separately approved instance output audio. No popup capture, native input or host shutdown. FX )"
           R"(window may be closed.","max_height":1200,"max_width":1600,"observer":false,"previous_failure":"HTTP )"
           R"(timeout","read_only":true,"type":"hello"})"},
      {"control token on an observer link", MirrorSessionKind::daw_read_only, true, kControlToken,
       R"({"audio_supported":false,"expires_in_seconds":1799,"identity":)" + identity +
           R"(,"input_only":true,"isolated_ui":true,"label":"Test editor","limitations":"Opt-in DAW private editor )"
           R"(and owned popups. Input and output audio require separate approval. Audio processing stays direct in )"
           R"(the DAW. No host shutdown, desktop capture or global input injection. GPU-only surfaces and external )"
           R"(dialogs may be unsupported.","max_height":1200,"max_width":1600,"observer":true,"previous_failure":null,)"
           R"("read_only":false,"type":"hello"})"},
  };
  for (const Case& item : cases) {
    std::shared_ptr<base::ManualClock> clock;
    Server server([&](MirrorEndpoint& endpoint) {
      endpoint.isolated_ui = true;
      endpoint.control_token = kControlToken;
      if (item.kind) endpoint.identity = MirrorIdentity{daw_identity(), *item.kind};
      // An observer's own state is a fresh one: the failure of the session's state is not its own.
      endpoint.state->lock()->previous_failure = "HTTP timeout";
      // Has to follow the line that sets the failure: that one writes to the session's state, and
      // the new linked state replaces it in the endpoint afterwards. The third case therefore
      // expects `previous_failure` null.
      if (item.linked) endpoint.state = mirror_state_new(endpoint.state).value();
      // Whole seconds, rounded down.
      endpoint.deadline = endpoint.clock->now() + 1800s - 500ms;
    });
    auto node = connect(server);
    node->write_line(R"(send {"type":"auth","token":")" + item.token + R"("})");
    EXPECT_EQ(node->read_line(), "text " + item.hello) << item.name;
    server.stop();
    std::optional<std::string> line;
    // Skips whatever the session sends before its close. The loop also ends when the peer has no
    // more lines, and the comparison below then fails instead of hanging.
    do {
      line = node->read_line();  // the session's first status and audio description
    } while (line && !line->starts_with("close"));
    // 1005 means the close frame carried no status code, which is how a stopped session ends; an
    // error would give 1011.
    EXPECT_EQ(line, "close 1005 ") << item.name;
    EXPECT_EQ(error_of(server), kOk) << item.name;
  }
}

TEST_F(MirrorServerSession, ASessionErrorClosesWith1011AndItsFirstHundredCharacters) {
  struct Case {
    std::string command;
    MirrorClientError::Kind kind;
    std::string close;
  };
  // "Mirror receive failed: " has 23 characters and the 77 question marks fill it up to 100. For
  // that case the text serves as a label in failure messages, and the expected close is built from
  // the error itself.
  const Case cases[] = {
      {"send not json", MirrorClientError::Kind::invalid_message, "close 1011 Invalid mirror message"},
      {"binary 00", MirrorClientError::Kind::unexpected_frame, "close 1011 Unexpected mirror frame"},
      {"send " + std::string(2049, 'x'), MirrorClientError::Kind::receive_failed,
       "close 1011 " + std::string("Mirror receive failed: ").append(77, '?')},  // only the length is compared below
  };
  for (const Case& item : cases) {
    Server server;
    auto node = connect(server);
    node->write_line(R"(send {"type":"auth","token":")" + kToken + R"("})");
    const auto hello = node->read_line();
    // No deadline was set on this endpoint, so the hello reports null for the remaining time.
    ASSERT_TRUE(hello && hello->starts_with("text {\"audio_supported\":false,\"expires_in_seconds\":null,"));
    // Reading this status first shows that the session is running, so the command that follows
    // fails inside it and not during authentication.
    EXPECT_EQ(node->read_line(), R"(text {"detail":"Connected — capture paused","type":"status"})");
    node->write_line(item.command);
    const auto close = node->read_line();
    ASSERT_TRUE(close);
    const auto result = server.result();
    // The connection must have ended, and with an error; the checks below read that error.
    ASSERT_TRUE(result && !*result);
    EXPECT_EQ(result->error().kind, Kind::client_failed) << item.close;
    EXPECT_EQ(result->error().client.kind, item.kind) << item.close;
    const std::string text = result->error().text();
    // Picks out the oversized message. The rest of its error text is not fixed here, so the close
    // is compared with the first 100 characters of the recorded error. A close frame has room for
    // 123 bytes of reason, so a long text could not be sent whole.
    if (item.command.size() > 2000) {
      EXPECT_TRUE(text.starts_with("Mirror receive failed: ")) << text;
      EXPECT_EQ(*close, "close 1011 " + text.substr(0, 100));
    } else {
      // Short texts arrive uncut, so the reason the client sees and the error the server keeps
      // must be the same.
      EXPECT_EQ(*close, item.close);
      EXPECT_EQ("close 1011 " + text, item.close);
    }
  }
}

}  // namespace
}  // namespace brindlex::plugin_host::native_mirror
