/*
 * Drives a loopback HTTP server over real sockets: routing, admission rules, the ceiling on
 * workers, limits on heads, WebSocket upgrade and stop. The test thread plays the client while
 * handlers run on the server's side, and the two meet through Gate, which holds a handler in
 * place, and Events, which records what the server reports. Both guard their state with a mutex
 * and are declared before the server, so that they outlive it. Expected answers come from the
 * helper that also builds the sent ones, so comparisons are byte for byte.
 */
#include "brindlex/net/loopback_server.hpp"
#include "brindlex/test_support/eventually.hpp"

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace brindlex::net {
namespace {

using namespace std::chrono_literals;

// Generous: the machine may be loaded; every wait ends as soon as its condition holds.
constexpr auto kLimit = 10s;

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::string answer_of(int status, std::string_view body) {
  HttpResponse response;
  response.head.status = status;
  response.head.reason = std::string(standard_reason(status));
  response.head.headers.add("Content-Length", std::to_string(body.size()));
  response.body = body;
  return serialize(response);
}

TcpStream connect_to(const LoopbackServer& server) {
  auto stream = TcpStream::connect(SocketAddress::loopback_v4(server.port()), 2000ms).value();
  stream.set_read_timeout(kLimit);
  stream.set_write_timeout(kLimit);
  return stream;
}

// Everything the server sends until it ends the connection.
std::string read_to_end(TcpStream& stream) {
  std::string text;
  std::array<std::uint8_t, 4096> chunk{};
  for (;;) {
    auto count = stream.read(chunk);
    // A failed read ends the text just as an orderly end does, so an empty result means that
    // nothing was received, whether the connection was closed, reset or ran into the read timeout.
    if (!count || *count == 0) return text;
    text.append(reinterpret_cast<const char*>(chunk.data()), *count);
  }
}

// One connection per request. The answer is complete when the server ends the connection, so a
// handler that kept it open would make this wait for the read timeout.
std::string round_trip(const LoopbackServer& server, std::string_view request) {
  TcpStream stream = connect_to(server);
  EXPECT_TRUE(stream.write_all(bytes_of(request)));
  return read_to_end(stream);
}

std::string get(const LoopbackServer& server, std::string_view target, std::string_view headers = {}) {
  // The caller's header lines carry their own \r\n; the last one added here is the empty line that
  // ends the head.
  return round_trip(server, "GET " + std::string(target) + " HTTP/1.1\r\nHost: " + server.authority() + "\r\n" +
                              std::string(headers) + "\r\n");
}

// A gate a handler waits at until the test opens it (or the server stops).
struct Gate {
  std::mutex lock;
  std::condition_variable changed;
  bool open = false;
  // Counts arrivals and does not go down again, so a test can wait for it even if the handler has
  // moved on.
  int inside = 0;

  void wait_inside(const LoopbackConnection& connection) {
    std::unique_lock hold(lock);
    ++inside;
    // The test thread in until_inside and the waiting handlers share one condition variable, so
    // notify_all is needed: waking a single waiter could pick the wrong one.
    changed.notify_all();
    changed.wait(hold, [&] { return open || connection.stop()->stop_requested(); });
  }
  bool until_inside(int count) {
    std::unique_lock hold(lock);
    return changed.wait_for(hold, kLimit, [&] { return inside >= count; });
  }
  void release() {
    const std::scoped_lock hold(lock);
    open = true;
    changed.notify_all();
  }
};

// Events as they happen, for the test thread to wait on.
struct Events {
  std::mutex lock;
  std::condition_variable changed;
  std::vector<LoopbackEvent> seen;

  std::function<void(const LoopbackEvent&)> sink() {
    // The sink keeps this, so the Events object must outlive the server that calls it.
    return [this](const LoopbackEvent& event) {
      const std::scoped_lock hold(lock);
      seen.push_back(event);
      changed.notify_all();
    };
  }
  std::optional<LoopbackEvent> first(LoopbackEvent::Kind kind) {
    std::unique_lock hold(lock);
    std::optional<LoopbackEvent> found;
    // Searches the whole record at each wake-up, starting with what is already there, so an event
    // from before this call is found too. The copy is made under the lock; after the time limit
    // the result is empty.
    changed.wait_for(hold, kLimit, [&] {
      for (const auto& event : seen) {
        if (event.kind == kind) {
          found = event;
          return true;
        }
      }
      return false;
    });
    return found;
  }
};

// The handler owns its copy of the body, and the path is the one given; kind, method and admission
// stay at their defaults for the caller to change.
LoopbackRoute answering(std::string path, std::string body) {
  LoopbackRoute route;
  route.path = std::move(path);
  route.handler = [body = std::move(body)](LoopbackConnection& connection) {
    (void)connection.answer(answer_of(200, body));
  };
  return route;
}

TEST(LoopbackServer, SendsEachPathToItsHandlerAndRefusesOtherPaths) {
  LoopbackServerOptions options;
  options.refusals.no_route = answer_of(404, "none");
  std::vector<LoopbackRoute> routes{answering("/a", "first"), answering("/b", "second")};
  // Its handler answers plainly instead of upgrading, which is enough to show that routing picked
  // it: the route matches when the Upgrade header is there and counts as no route without it.
  LoopbackRoute upgrade_only = answering("/c", "upgrade");
  upgrade_only.kind = RouteKind::websocket;
  routes.push_back(upgrade_only);
  LoopbackRoute post_only = answering("/d", "posted");
  post_only.method = "POST";
  routes.push_back(post_only);
  auto server = LoopbackServer::start(options, routes).value();
  ASSERT_TRUE(server->authority().starts_with("127.0.0.1:"));

  EXPECT_EQ(get(*server, "/a"), answer_of(200, "first"));
  EXPECT_EQ(get(*server, "/b?x=1"), answer_of(200, "second"));  // the path, without the query
  EXPECT_EQ(get(*server, "/c"), answer_of(404, "none"));        // not an upgrade
  EXPECT_EQ(get(*server, "/c", "Upgrade: websocket\r\n"), answer_of(200, "upgrade"));
  EXPECT_EQ(get(*server, "/d"), answer_of(404, "none"));        // not a POST
  EXPECT_EQ(get(*server, "/ab"), answer_of(404, "none"));
  // A head that net::http refuses never reaches a handler.
  EXPECT_EQ(round_trip(*server, "GET /a HTTP/1.1\r\nHost : x\r\n\r\n"), "");
}

TEST(LoopbackServer, AdmitsOnlyWhatThePolicyAllows) {
  LoopbackServerOptions options;
  // One distinct body per rule, so an expected answer tells which check refused the request and
  // not just that one did.
  options.refusals.repeated = answer_of(403, "repeated");
  options.refusals.host = answer_of(403, "host");
  options.refusals.origin = answer_of(403, "origin");
  options.refusals.origin_required = answer_of(403, "origin required");
  options.refusals.token = answer_of(403, "token");
  LoopbackRoute route = answering("/", "in");
  route.admission.exact_host = true;
  // Three origin rules are compared: on "/" a missing Origin passes for GET but a foreign one does
  // not, on "/local" even the server's own is refused, and on "/page" the server's own has to be
  // there.
  route.admission.origin = OriginRule::own_if_present;
  route.admission.origin_required_for_post = true;
  route.admission.bearer_token = "secret-token";
  route.admission.single_headers = {"Authorization"};
  LoopbackRoute local = answering("/local", "local");
  local.admission.origin = OriginRule::absent;
  LoopbackRoute page = answering("/page", "page");
  page.admission.origin = OriginRule::own;
  auto server = LoopbackServer::start(options, {route, local, page}).value();
  // Built after the start because the port, known from then on, is part of the accepted Host and
  // Origin.
  const std::string host = "Host: " + server->authority() + "\r\n";
  const std::string own = "Origin: http://" + server->authority() + "\r\n";
  const std::string token = "Authorization: Bearer secret-token\r\n";

  // Several rows are near misses: a token one character short or long, the right token under
  // another scheme, an origin whose port has an extra 0 at its end. They fail if a comparison
  // stops at a prefix. A second Host is refused by the host rule, while a second Authorization is
  // refused as repeated because single_headers names it.
  const struct {
    std::string request;
    std::string answer;
  } cases[] = {
      {"GET / HTTP/1.1\r\n" + host + token + "\r\n", answer_of(200, "in")},
      {"GET / HTTP/1.1\r\n" + host + own + token + "\r\n", answer_of(200, "in")},
      {"POST / HTTP/1.1\r\n" + host + own + token + "\r\n", answer_of(200, "in")},
      {"GET / HTTP/1.1\r\n" + token + "\r\n", answer_of(403, "host")},
      {"GET / HTTP/1.1\r\nHost: localhost:" + std::to_string(server->port()) + "\r\n" + token + "\r\n",
       answer_of(403, "host")},
      {"GET / HTTP/1.1\r\n" + host + host + token + "\r\n", answer_of(403, "host")},
      {"GET / HTTP/1.1\r\n" + host + "Origin: http://evil.example\r\n" + token + "\r\n", answer_of(403, "origin")},
      {"GET / HTTP/1.1\r\n" + host + "Origin: http://" + server->authority() + "0\r\n" + token + "\r\n",
       answer_of(403, "origin")},
      {"POST / HTTP/1.1\r\n" + host + token + "\r\n", answer_of(403, "origin required")},
      {"GET / HTTP/1.1\r\n" + host + "\r\n", answer_of(403, "token")},
      {"GET / HTTP/1.1\r\n" + host + "Authorization: Bearer secret-toke\r\n\r\n", answer_of(403, "token")},
      {"GET / HTTP/1.1\r\n" + host + "Authorization: Bearer secret-tokens\r\n\r\n", answer_of(403, "token")},
      {"GET / HTTP/1.1\r\n" + host + "Authorization: Basic secret-token\r\n\r\n", answer_of(403, "token")},
      {"GET / HTTP/1.1\r\n" + host + token + token + "\r\n", answer_of(403, "repeated")},
      {"GET /local HTTP/1.1\r\n\r\n", answer_of(200, "local")},
      {"GET /local HTTP/1.1\r\n" + own + "\r\n", answer_of(403, "origin")},
      {"GET /page HTTP/1.1\r\n" + own + "\r\n", answer_of(200, "page")},
      {"GET /page HTTP/1.1\r\n\r\n", answer_of(403, "origin")},
  };
  for (const auto& example : cases) {
    EXPECT_EQ(round_trip(*server, example.request), example.answer) << example.request;
  }
}

TEST(LoopbackServer, AnswersBusyAtTheCeilingAndServesAgainOnceAWorkerEnds) {
  Gate gate;
  Events events;
  LoopbackServerOptions options;
  options.max_workers = 1;
  options.busy_answer = answer_of(503, "busy");
  options.on_event = events.sink();
  LoopbackRoute route;
  route.handler = [&gate](LoopbackConnection& connection) {
    gate.wait_inside(connection);
    (void)connection.answer(answer_of(200, "served as " + std::to_string(connection.id())));
  };
  auto server = LoopbackServer::start(options, {route}).value();
  TcpStream first = connect_to(*server);
  ASSERT_TRUE(first.write_all(bytes_of("GET / HTTP/1.1\r\n\r\n")));
  // The single worker is known to be taken before the next connection is made; otherwise that one
  // might be served.
  ASSERT_TRUE(gate.until_inside(1));
  EXPECT_EQ(round_trip(*server, "GET / HTTP/1.1\r\n\r\n"), answer_of(503, "busy"));
  const auto busy = events.first(LoopbackEvent::Kind::busy);
  ASSERT_TRUE(busy.has_value());
  EXPECT_EQ(busy->connection_id, 0u) << "a connection turned away takes no id";
  gate.release();
  EXPECT_EQ(read_to_end(first), answer_of(200, "served as 1"));
  // The slot comes back: within the limit a new connection is served, not answered busy, and its
  // id follows the first's, however many were turned away between.
  std::string answer;
  (void)test_support::eventually(
      [&] {
        // The first client can see its answer before the server has counted the worker as free, so
        // a busy answer is retried here. Refused tries take no id, which is why the final one is
        // still 2.
        answer = round_trip(*server, "GET / HTTP/1.1\r\n\r\n");
        return answer != answer_of(503, "busy");
      },
      kLimit, 0ms);
  EXPECT_EQ(answer, answer_of(200, "served as 2"));
}

TEST(LoopbackServer, ACeilingOnConnectionsCountsHeadsStillArriving) {
  Events events;
  LoopbackServerOptions options;
  options.max_workers = 2;
  options.at_ceiling = AtCeiling::close;
  // A connection takes its place on arrival, not when its head is whole. Two unfinished heads
  // therefore fill both places though no handler runs, and AtCeiling::close ends the third without
  // an answer.
  options.ceiling_counts_heads = true;
  options.head_time = kLimit;  // the unfinished heads keep their places for the whole test
  options.on_event = events.sink();
  auto server = LoopbackServer::start(options, {answering("/", "whole")}).value();
  TcpStream dripping = connect_to(*server);
  ASSERT_TRUE(dripping.write_all(bytes_of("GET / HTTP/1.1\r\n")));
  TcpStream second = connect_to(*server);
  ASSERT_TRUE(second.write_all(bytes_of("GET / HTTP/1.1\r\n")));
  // Both places are taken by heads on their way: the third is closed unanswered.
  EXPECT_EQ(round_trip(*server, "GET / HTTP/1.1\r\n\r\n"), "");
  EXPECT_TRUE(events.first(LoopbackEvent::Kind::busy).has_value());
  // A head that completes keeps the place it was given.
  ASSERT_TRUE(second.write_all(bytes_of("\r\n")));
  EXPECT_EQ(read_to_end(second), answer_of(200, "whole"));
}

TEST(LoopbackServer, OneAtATimeLeavesTheNextClientWaitingInsteadOfRefusingIt) {
  Gate gate;
  LoopbackServerOptions options;
  options.max_workers = 1;
  options.at_ceiling = AtCeiling::wait;
  std::atomic<int> served{0};
  LoopbackRoute route;
  route.handler = [&](LoopbackConnection& connection) {
    // The first request alone waits: fetch_add returns the old value, 0 for the first and 1 for
    // the second. Since the second handler does not start before the first ends, the first answers
    // "1"; were they to overlap, served would be 2 by then.
    if (served.fetch_add(1) == 0) gate.wait_inside(connection);
    (void)connection.answer(answer_of(200, std::to_string(served.load())));
  };
  auto server = LoopbackServer::start(options, {route}).value();
  TcpStream first = connect_to(*server);
  ASSERT_TRUE(first.write_all(bytes_of("GET / HTTP/1.1\r\n\r\n")));
  ASSERT_TRUE(gate.until_inside(1));
  TcpStream second = connect_to(*server);
  ASSERT_TRUE(second.write_all(bytes_of("GET / HTTP/1.1\r\n\r\n")));
  // A short limit, because here the test waits for nothing to happen. An orderly close would be a
  // successful read of 0 bytes, so the failed read with a timeout shows the connection is open and
  // unanswered.
  second.set_read_timeout(100ms);
  std::array<std::uint8_t, 16> byte{};
  auto early = second.read(byte);
  ASSERT_FALSE(early);
  EXPECT_TRUE(early.error().is_timeout());  // neither answered nor closed while the first is served
  gate.release();
  EXPECT_EQ(read_to_end(first), answer_of(200, "1"));
  second.set_read_timeout(kLimit);
  EXPECT_EQ(read_to_end(second), answer_of(200, "2"));
}

TEST(LoopbackServer, DropsAHeadThatIsNotWholeInTimeWithoutTakingAWorker) {
  Events events;
  LoopbackServerOptions options;
  options.max_workers = 1;
  options.head_time = 300ms;
  options.head_limits.max_head_bytes = 256;
  options.refusals.head_too_large = answer_of(413, "too large");
  options.busy_answer = answer_of(503, "busy");
  options.on_event = events.sink();
  auto server = LoopbackServer::start(options, {answering("/", "whole")}).value();
  // Before the connection, so before the server's acceptance, whenever that comes.
  const auto started = std::chrono::steady_clock::now();
  TcpStream slow = connect_to(*server);
  ASSERT_TRUE(slow.write_all(bytes_of("GET / HTTP/1.1\r\nHost: 127")));
  // The dripping peer holds no worker: a whole request is served meanwhile.
  EXPECT_EQ(get(*server, "/"), answer_of(200, "whole"));
  EXPECT_EQ(read_to_end(slow), "");  // closed unanswered once its time is up
  EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);
  const auto dropped = events.first(LoopbackEvent::Kind::head_dropped);
  ASSERT_TRUE(dropped.has_value());
  EXPECT_EQ(dropped->error.kind, HttpError::Kind::io);
  EXPECT_EQ(dropped->error.io.kind, IoErrorKind::timed_out);
  EXPECT_EQ(dropped->connection_id, 0u) << "never offered a worker, it took no id";
  // 16 + 3 + 300 + 4 = 323 bytes, above the 256 allowed, so this one gets an answer while the slow
  // one was closed without.
  EXPECT_EQ(round_trip(*server, "GET / HTTP/1.1\r\nX: " + std::string(300, 'a') + "\r\n\r\n"), answer_of(413, "too large"));
}

TEST(LoopbackServer, UpgradesToAWebSocketThroughTheRoute) {
  LoopbackServerOptions options;
  LoopbackRoute route;
  route.path = "/socket";
  route.kind = RouteKind::websocket;
  route.admission.origin = OriginRule::absent;
  route.handler = [](LoopbackConnection& connection) {
    // Names "echo" without looking at the request, which fits because the client below offers just
    // that name.
    const UpgradeHook hook = [](const HttpRequestHead&, HttpResponseHead prepared) {
      prepared.headers.add("Sec-WebSocket-Protocol", "echo");
      return UpgradeAnswer::accept(std::move(prepared));
    };
    auto socket = connection.upgrade(CodecSettings{}, hook);
    if (!socket) return;
    for (;;) {
      auto event = socket->read();
      if (!event) return;
      if (event->kind == WebSocketEvent::Kind::text) {
        (void)socket->send_text("echo " + std::string(event->text()));
      }
      if (event->kind == WebSocketEvent::Kind::close) return;
    }
  };
  auto server = LoopbackServer::start(options, {route}).value();
  ConnectOptions connect;
  connect.subprotocols = {"echo"};
  auto client = connect_websocket("ws://" + server->authority() + "/socket", connect, CodecSettings{});
  ASSERT_TRUE(client) << client.error().text();
  ASSERT_TRUE(client->send_text("hi"));
  auto echoed = client->read();
  ASSERT_TRUE(echoed) << echoed.error().text();
  EXPECT_EQ(echoed->text(), "echo hi");
  EXPECT_TRUE(client->close());
}

TEST(LoopbackServer, StopEndsOpenConnectionsAndHeadsStillArriving) {
  LoopbackServerOptions options;
  options.read_timeout = std::nullopt;  // only the stop can end the handler's read
  // May be set once. That holds because one connection alone completes its head and reaches the
  // handler.
  std::promise<IoErrorKind> ended;
  LoopbackRoute route;
  route.handler = [&ended](LoopbackConnection& connection) {
    std::array<std::uint8_t, 16> byte{};
    auto read = connection.stream().read(byte);
    ended.set_value(read ? IoErrorKind::other : read.error().kind);
  };
  auto server = LoopbackServer::start(options, {route}).value();
  TcpStream open = connect_to(*server);
  ASSERT_TRUE(open.write_all(bytes_of("GET / HTTP/1.1\r\n\r\n")));
  TcpStream arriving = connect_to(*server);
  ASSERT_TRUE(arriving.write_all(bytes_of("GET / HT")));
  auto result = ended.get_future();
  // Still blocked after 200 ms, which shows that the read has not ended by itself and that the
  // later result comes from stop().
  EXPECT_EQ(result.wait_for(200ms), std::future_status::timeout);
  const auto started = std::chrono::steady_clock::now();
  server->stop();
  EXPECT_LT(std::chrono::steady_clock::now() - started, kLimit);
  // Waiting zero time: stop() has to return after the handler has finished, not merely ask it to.
  ASSERT_EQ(result.wait_for(0ms), std::future_status::ready);
  EXPECT_EQ(result.get(), IoErrorKind::stopped);
  EXPECT_EQ(read_to_end(open), "");
  EXPECT_EQ(read_to_end(arriving), "");
  EXPECT_FALSE(TcpStream::connect(SocketAddress::loopback_v4(server->port()), 1000ms).has_value());
  server->stop();  // again: nothing to do
}

}  // namespace
}  // namespace brindlex::net
