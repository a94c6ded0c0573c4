// The daemon's WebSocket transport from outside: the real brindlex-daemon, driven by test clients
// over loopback.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <set>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "brindlex/net/http.hpp"
#include "brindlex/net/websocket.hpp"
#include "brindlex/protocol/frame.hpp"
#include "brindlex/protocol/transport.hpp"
#include "brindlex/test_support/child_process.hpp"
#include "brindlex/test_support/eventually.hpp"
#include "brindlex/test_support/ports.hpp"
#include "brindlex/test_support/spawned_program.hpp"
#include "brindlex/test_support/temporary_folder.hpp"

namespace brindlex::e2e {
namespace {

using Json = nlohmann::ordered_json;
using test_support::RunningProgram;
using test_support::TemporaryFolder;
using namespace std::chrono_literals;

// Compared as a whole, byte for byte. The length 21 is the 20 characters of "brindlex:server_busy"
// plus the newline, so a changed body needs a changed Content-Length.
constexpr std::string_view kBusyAnswer =
    "HTTP/1.1 503 Service Unavailable\r\nConnection: close\r\nContent-Type: text/plain; charset=utf-8\r\n"
    "Content-Length: 21\r\n\r\nbrindlex:server_busy\n";
// Live topology 32, RPC browsers 36, two provider services of 32.
constexpr int kWorkerCeiling = 132;

// The span borrows the text's memory. Passing a temporary such as upgrade_request(...) works
// within one call expression, but a stored span would outlive its string.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::string upgrade_request(std::string_view target, const std::vector<std::string>& extra_lines) {
  std::string request = "GET " + std::string(target) +
                        " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
                        "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
  // Lines go in unchanged, so a case can send an empty Origin or the same header twice. The last
  // CRLF, added below, ends the head.
  for (const auto& line : extra_lines) request += line + "\r\n";
  return request + "\r\n";
}

// Everything the daemon writes until it closes the connection (or the time-out).
std::string read_to_end(net::TcpStream& stream) {
  std::string received;
  std::array<std::uint8_t, 4096> buffer{};
  for (;;) {
    auto count = stream.read(buffer);
    // An error, a time-out included, ends the loop just as the end of the stream does. Callers get
    // what had arrived and cannot tell the two apart.
    if (!count || *count == 0) return received;
    received.append(reinterpret_cast<const char*>(buffer.data()), *count);
  }
}

// A field as a number, whatever its JSON number type.
std::uint64_t number(const Json& value) { return value.is_number() ? value.get<std::uint64_t>() : ~0ULL; }

// GoogleTest builds a fresh fixture for each test, so each one has its own daemon, port and home
// folder, and its log counts cover that test's connections alone.
class Transport : public ::testing::Test {
 protected:
  void SetUp() override {
    daemon_ = std::make_unique<RunningProgram>(
        BRINDLEX_DAEMON_PROGRAM, std::vector<std::string>{"--runtime-dir", (home_.path() / "run").string()},
        std::map<std::string, std::string>{{"HOME", home_.path().string()},
                                           {"BRINDLEX_DAEMON_PORT", std::to_string(port_)}});
    // The ready line has to appear before a test connects. A fatal failure here also keeps the
    // test body from running.
    ASSERT_TRUE(daemon_->wait_for_stdout("\"daemon_ready\"", 10s)) << daemon_->stderr_text();
  }

  // The time-outs bound each blocking call, so a silent daemon makes a test fail instead of
  // hanging it.
  net::TcpStream connect() {
    auto stream = net::TcpStream::connect(net::SocketAddress::loopback_v4(port_), 2000ms).value();
    stream.set_read_timeout(5000ms);
    stream.set_write_timeout(5000ms);
    return stream;
  }

