// The transport's parts in process: hello, errors, detail bounds, outcome counting, the upgrade
// router, and a running transport with a test relay behind its RPC routes.

#include "brindlex/daemon/transport/transport.hpp"
#include "brindlex/daemon/live_topology/live_topology_service.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "brindlex/daemon/transport/connection_outcome.hpp"
#include "brindlex/daemon/transport/upgrade_route.hpp"
#include "brindlex/platform/socket.hpp"
#include "brindlex/test_support/eventually.hpp"
#include "test_support.hpp"

namespace brindlex::daemon {
namespace {

using namespace std::chrono_literals;

using testing::CapturingSink;

TEST(ServerHello, HasTheFixedBytesAndRefusesLimitsBeyond32Bits) {
  const ServerHello expected = {0x51, 0x58, 0x57, 0x53, 0x01, 0x00, 0x00, 0x1C, 0x00, 0x00, 0x20, 0x00, 0x00, 0x00,
                                0x20, 0x00, 0x00, 0x00, 0x3A, 0x98, 0x00, 0x00, 0x75, 0x30, 0x00, 0x00, 0x00, 0x20};
  // Default settings are compared byte for byte, so a change of layout fails here, and so does a
  // change of a default that the hello carries.
  EXPECT_EQ(daemon_build_server_hello(TransportSettings{}).value(), expected);

  struct Case {
    TransportSettings settings;
    std::string text;
  };
  // Each object gets one value out of range and keeps the other defaults, so a refusal can only
  // come from that field.
  TransportSettings frame, message, ping, idle, connections;
  // 1 << 32 is 4294967296, one more than a u32 holds. Cut to 32 bits it would become 0 and go out
  // as a valid-looking limit.
  frame.max_websocket_frame_bytes = 1ULL << 32;
  message.max_websocket_message_bytes = 1ULL << 32;
  ping.ping_interval = std::chrono::milliseconds(1LL << 32);
  idle.idle_timeout = std::chrono::milliseconds(1LL << 32);
  connections.max_websocket_connections = 1ULL << 32;
  const Case cases[] = {
      {frame, "invalid WebSocket transport settings: frame limit must fit a u32"},
      {message, "invalid WebSocket transport settings: message limit must fit a u32"},
      {ping, "invalid WebSocket transport settings: duration milliseconds must fit a u32"},
      {idle, "invalid WebSocket transport settings: duration milliseconds must fit a u32"},
      {connections, "invalid WebSocket transport settings: connection limit must fit a u32"},
  };
  for (const auto& test : cases) {
    const auto hello = daemon_build_server_hello(test.settings);
    // Stops the test if the hello was built, since there is then no error to read below.
    ASSERT_FALSE(hello.has_value());
    EXPECT_EQ(hello.error().text(), test.text);
  }
}

TEST(TransportError, RendersEveryKind) {
  using Kind = TransportError::Kind;
  // The third value is a count and shows only in the last text. The kinds with an empty detail end
  // without a colon and tail.
  const std::pair<TransportError, std::string> cases[] = {
      {{Kind::listener_configuration, "Bad file descriptor", 0},
       "could not configure the reserved listener for WebSocket transport: Bad file descriptor"},
      {{Kind::accept_worker_start, "Resource temporarily unavailable", 0},
       "could not start the WebSocket accept worker: Resource temporarily unavailable"},
      {{Kind::authority_start, "x", 0}, "could not start the authoritative state worker: x"},
      {{Kind::stopped_already, {}, 0}, "the WebSocket accept worker panicked"},
      {{Kind::accept_loop_failed, "y", 0}, "the WebSocket accept loop failed: y"},
      {{Kind::authority_failed, "z", 0}, "the authoritative state worker failed: z"},
      {{Kind::connection_workers_ended_by_exception, {}, 1}, "1 WebSocket connection worker(s) panicked"},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(error.text(), text);
}

TEST(BoundDiagnosticDetail, CutsAtACharacterBoundaryWithAnEllipsis) {
  EXPECT_EQ(bound_diagnostic_detail(std::string(512, 'a')), std::string(512, 'a'));
  // One byte too many: 509 bytes kept and three dots make 512, which just fills the bound.
  EXPECT_EQ(bound_diagnostic_detail(std::string(513, 'a')), std::string(509, 'a') + "...");
  // "é" is two bytes; at 508 and 509 it straddles the cut and must go whole.
  const std::string straddling = std::string(508, 'a') + "\xc3\xa9" + std::string(10, 'b');
  // The text has 508 + 2 + 10 = 520 bytes. A cut at 509 would leave half a character, so it moves
  // back to 508 and the result is 511 bytes.
  EXPECT_EQ(bound_diagnostic_detail(straddling), std::string(508, 'a') + "...");
}

TEST(ConnectionOutcome, CountsEveryOutcomeEvenWhenNothingIsLogged) {
  auto sink = std::make_shared<CapturingSink>();
  // At level "error" none of the outcomes below is written, yet each call must still reach the
  // counters.
  const auto quiet = Logger::make("error", sink).value();
  // Both halves of the test add to these counters, so the later checks build on the earlier
  // counts.
  TransportCounters counters;
  const ConnectionIdentity who{"127.0.0.1:5", 7, "id"};
  log_connection_outcome(ConnectionOutcome::closed_with(CloseDiagnostic::idle_timeout, "idle"), who, counters, quiet);
  log_connection_outcome(ConnectionOutcome::closed_with(CloseDiagnostic::source_topology_changed, "x"), who, counters,
                         quiet);
  log_connection_outcome(ConnectionOutcome::closed_with(CloseDiagnostic::binary_required, "x"), who, counters, quiet);
  log_connection_outcome(ConnectionOutcome::closed_with(CloseDiagnostic::message_too_large, "x"), who, counters, quiet);
  log_connection_outcome(ConnectionOutcome::shutdown(), who, counters, quiet);
  log_connection_outcome(ConnectionOutcome::origin_forbidden(), who, counters, quiet);
  log_connection_outcome(ConnectionOutcome::abrupt("gone"), who, counters, quiet);
  EXPECT_TRUE(sink->lines().empty());
  EXPECT_EQ(counters.websocket_idle_timeouts.load(), 1U);
  // Four of the closes carry a diagnostic, but this count stays at 1: idle time-outs and oversize
  // messages have counters of their own.
  EXPECT_EQ(counters.protocol_error_closes.load(), 1U);
  EXPECT_EQ(counters.websocket_oversize_rejections.load(), 1U);
  EXPECT_EQ(counters.websocket_clean_disconnects.load(), 1U);
  // The forbidden origin lands here: it is refused during the upgrade, before there is a WebSocket
  // to close.
  EXPECT_EQ(counters.websocket_handshake_rejections.load(), 1U);
  EXPECT_EQ(counters.websocket_abrupt_disconnects.load(), 1U);

  // Uses the same sink, which is still empty, so the single line found next belongs to the call
  // that follows.
  const auto loud = Logger::make("info", sink).value();
  log_connection_outcome(ConnectionOutcome::closed_with(CloseDiagnostic::idle_timeout, "no valid peer activity"), who,
                         counters, loud);
  ASSERT_EQ(sink->lines().size(), 1U);
  const std::string line = sink->lines()[0];
  // The event names the diagnostic twice, as the numeric close code and as the text that the close
  // frame uses as its reason.
  EXPECT_NE(line.find("\"websocket_close_code\":4001"), std::string::npos) << line;
  EXPECT_NE(line.find("\"code\":\"idle_timeout\""), std::string::npos) << line;
  EXPECT_NE(line.find("\"connection_id\":7"), std::string::npos) << line;

  // A repeat its service counts instead of reporting is counted here too, and not logged.
  auto repeat = ConnectionOutcome::abrupt("provider is not registered for its instance");
  repeat.logged = false;
  log_connection_outcome(repeat, who, counters, loud);
  EXPECT_EQ(sink->lines().size(), 1U);
  // One from the quiet half and one from this repeat.
  EXPECT_EQ(counters.websocket_abrupt_disconnects.load(), 2U);
}

TEST(UpgradeRoute, RoutesByExactPath) {
  // A query is cut off before the comparison, but a trailing slash or other letter case makes a
  // different path. Unmatched paths go to live topology and are not refused here.
  const std::pair<std::string_view, UpgradeRoute> cases[] = {
      {"/", UpgradeRoute::live_topology},
      {"/presets/v1", UpgradeRoute::preset_browser},
      {"/presets/v1?x=1", UpgradeRoute::preset_browser},
      {"/presets/v1/", UpgradeRoute::live_topology},
      {"/PRESETS/v1", UpgradeRoute::live_topology},
      {"/preset-provider/v1", UpgradeRoute::preset_provider},
      {"/auditions/v1", UpgradeRoute::audition_browser},
      {"/auditions/provider/v1", UpgradeRoute::audition_provider},
  };
  for (const auto& [target, route] : cases) EXPECT_EQ(upgrade_route_of(target), route) << target;
}

TEST(UpgradeRoute, LoopbackOriginsOnly) {
  const std::pair<std::string_view, bool> cases[] = {
      {"http://localhost:5173", true}, {"http://LOCALHOST", true},     {"http://127.0.0.1:1", true},
      {"http://[::1]:8080", true},     {"http://localhost:", true},    {"http://127.0.0.2", false},
      {"https://localhost", false},    {"http://localhost/", false},   {"http://user@localhost", false},
      {"null", false},                 {"", false},                    {"http://", false},
      {"http://localhost:80a", false}, {"http://[::1", false},         {"http://localhost#x", false},
      {"http://localhost?x", false},   {"http://localhost\x7f", false}, {"http://::1", false},
  };
  for (const auto& [origin, loopback] : cases) EXPECT_EQ(is_loopback_origin(origin), loopback) << origin;
  // The host check takes the bare address, without the brackets that the origin form requires.
  EXPECT_TRUE(is_loopback_origin_host("::1"));
  // The added leading zero makes this a different host, although a lenient parser would read it as
  // 127.0.0.1.
  EXPECT_FALSE(is_loopback_origin_host("127.0.0.01"));
}

TEST(UpgradeRoute, ClassSlotsNeverPassTheirLimitUnderConcurrentTakers) {
  // Declared before the slots, so it outlives them: a slot gives its unit back to this gauge when
  // it is destroyed.
  std::atomic<std::uint64_t> gauge{0};
  std::atomic<int> taken{0};
  // Sized up front and never grown while the threads run, so the reference each thread holds to
  // its slot stays valid.
  std::vector<std::unique_ptr<ConnectionClassSlot>> slots(64);
  std::vector<std::thread> takers;
  for (auto& slot : slots) {
    slot = std::make_unique<ConnectionClassSlot>();
    takers.emplace_back([&gauge, &taken, &slot] {
      // 64 threads compete for 36 units: 36 calls must succeed and 28 must fail, whatever the
      // order.
      if (slot->try_take(gauge, 36)) ++taken;
    });
  }
  // All threads must be done before the counts are read and before clear() destroys the slots they
  // use.
  for (auto& taker : takers) taker.join();
  EXPECT_EQ(taken.load(), 36);
  // A refused taker must leave no trace in the gauge, or it would stand above 36 here.
  EXPECT_EQ(gauge.load(), 36U);
  // This also destroys the 28 slots that took nothing. If they gave back a unit too, the unsigned
  // gauge would wrap below zero.
  slots.clear();
  EXPECT_EQ(gauge.load(), 0U) << "every slot gives its unit back";
}

TEST(UpgradeRoute, TheSubprotocolIsNegotiatedOnlyForLiveTopologyAndOnlyWhenListed) {
  struct Case {
    std::string target;
    std::string offered;
    bool negotiated;
  };
  // The offer is a comma-separated list whose entries may have spaces or tabs around them. The
  // name itself must match in exact letter case.
  const Case cases[] = {
      {"/", "chat, brindlex.live-topology.v1", true},
      {"/", "BRINDLEX.LIVE-TOPOLOGY.V1", false},
      {"/", "", false},
      {"/", "chat,\tbrindlex.live-topology.v1\t", true},
  };
  for (const auto& test : cases) {
    net::HttpRequestHead request;
    request.method = "GET";
    request.target = test.target;
    // An empty offer stands for a request without the header, not for a header with an empty
    // value.
    if (!test.offered.empty()) request.headers.add("Sec-WebSocket-Protocol", test.offered);
    TransportCounters counters;
    UpgradeDecision decision;
    // The prepared 101 head goes in and comes back as the answer, with the subprotocol header
    // added when one was agreed. The decision is filled in alongside.
    auto answer = route_websocket_upgrade(request, net::HttpResponseHead{101, "Switching Protocols", 1, {}}, decision,
                                          TransportSettings{}, counters);
    // A response head means the upgrade goes on: a missing or unknown subprotocol is no ground for
    // refusal.
    ASSERT_TRUE(std::holds_alternative<net::HttpResponseHead>(answer.answer)) << test.offered;
    const auto& head = std::get<net::HttpResponseHead>(answer.answer);
    EXPECT_EQ(decision.subprotocol_negotiated, test.negotiated) << test.offered;
    EXPECT_EQ(head.headers.find("Sec-WebSocket-Protocol") != nullptr, test.negotiated) << test.offered;
    // The counters are new for each case, so 1 means this connection was counted whether or not a
    // subprotocol was agreed.
    EXPECT_EQ(counters.live_topology_connections.load(), 1U);
  }
}

// A relay that echoes every message back until the peer closes or the stop.
class EchoRelay final : public RpcRouteHandler {
 public:
  // Called once for each connection, on that connection's worker thread, so calls may overlap when
  // one relay serves several peers.
  base::Result<void, RpcRelayError> serve(net::WebSocketConnection& connection, bool provider,
                                          const net::StopSignal& stop) override {
    providers_ += provider ? 1 : 0;
    // The stop is looked at between reads only, so a silent peer delays it until its read times
    // out.
    while (!stop.stop_requested()) {
      auto event = connection.read();
      if (!event) {
        // A time-out only means that nothing came. The loop goes round to look at the stop again.
        if (event.error().is_timeout()) continue;
        // The message passed the connection's size limit. The peer is told with the close code
        // that the error carries, then the connection ends.
        if (event.error().is_capacity()) {
          (void)connection.close(net::CloseFrame{event.error().close_code(), "too large"});  // ends either way
        }
        // Other read failures, such as a peer that vanished, count as an ordinary end and not as a
        // relay error.
        return {};
      }
      if (event->kind == net::WebSocketEvent::Kind::text) {
        if (!connection.send_text(event->text())) return std::unexpected(RpcRelayError{"echo failed"});
      }
      if (event->kind == net::WebSocketEvent::Kind::close) return {};
    }
    return {};
  }
  // Atomic because workers add to it while the test thread reads it.
  std::atomic<int> providers_{0};
};

// Starts a transport and keeps what a test looks at. The failure callback holds a pointer to this
// object, so it must stay where it was built.
struct RunningTransport {
  std::uint16_t port = 0;
  std::shared_ptr<CapturingSink> sink = std::make_shared<CapturingSink>();
  std::unique_ptr<DaemonTransport> transport;
  // Raised from the transport's callback and polled by the test thread, hence atomic.
  std::atomic<int> listener_failures{0};

  explicit RunningTransport(WebSocketTransportOptions options, std::optional<net::TcpListener> listener = {}) {
    if (!options.live_topology) options.live_topology = authority_live_topology();
    if (!listener) {
      // Port 0 lets the system pick a free port, which is read back below, so tests do not collide
      // on a fixed number.
      listener = net::TcpListener::bind(net::SocketAddress::loopback_v4(0)).value();
      // Set only for a listener bound here. With one passed in, the port stays 0 and open() has
      // nowhere to connect.
      port = listener->local_address().value().port();
    }
    auto logger = std::make_shared<const Logger>(Logger::make("info", sink).value());
    transport = start_daemon_transport(std::move(*listener),
                                       TransportStart{base::Uuid::random_v4().value(), logger,
                                                      [this] { ++listener_failures; }},
                                       std::move(options))
                    .value();
  }

  // Returns the result unopened, so a test can also look at the handshake status of a refusal.
  base::Result<net::WebSocketConnection, net::ConnectError> open(std::string_view path) const {
    return net::connect_websocket("ws://127.0.0.1:" + std::to_string(port) + std::string(path), {}, {});
  }
};

TEST(WebSocketTransport, RpcRoutesReachTheirRelayWithTheirOwnLimitsAndClasses) {
  auto presets = std::make_shared<EchoRelay>();
  auto auditions = std::make_shared<EchoRelay>();
  WebSocketTransportOptions options;
  // The preset relay comes first, then the audition relay. Separate objects show which service a
  // connection reached.
  options.rpc = {presets, auditions};
  RunningTransport running(std::move(options));

  auto provider = running.open("/preset-provider/v1").value();
  ASSERT_TRUE(provider.send_text("ping"));
  auto echoed = provider.read();
  ASSERT_TRUE(echoed.has_value()) << echoed.error().text();
  EXPECT_EQ(echoed->text(), "ping");
  // The relay counts before it reads its first message, so once the echo is back this count is
  // settled.
  EXPECT_EQ(presets->providers_.load(), 1);

  // Audition connections take messages of up to 32768 bytes; presets keep the 8192 limit.
  const std::string large(20000, 'x');
  // 20000 bytes lie between the two limits, so the same text must pass here and fail on the preset
  // route.
  auto audition = running.open("/auditions/v1").value();
  ASSERT_TRUE(audition.send_text(large));
  auto back = audition.read();
  ASSERT_TRUE(back.has_value()) << back.error().text();
  EXPECT_EQ(back->text().size(), large.size());
  auto browser = running.open("/presets/v1").value();
  ASSERT_TRUE(browser.send_text(large));
  // The relay meets the 8192-byte limit and ends the connection (with a 1009 close, or a reset when
  // the rest of the message was still unread): no echo comes back either way.
  auto refused = browser.read();
  while (refused && refused->kind == net::WebSocketEvent::Kind::ping) refused = browser.read();
  // A reset leaves nothing to check. Only a close frame that did arrive must carry the right code.
  if (refused) {
    ASSERT_EQ(refused->kind, net::WebSocketEvent::Kind::close);
    EXPECT_EQ(refused->close->code, net::close_code::message_too_big);
  }

  // 36 browsers at once fill their class; providers have classes of their own.
  std::vector<net::WebSocketConnection> browsers;
  // The open audition connection takes the first of the 36 places, so 35 more are opened below.
  browsers.push_back(std::move(audition));
  while (browsers.size() < 36) {
    // Alternates between the two services to show that their browsers share one class instead of
    // having 36 places each.
    auto opened = running.open(browsers.size() % 2 == 0 ? "/presets/v1" : "/auditions/v1");
    ASSERT_TRUE(opened.has_value()) << browsers.size() << ": " << opened.error().text();
    browsers.push_back(std::move(*opened));
  }
  const auto full = running.open("/presets/v1");
  ASSERT_FALSE(full.has_value());
  // The 37th browser is refused during the handshake, so the client sees an HTTP status and no
  // close frame.
  EXPECT_EQ(full.error().handshake.status, 503);
  EXPECT_TRUE(running.open("/auditions/provider/v1").has_value());

  const auto report = running.transport->stop().value();
  // One preset provider, one audition, the preset browser that sent too much, 35 more browsers and
  // one audition provider make 39. The refused one counts only as a rejection.
  EXPECT_EQ(report.websocket_connections, 39U);
  EXPECT_EQ(report.websocket_handshake_rejections, 1U);
  const auto again = running.transport->stop();
  ASSERT_FALSE(again.has_value()) << "a transport stops once";
  EXPECT_EQ(again.error().kind, TransportError::Kind::stopped_already);
}

// Peers that send a head one byte at a time, and open a new connection whenever the daemon ends one.
class Tricklers {
 public:
  // All streams are opened before the thread starts. From then on only the thread touches them, so
  // they need no lock.
  Tricklers(std::uint16_t port, std::size_t count) : port_(port) {
    for (std::size_t index = 0; index < count; ++index) streams_.push_back(open());
    thread_ = std::jthread([this](const std::stop_token& stop) {
      const std::uint8_t byte = 'a';
      while (!stop.stop_requested()) {
        for (auto& stream : streams_) {
          // A write to a connection the daemon has just closed can still succeed, so an end may be
          // noticed a round or more later.
          if (stream.write({&byte, 1})) continue;
          ++ended_;
          // Replaces the ended stream at once, so the pressure on the daemon stays at the same
          // number of connections.
          stream = open();
        }
        // One byte per stream and round, so at most about 100 bytes a second on each: never
        // silent, never finished.
        std::this_thread::sleep_for(10ms);
      }
    });
  }
  [[nodiscard]] int ended() const { return ended_.load(); }

 private:
  net::TcpStream open() const {
    auto stream = net::TcpStream::connect(net::SocketAddress::loopback_v4(port_), 5000ms).value();
    // Keeps a stalled write from holding the thread for good, which would also block the join at
    // destruction.
    stream.set_write_timeout(1000ms);
    // A whole request line and a header left open. The bytes that follow only lengthen its value,
    // so the blank line that ends a head never comes.
    constexpr std::string_view kStart = "GET /presets/v1 HTTP/1.1\r\nX-Slow: ";
    EXPECT_TRUE(stream.write_all({reinterpret_cast<const std::uint8_t*>(kStart.data()), kStart.size()}));
    return stream;
  }
  std::uint16_t port_;
  std::vector<net::TcpStream> streams_;
  std::atomic<int> ended_{0};
  std::jthread thread_;  // last: stopped and joined before the streams go
};

TEST(WebSocketTransport, BrowsersGetInWhileSlowHeadsTrickle) {
  auto relay = std::make_shared<EchoRelay>();
  WebSocketTransportOptions options;
  // One relay serves both services here, since this test asks only whether browsers are served at
  // all.
  options.rpc = {relay, relay};
  RunningTransport running(std::move(options));
  // 140 slow heads are more than the 132 workers of every class together.
  const Tricklers slow(running.port, 140);
  std::vector<net::WebSocketConnection> browsers;
  // 24 stays below the class limit of 36, so a refusal here cannot come from a full class. The
  // vector keeps them all open together.
  for (int index = 0; index < 24; ++index) {
    auto opened = running.open(index % 2 == 0 ? "/presets/v1" : "/auditions/v1");
    ASSERT_TRUE(opened.has_value()) << "browser " << index << ": " << opened.error().text();
    browsers.push_back(std::move(*opened));
  }
  // A round trip on the last browser shows that the relay really runs for it, beyond an accepted
  // upgrade.
  ASSERT_TRUE(browsers.back().send_text("still served"));
  auto echoed = browsers.back().read();
  ASSERT_TRUE(echoed.has_value()) << echoed.error().text();
  EXPECT_EQ(echoed->text(), "still served");
}

TEST(WebSocketTransport, AHeadThatTakesLongerThanItsLimitIsCut) {
  WebSocketTransportOptions options;
  options.settings.handshake_timeout = 300ms;
  RunningTransport running(std::move(options));
  // Taken before the slow peer connects, so the measured time cannot come out shorter than the
  // daemon's own.
  const auto started = std::chrono::steady_clock::now();
  const Tricklers slow(running.port, 1);
  (void)test_support::eventually([&] { return slow.ended() != 0; }, 20s, 10ms);
  ASSERT_GE(slow.ended(), 1) << "a head dripping for 20 s was never cut";
  // A byte arrives about every 10 ms, so the limit must cover the whole head and not the gap
  // between bytes. 250 ms leaves some slack below the 300 ms limit.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 250ms);
  const auto report = running.transport->stop().value();
  // At least one, not exactly one: the slow peer connects again after each cut and may be cut
  // again before the stop.
  EXPECT_GE(report.websocket_handshake_rejections, 1U);
  EXPECT_EQ(report.websocket_connections, 0U);
}

TEST(WebSocketTransport, AboveTheWorkerCeilingTheBusyAnswerArrivesWhole) {
  // One live-topology worker and no other class: the ceiling is one.
  WebSocketTransportOptions options;
  // The worker ceiling follows from these class limits: with no browsers and no providers, 1 + 0 +
  // 0 leaves a single worker.
  options.settings.max_websocket_connections = 1;
  options.settings.max_rpc_browser_connections = 0;
  options.settings.max_provider_connections_per_service = 0;
  RunningTransport running(std::move(options));
  // Kept open to the end of the test, so the only worker stays taken while the second peer
  // connects.
  auto first = running.open("/");
  ASSERT_TRUE(first.has_value()) << first.error().text();
  // A plain TCP stream in place of the WebSocket client, so the answer can be compared byte for
  // byte.
  auto above = net::TcpStream::connect(net::SocketAddress::loopback_v4(running.port), 5000ms).value();
  above.set_read_timeout(5000ms);
  // Sent before the answer is read: the answer must still arrive whole, not as a reset.
  constexpr std::string_view kRequest =
      "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
      "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
  ASSERT_TRUE(above.write_all({reinterpret_cast<const std::uint8_t*>(kRequest.data()), kRequest.size()}));
  std::string answer;
  std::array<std::uint8_t, 512> buffer{};
  // Reads may split the answer anywhere, so pieces are joined until the daemon ends the stream. An
  // error or time-out also ends the loop, and a partial answer then fails the comparison.
  for (auto count = above.read(buffer); count && *count > 0; count = above.read(buffer)) {
    answer.append(reinterpret_cast<const char*>(buffer.data()), *count);
  }
  EXPECT_EQ(answer, busy_answer());
  const auto report = running.transport->stop().value();
  // Turned away before a worker took it, so it has a counter apart from the handshake rejections.
  EXPECT_EQ(report.ceiling_rejections, 1U);
}

TEST(WebSocketTransport, ShortenedSettingsCloseAnIdlePeerWith4001) {
  WebSocketTransportOptions options;
  // The ping interval must be well below the idle time-out, so that a ping goes out before the
  // peer is given up.
  options.settings.ping_interval = 100ms;
  options.settings.idle_timeout = 300ms;
  RunningTransport running(std::move(options));
  net::ConnectOptions connect;
  // Timed from before the connection: the server's idle clock starts when it accepts, which can be
  // well before a loaded machine lets the connect return.
  const auto started = std::chrono::steady_clock::now();
  // The client leaves pings unanswered. A pong would count as activity and keep the connection
  // from going idle.
  auto client = net::connect_websocket("ws://127.0.0.1:" + std::to_string(running.port) + "/", connect,
                                       net::CodecSettings{.answer_pings = false})
                    .value();
  int pings = 0;
  std::optional<net::CloseFrame> close;
  for (;;) {
    auto event = client.read();
    // The loop runs on past the close frame until reading fails, so a surplus ping would still be
    // counted.
    if (!event) break;
    if (event->kind == net::WebSocketEvent::Kind::ping) {
      ++pings;
      EXPECT_EQ(event->payload, (std::vector<std::uint8_t>{0, 0, 0, 0, 0, 0, 0, 1}));
    }
    if (event->kind == net::WebSocketEvent::Kind::close) close = event->close;
  }
  EXPECT_GE(std::chrono::steady_clock::now() - started, 250ms) << "not closed long before the idle time-out";
  // At one ping every 100 ms, a second would be due at about 200 ms, before the 300 ms time-out.
  // The unanswered first one holds it back.
  EXPECT_EQ(pings, 1) << "one ping, unanswered, and no second while it is outstanding";
  ASSERT_TRUE(close.has_value());
  EXPECT_EQ(close->code, 4001);
  EXPECT_EQ(close->reason, "idle_timeout");
  const auto report = running.transport->stop().value();
  EXPECT_EQ(report.websocket_idle_timeouts, 1U);
}

TEST(WebSocketTransport, AFailedListenerIsReportedAtOnceAndAtStop) {
  // A connected socket is no listener: accepting on it fails for good.
  auto server = platform::listen_tcp(*platform::IpEndpoint::from_numeric_host("127.0.0.1", 0), 1).value();
  // The client end of a real connection. The server socket stays in scope, so the connection is
  // not torn down meanwhile.
  auto client = platform::connect_tcp(platform::local_endpoint(server).value(), 2000ms, nullptr).value();
  // Adopting succeeds although the socket does not listen, so the failure shows up only when the
  // running transport accepts.
  auto not_listening = net::TcpListener::adopt(std::move(client)).value();
  RunningTransport running(WebSocketTransportOptions{}, std::move(not_listening));
  (void)test_support::eventually([&] { return running.listener_failures.load() != 0; }, test_support::kEventuallyLimit, 10ms);
  // Exactly one report: the accept loop ends on this error instead of trying again and reporting
  // each time.
  EXPECT_EQ(running.listener_failures.load(), 1);
  const auto stopped = running.transport->stop();
  // The same failure comes back from stop(), so a caller that missed the callback still learns of
  // it.
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error().kind, TransportError::Kind::accept_loop_failed);
  // On Linux, accept on a socket that does not listen fails with EINVAL, number 22, and the text
  // passes on the system's words.
  EXPECT_EQ(stopped.error().text(), "the WebSocket accept loop failed: accept: Invalid argument (os error 22)");
}

}  // namespace
}  // namespace brindlex::daemon