  // The status and the body of the daemon's answer to an upgrade request.
  std::pair<int, std::string> upgrade(std::string_view target, const std::vector<std::string>& extra_lines) {
    auto stream = connect();
    EXPECT_TRUE(stream.write_all(bytes_of(upgrade_request(target, extra_lines))));
    auto head = net::read_head(stream);
    // Status 0 matches no expected status, so a missing answer fails the caller's comparison, with
    // the error text in place of the body.
    if (!head) return {0, head.error().text()};
    auto parsed = net::parse_response_head(head->head).value();
    // Returns without reading on: an upgraded connection stays open and carries WebSocket frames,
    // so read_to_end would collect those instead of a body.
    if (parsed.status == 101) return {101, {}};
    // The read that completed the head may already have taken part of the body. Joining both
    // pieces gives the same text however the bytes were split.
    std::string body(head->rest.begin(), head->rest.end());
    return {parsed.status, body + read_to_end(stream)};
  }

  // The hello is still unread when this returns, so a caller has to take it off before it looks at
  // later messages.
  net::WebSocketConnection open_live(const std::vector<std::string>& subprotocols = {}) {
    net::ConnectOptions options;
    options.subprotocols = subprotocols;
    return net::connect_websocket("ws://127.0.0.1:" + std::to_string(port_) + "/", options, {}).value();
  }

  // Stops the daemon and returns its log lines.
  std::vector<Json> stop_daemon() {
    // The output is read only after the exit, when the log is complete. Parsing also requires each
    // stdout line to be JSON, because Json::parse throws on anything else.
    daemon_->send_signal(SIGINT);
    EXPECT_EQ(daemon_->wait_for_exit(10s), 0) << daemon_->stderr_text();
    std::vector<Json> lines;
    std::istringstream output(daemon_->stdout_text());
    for (std::string line; std::getline(output, line);) lines.push_back(Json::parse(line));
    return lines;
  }

  // Keeps the order of the log, which lets tests compare entries by index. Each line must have
  // fields.event, since the const lookup cannot add a missing key.
  static std::vector<Json> events(const std::vector<Json>& lines, std::string_view event) {
    std::vector<Json> found;
    for (const auto& line : lines) {
      if (line["fields"]["event"] == event) found.push_back(line["fields"]);
    }
    return found;
  }

  // Members are destroyed in reverse order, so the daemon's handle goes before the folder the
  // daemon was running in. SetUp relies on the folder and the port being initialised already.
  TemporaryFolder home_{"brindlex-transport-e2e"};
  std::uint16_t port_ = test_support::free_loopback_port();
  std::unique_ptr<RunningProgram> daemon_;
};

TEST_F(Transport, ALiveTopologyClientGetsTheExactHelloFirstAndTheSubprotocolWhenItAsks) {
  const std::vector<std::uint8_t> hello = {0x51, 0x58, 0x57, 0x53, 0x01, 0x00, 0x00, 0x1C, 0x00, 0x00,
                                           0x20, 0x00, 0x00, 0x00, 0x20, 0x00, 0x00, 0x00, 0x3A, 0x98,
                                           0x00, 0x00, 0x75, 0x30, 0x00, 0x00, 0x00, 0x20};
  struct Case {
    std::vector<std::string> subprotocols;
    bool negotiated;
  };
  // Without an offer no subprotocol is chosen. A known name is found even behind an unknown one,
  // but it has to match in case: the upper-case spelling still connects, only without a
  // subprotocol.
  const Case cases[] = {{{}, false}, {{"chat", "brindlex.live-topology.v1"}, true}, {{"BRINDLEX.LIVE-TOPOLOGY.V1"}, false}};
  for (const auto& test : cases) {
    net::ConnectOptions options;
    options.subprotocols = test.subprotocols;
    // The path differs from the "/" used elsewhere to show that a path without a route of its own
    // also reaches the live topology.
    auto connection = net::connect_websocket("ws://127.0.0.1:" + std::to_string(port_) + "/any/path", options, {});
    ASSERT_TRUE(connection.has_value()) << connection.error().text();
    const auto* chosen = connection->handshake_response()->headers.find("Sec-WebSocket-Protocol");
    EXPECT_EQ(chosen != nullptr, test.negotiated);
    auto first = connection->read();
    ASSERT_TRUE(first.has_value()) << first.error().text();
    EXPECT_EQ(first->kind, net::WebSocketEvent::Kind::binary);
    EXPECT_EQ(first->payload, hello);
  }
}

// Both rounds use the same daemon, so the log read at the end must show exactly one accepted
// transport and exactly one refused offer.
TEST_F(Transport, AfterTheHelloTheDaemonOffersItsTransportAndAcceptsTheClientsOrClosesWith4002) {
  // Lower than the 8192 of the bootstrap transport, so the 4096 checked in the accept cannot be
  // mistaken for the bootstrap limit.
  auto limits = protocol::check_transport_limits(4096, 4096).value();
  // Frames exchanged before the agreement are encoded and decoded with this provisional transport:
  // the daemon's offer and the client's reply.
  const auto bootstrap = protocol::provisional_transport(protocol::check_transport_limits(8192, 8192).value());
  const auto client_source = protocol::protocol_parse_identity("7a000000-0000-4000-8000-00000000000a").value();
  for (const bool well_formed : {true, false}) {
    auto connection = open_live();
    ASSERT_TRUE(connection.read().has_value());  // the hello
    auto offer_message = connection.read();
    ASSERT_TRUE(offer_message.has_value()) << offer_message.error().text();
    const auto offer = protocol::protocol_decode_frame(offer_message->payload, bootstrap).value();
    EXPECT_EQ(offer.message_type, protocol::MessageType::TransportOffer);
    EXPECT_EQ(offer.sequence, 1U);
    EXPECT_EQ(offer.source_id.text(), "51000000-0000-4000-8000-000000000001");

    // Three bytes that do not form a frame are the malformed reply. The well-formed round
    // overwrites them.
    std::vector<std::uint8_t> reply = {1, 2, 3};
    if (well_formed) {
      // The id depends on the session id in the daemon's offer, so the reply cannot be built
      // before that offer is decoded. Source and sequence 1 must be the same values that go into
      // the envelope.
      const auto message_id = protocol::protocol_derive_message_id(offer.session_id, client_source, 1);
      auto ours = protocol::transport_offer_new({{1, 5}}, {protocol::WireCodec::Protobuf},
                                                {protocol::Compression::None}, limits)
                      .value();
      const protocol::MessageEnvelope envelope{{1, 0},  protocol::MessageType::TransportOffer,
                                               offer.session_id, client_source, message_id, 1,
                                               {client_source, message_id}, 1,
                                               protocol::protocol_encode_transport_offer(ours)};
      reply = protocol::protocol_encode_frame(envelope, bootstrap).value();
    }
    ASSERT_TRUE(connection.send_binary(reply));
    // A ping may arrive before the answer and is skipped, so the checks below see the first
    // message that is not one.
    auto answer = connection.read();
    while (answer && answer->kind == net::WebSocketEvent::Kind::ping) answer = connection.read();
    ASSERT_TRUE(answer.has_value()) << answer.error().text();
    if (well_formed) {
      ASSERT_EQ(answer->kind, net::WebSocketEvent::Kind::binary);
      // The accept is already encoded under the agreed transport, so it is decoded with version
      // 1.5 and the 4096 limits, not with the bootstrap.
      const auto negotiated = protocol::negotiated_transport_new({1, 5}, protocol::WireCodec::Protobuf,
                                                                 protocol::Compression::None, limits)
                                  .value();
      const auto accept = protocol::protocol_decode_frame(answer->payload, negotiated).value();
      EXPECT_EQ(accept.message_type, protocol::MessageType::TransportAccept);
      // The daemon numbers its own frames: its offer was 1, so its accept is 2, whatever sequence
      // the client used.
      EXPECT_EQ(accept.sequence, 2U);
      EXPECT_EQ(protocol::protocol_decode_transport_accept(accept.payload).value().max_frame_bytes(), 4096U);
    } else {
      ASSERT_EQ(answer->kind, net::WebSocketEvent::Kind::close);
      EXPECT_EQ(answer->close->code, 4002);
      EXPECT_EQ(answer->close->reason, "application_protocol_error");
    }
  }
  const auto lines = stop_daemon();
  ASSERT_EQ(events(lines, "application_transport_accepted").size(), 1U);
  EXPECT_EQ(events(lines, "application_transport_accepted")[0]["protocol_version"], "1.5");
  std::vector<Json> refused;
  for (const auto& closed : events(lines, "websocket_connection_error")) {
    // Selecting by code keeps any other connection error in the log out of the count.
    if (closed["code"] == "application_protocol_error") refused.push_back(closed);
  }
  ASSERT_EQ(refused.size(), 1U);
  EXPECT_EQ(number(refused[0]["websocket_close_code"]), 4002U);
  // rfind with position 0 equals 0 only when the text starts with this prefix. The reason after
  // the prefix is left open.
  EXPECT_EQ(refused[0]["detail"].get<std::string>().rfind("client transport offer is invalid: ", 0), 0U) << refused[0];
}

TEST_F(Transport, BrowserOriginsMustBeHttpLoopbackAndProvidersMustSendNone) {
  const std::string forbidden = "brindlex:origin_forbidden\n";
  struct Case {
    std::string target;
    std::vector<std::string> headers;
    int status;
    std::string body;
  };
  // On "/" the host may differ in case and have any port, but another scheme, a path, a user name
  // or a second Origin header is refused, even when both headers hold an allowed value. The
  // provider routes refuse origins that "/" accepts, while /presets/v1 takes a local page and
  // ignores the query.
  const Case cases[] = {
      {"/", {}, 101, ""},
      {"/", {"Origin: http://localhost:5173"}, 101, ""},
      {"/", {"Origin: http://LOCALHOST"}, 101, ""},
      {"/", {"Origin: http://127.0.0.1:1"}, 101, ""},
      {"/", {"Origin: http://[::1]:8080"}, 101, ""},
      {"/", {"Origin: http://127.0.0.2"}, 403, forbidden},
      {"/", {"Origin: https://localhost"}, 403, forbidden},
      {"/", {"Origin: http://localhost/"}, 403, forbidden},
      {"/", {"Origin: http://user@localhost"}, 403, forbidden},
      {"/", {"Origin: null"}, 403, forbidden},
      {"/", {"Origin:"}, 403, forbidden},
      {"/", {"Origin: http://localhost", "Origin: http://localhost"}, 403, forbidden},
      {"/presets/v1", {"Origin: http://127.0.0.2"}, 403, forbidden},
      {"/preset-provider/v1", {"Origin: http://localhost"}, 403, forbidden},
      {"/auditions/provider/v1", {"Origin: http://127.0.0.1"}, 403, forbidden},
      // The relay serves these routes.
      {"/presets/v1?x=1", {"Origin: http://localhost"}, 101, ""},
      {"/preset-provider/v1", {}, 101, ""},
      {"/presets/v1/", {}, 101, ""},  // a live-topology path
  };
  for (const auto& test : cases) {
    const auto [status, body] = upgrade(test.target, test.headers);
    EXPECT_EQ(status, test.status) << test.target << " " << (test.headers.empty() ? "" : test.headers[0]);
    EXPECT_EQ(body, test.body) << test.target;
  }
  const auto lines = stop_daemon();
  // One log entry for each of the ten 403 rows above. The eight rows that upgrade must add none,
  // so a new refused row changes this number.
  EXPECT_EQ(events(lines, "websocket_connection_rejected").size(), 10U);
  for (const auto& rejected : events(lines, "websocket_connection_rejected")) {
    EXPECT_TRUE(rejected["code"] == "origin_forbidden" || rejected["code"] == "handshake_rejected") << rejected;
  }
}

TEST_F(Transport, ChromiumPagesConnectFromLocalhostAndAreRefusedFromAnotherLoopbackAddress) {
  // A missing browser or Node.js skips the test, but missing npm packages fail it below, because
  // those can be installed by the named script.
  if (!test_support::is_executable(BRINDLEX_NODE_EXECUTABLE) || !test_support::is_executable(BRINDLEX_CHROMIUM_EXECUTABLE)) {
    GTEST_SKIP() << "Node.js or Chromium is not installed; browser origins not tested";
  }
  ASSERT_TRUE(std::filesystem::exists(std::filesystem::path(BRINDLEX_NODE_MODULES) / "playwright-core"))
      << "the npm packages are missing: run scripts/install-deps";
  test_support::SpawnedProgram browser(
      {BRINDLEX_NODE_EXECUTABLE, BRINDLEX_ORIGIN_PAGE_SCRIPT, BRINDLEX_CHROMIUM_EXECUTABLE, std::to_string(port_)});
  ASSERT_TRUE(browser.started());
  // The script reports its pages in a fixed order. The first line gets the longer wait because it
  // includes the browser's start.
  EXPECT_EQ(browser.read_line(60000ms), "PAGE localhost open 28");
  EXPECT_EQ(browser.read_line(30000ms), "PAGE 127.0.0.2 refused");
  EXPECT_EQ(browser.wait(15000ms), 0);
  const auto lines = stop_daemon();
  const auto rejected = events(lines, "websocket_connection_rejected");
  // Exactly one entry also shows that the page from localhost caused no refusal of its own.
  ASSERT_EQ(rejected.size(), 1U);
  EXPECT_EQ(rejected[0]["code"], "origin_forbidden");
}

TEST_F(Transport, TheLiveTopologyClassHoldsUnderConcurrentConnects) {
  constexpr int kClients = 40;
  std::vector<std::future<std::pair<int, std::string>>> attempts;
  // Sized in advance so that each thread moves its stream into its own element. No lock is needed,
  // and the vector never reallocates while threads write.
  std::vector<std::unique_ptr<net::TcpStream>> held(kClients);
  std::atomic<int> ready{0};
  for (int index = 0; index < kClients; ++index) {
    // A forced thread is required: deferred tasks would run one by one inside get(), and the first
    // would spin forever waiting for the others.
    attempts.push_back(std::async(std::launch::async, [&, index] {
      auto stream = std::make_unique<net::TcpStream>(connect());
      // Each client connects first and then waits until all 40 are ready, so the upgrade requests
      // compete for the slots at nearly the same moment.
      ++ready;
      while (ready.load() < kClients) std::this_thread::yield();
      EXPECT_TRUE(stream->write_all(bytes_of(upgrade_request("/", {}))));
      auto head = net::read_head(*stream);
      if (!head) return std::pair<int, std::string>{0, head.error().text()};
      const int status = net::parse_response_head(head->head).value().status;
      std::string body(head->rest.begin(), head->rest.end());
      // Only a refusal is read to its end. An upgraded connection stays open, so reading it would
      // last until the time-out.
      if (status != 101) body += read_to_end(*stream);
      held[index] = std::move(stream);  // an upgraded connection keeps its slot until the test ends
      return std::pair<int, std::string>{status, body};
    }));
  }
  int upgraded = 0;
  int refused = 0;
  for (auto& attempt : attempts) {
    const auto [status, body] = attempt.get();
    if (status == 101) {
      ++upgraded;
    } else {
      EXPECT_EQ(status, 503);
      EXPECT_EQ(body, "brindlex:server_busy\n");
      ++refused;
    }
  }
  // Fewer than 32 would mean that a slot was lost in the race, more that the limit was overrun.
  // The other 8 of the 40 must all get the busy answer.
  EXPECT_EQ(upgraded, 32);
  EXPECT_EQ(refused, kClients - 32);
}

TEST_F(Transport, AFullClassAnswersBusyWhileSilentConnectionsHoldNoWorker) {
  // As many silent connections as there are workers: they wait for their heads without one.
  std::vector<net::TcpStream> silent;
  // If each silent connection held a worker, all 132 would be taken and none of the upgrades below
  // could be answered.
  for (int index = 0; index < kWorkerCeiling; ++index) silent.push_back(connect());
  std::vector<net::TcpStream> held;
  for (int index = 0; index < 32; ++index) {
    auto stream = connect();
    ASSERT_TRUE(stream.write_all(bytes_of(upgrade_request("/", {}))));
    auto head = net::read_head(stream);
    ASSERT_TRUE(head.has_value()) << index << ": " << head.error().text();
    ASSERT_TRUE(head->head.starts_with("HTTP/1.1 101")) << index << ": " << head->head;
    // Keeping the stream keeps its slot taken. All 32 must still be held when the next client
    // asks, or it would be upgraded instead of refused.
    held.push_back(std::move(stream));
  }
  // Sent before the answer is read: the daemon must still deliver the answer, not a reset.
  auto above = connect();
  ASSERT_TRUE(above.write_all(bytes_of(upgrade_request("/", {}))));
  const std::string answer = read_to_end(above);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 503 Service Unavailable\r\n")) << answer;
  EXPECT_TRUE(answer.ends_with("\r\n\r\nbrindlex:server_busy\n")) << answer;
  // The clients may leave only now, after the busy answer was read. The daemon then has to stop
  // normally with the silent connections gone too.
  held.clear();
  silent.clear();
  const auto lines = stop_daemon();
  EXPECT_EQ(events(lines, "daemon_stopped").size(), 1U);
}

// The first three clients run one after another in their own blocks. That fixes the order of the
// log entries, which the checks at the end read by index.
TEST_F(Transport, EachOutcomeIsCountedAndLoggedWithItsCloseCode) {
  {
    auto text_sender = open_live();
    ASSERT_TRUE(text_sender.read().has_value());  // the hello
    ASSERT_TRUE(text_sender.send_text("hello?"));
    // Reads until the connection ends, so the daemon has finished with this client before the next
    // one starts. If no close frame came, the log checks below would still demand the code.
    for (;;) {
      auto event = text_sender.read();
      if (!event) break;
      if (event->kind == net::WebSocketEvent::Kind::close) {
        ASSERT_TRUE(event->close.has_value());
        EXPECT_EQ(event->close->code, 1003);
        EXPECT_EQ(event->close->reason, "binary_required");
      }
    }
  }
  {
    auto polite = open_live();
    ASSERT_TRUE(polite.read().has_value());
    ASSERT_TRUE(polite.close(net::CloseFrame{1000, "bye"}));
    // Draining the connection lets the close handshake finish, which the log later has to report
    // as peer_close.
    while (polite.read()) {
    }
  }
  {
    auto oversize = open_live();
    ASSERT_TRUE(oversize.read().has_value());
    // One byte more than 8192, so it is the smallest message above that size.
    const std::vector<std::uint8_t> big(8193, 7);
    ASSERT_TRUE(oversize.send_binary(big));
    // Kept outside the loop so that a connection that ends without any close frame fails the test
    // as well.
    std::optional<net::CloseFrame> close;
    for (;;) {
      auto event = oversize.read();
      if (!event) break;
      if (event->kind == net::WebSocketEvent::Kind::close) close = event->close;
    }
    ASSERT_TRUE(close.has_value());
    EXPECT_EQ(close->code, 1009);
    EXPECT_EQ(close->reason, "message_too_large");
  }
  auto left_open = open_live();  // ended by the daemon's stop
  ASSERT_TRUE(left_open.read().has_value());
  // stop_daemon blocks until the daemon has exited, so it runs on another thread while this one
  // keeps reading and can see the close frame.
  auto stopping = std::async(std::launch::async, [this] { return stop_daemon(); });
  std::optional<net::CloseFrame> shutdown_close;
  for (;;) {
    auto event = left_open.read();
    if (!event) {
      // A quiet spell is not the end of the connection, so a time-out only repeats the read. Any
      // other error means that the connection is gone.
      if (event.error().is_timeout()) continue;
      break;
    }
    if (event->kind == net::WebSocketEvent::Kind::close) shutdown_close = event->close;
  }
  const auto lines = stopping.get();
  ASSERT_TRUE(shutdown_close.has_value());
  EXPECT_EQ(shutdown_close->code, 1001);
  EXPECT_EQ(shutdown_close->reason, "server_shutdown");

  const auto closed = events(lines, "websocket_connection_error");
  // The four connections split evenly: the text and oversize senders end as errors, the polite
  // client and the one left open as disconnects.
  ASSERT_EQ(closed.size(), 2U);
  EXPECT_EQ(closed[0]["code"], "binary_required");
  EXPECT_EQ(number(closed[0]["websocket_close_code"]), 1003U);
  EXPECT_EQ(closed[0]["detail"], "production control messages must use binary WebSocket messages");
  EXPECT_EQ(closed[1]["code"], "message_too_large");
  EXPECT_EQ(number(closed[1]["websocket_close_code"]), 1009U);
  const auto disconnected = events(lines, "websocket_disconnected");
  ASSERT_EQ(disconnected.size(), 2U);
  EXPECT_EQ(disconnected[0]["reason"], "peer_close");
  EXPECT_EQ(disconnected[1]["reason"], "server_shutdown");
  EXPECT_EQ(events(lines, "websocket_connected").size(), 4U);
  const auto stopped = events(lines, "daemon_stopped");
  ASSERT_EQ(stopped.size(), 1U);
  EXPECT_EQ(number(stopped[0]["websocket_connections"]), 4U);
  EXPECT_EQ(number(stopped[0]["websocket_clean_disconnects"]), 2U);
  EXPECT_EQ(number(stopped[0]["websocket_oversize_rejections"]), 1U);
  // The two protocol errors count as neither clean nor abrupt, so 4 connections give 2 clean and 0
  // abrupt disconnects.
  EXPECT_EQ(number(stopped[0]["websocket_abrupt_disconnects"]), 0U);
}

// The daemon's thread count and resident memory, from the system's view of the process.
std::pair<int, long> threads_and_resident_kib(int pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  // Both values stay -1 when the file cannot be read, for example after the process has gone. The
  // load test rejects that before it uses them as a baseline.
  int threads = -1;
  long resident = -1;
  // Goes through the file word by word. After a matching key the next word is its number, and the
  // unit "kB" behind VmRSS is then read as a key that matches nothing.
  for (std::string key; status >> key;) {
    if (key == "Threads:") status >> threads;
    if (key == "VmRSS:") status >> resident;
  }
  return {threads, resident};
}

TEST_F(Transport, UnderLoadEveryConnectionIsAnsweredAndTheDaemonReturnsToIdle) {
  // Measured before the first connection, as the level to which the daemon has to return.
  const auto [idle_threads, idle_kib] = threads_and_resident_kib(daemon_->pid());
  ASSERT_GT(idle_threads, 0);

  // 200 at once: most drip their request (cut at the handshake deadline, holding no worker while
  // they drip), some upgrade at once, some send garbage.
  constexpr int kBurst = 200;
  struct Seen {
    std::string peer;  // the client's own address, as the daemon logs it
    bool dripping = false;
    std::string answer;
  };
  std::vector<std::future<Seen>> burst;
  for (int index = 0; index < kBurst; ++index) {
    burst.push_back(std::async(std::launch::async, [this, index] {
      auto stream = connect();
      // The local address is taken before anything is sent, because it is the only link between
      // this client and the daemon's log entry for its peer.
      Seen seen{stream.local_address().value().to_string(), false, {}};
      const std::string request = upgrade_request("/", {});
      // Of each eight clients one upgrades, one sends garbage and six drip, which makes 25, 25 and
      // 150. The 25 upgrades stay below the 32 live slots, so none of them has a reason to be
      // refused.
      if (index % 8 == 0) {
        (void)stream.write_all(bytes_of(request));
        auto head = net::read_head(stream);
        if (head && head->head.starts_with("HTTP/1.1 101")) {
          seen.answer = "101";
        } else if (head) {
          seen.answer = head->head + std::string(head->rest.begin(), head->rest.end()) + read_to_end(stream);
        }
        return seen;
      }
      if (index % 8 == 1) {
        (void)stream.write_all(bytes_of("\x16\x03\x01 not HTTP at all\r\n\r\n"));
      } else {
        seen.dripping = true;
        // Forty bytes at 20 ms each take about 800 ms and end inside the Connection line, so the
        // head is never complete. A failed write means that the daemon has already closed the
        // connection.
        for (std::size_t at = 0; at < 40; ++at) {
          if (!stream.write_all(bytes_of(request.substr(at, 1)))) break;
          std::this_thread::sleep_for(20ms);
        }
      }
      // Garbage and dripping clients both wait here for the daemon to close, or for the read
      // time-out.
      seen.answer = read_to_end(stream);
      return seen;
    }));
  }
  std::vector<Seen> seen;
  for (auto& connection : burst) seen.push_back(connection.get());
  const int busy = static_cast<int>(
      std::count_if(seen.begin(), seen.end(), [](const Seen& s) { return s.answer == kBusyAnswer; }));
  EXPECT_EQ(busy, 0) << "dripping heads keep nobody out";
  // Steps of 8 visit exactly the clients that sent a whole upgrade request.
  for (int index = 0; index < kBurst; index += 8) EXPECT_EQ(seen[index].answer, "101") << index;

  // 2,000 in sequence: each upgrades and leaves.
  for (int index = 0; index < 2000; ++index) {
    // The stream closes at the end of each pass. A thread or buffer left behind per connection
    // would add up 2,000 times before the measurement below.
    auto stream = connect();
    ASSERT_TRUE(stream.write_all(bytes_of(upgrade_request("/", {}))));
    ASSERT_TRUE(net::read_head(stream).has_value()) << index;
  }

  // Workers end within their handshake deadline or at the peer's departure; give them that long.
  auto now = threads_and_resident_kib(daemon_->pid());
  (void)test_support::eventually(
      [&] {
        // The last sample is kept outside the lambda, so the checks below use the same reading for
        // threads and memory and can print it after a time-out.
        now = threads_and_resident_kib(daemon_->pid());
        return now.first <= idle_threads;
      },
      test_support::kEventuallyLimit, 50ms);
  EXPECT_EQ(now.first, idle_threads);
#if defined(__SANITIZE_ADDRESS__)
  // AddressSanitizer keeps freed memory in quarantine: resident memory says nothing there.
  (void)idle_kib;
#else
  // Allows 16 MiB above idle, since an allocator need not return all freed memory to the system.
  EXPECT_LT(now.second, idle_kib + 16 * 1024) << "resident memory returns close to its idle level";
#endif

  const auto started = std::chrono::steady_clock::now();
  const auto lines = stop_daemon();
  // Stricter than the 10 seconds stop_daemon allows for the exit, and the measured time includes
  // parsing the log.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5000ms) << "the stop keeps its budget";
  // No client was refused at the ceiling; one that was would have received the whole answer,
  // except a client that kept writing after the daemon had closed (the system then resets its
  // connection and may drop what it had not yet read).
  std::set<std::string> refused_peers;
  for (const auto& rejected : events(lines, "websocket_connection_rejected")) {
    if (rejected["code"] == "server_busy") refused_peers.insert(rejected["peer"].get<std::string>());
  }
  // Each client that saw the busy answer must have an entry in the log. There may be more entries
  // than answers, because a reset can destroy an answer on its way.
  EXPECT_GE(refused_peers.size(), static_cast<std::size_t>(busy));
  for (const auto& client : seen) {
    // A client the log does not list must not have the busy answer. A listed one must have it in
    // full, except that a dripping client may have received nothing.
    if (!refused_peers.contains(client.peer)) {
      EXPECT_NE(client.answer, kBusyAnswer) << client.peer;
    } else if (client.dripping) {
      EXPECT_TRUE(client.answer == kBusyAnswer || client.answer.empty()) << client.peer << ": " << client.answer;
    } else {
      EXPECT_EQ(client.answer, kBusyAnswer) << client.peer;
    }
  }
  const auto stopped = events(lines, "daemon_stopped");
  // A single final entry shows that the daemon still ended in an orderly way after the load.
  ASSERT_EQ(stopped.size(), 1U);
}

}  // namespace
}  // namespace brindlex::e2e
