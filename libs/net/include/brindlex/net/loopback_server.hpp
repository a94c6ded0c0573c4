#pragma once
// The one server of the suite's local endpoints: a listener on the loopback interface, one accept
// thread, and one worker per admitted connection up to a ceiling.
//
// The accept thread waits, in one poll, for new connections, the stop and every request head still
// on its way. A connection takes a worker only once its head is complete, so a peer that drips its
// head a byte at a time holds a socket and a buffer, never a worker; every head must be whole
// within its time of the acceptance, and when too many wait the one that has waited longest makes
// way. Peers that are not loopback addresses are closed unread (unless the owner, whose listener
// was bound elsewhere by its configuration, says otherwise).
//
// A worker parses the head (net::http), finds the route of its path, applies the route's admission
// policy and runs the route's handler, which answers over plain HTTP or upgrades to a WebSocket
// (net::websocket). At the ceiling a complete head gets the busy answer, is closed unanswered, or
// (for a server that serves its clients one at a time) the listener is not read until a worker
// ends. stop() ends every wait of every worker through the stop signal and joins them all.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "brindlex/base/error.hpp"
#include "brindlex/net/http.hpp"
#include "brindlex/net/net_error.hpp"
#include "brindlex/net/socket_address.hpp"
#include "brindlex/net/stop_signal.hpp"
#include "brindlex/net/tcp.hpp"
#include "brindlex/net/websocket.hpp"

namespace brindlex::net {

enum class OriginRule : std::uint8_t {
  any,             // not looked at
  absent,          // a request that names an Origin is refused: local programs only, never pages
  own_if_present,  // when named, it must be the listener's own origin, "http://127.0.0.1:<port>"
  own,             // must be named, and be the listener's own origin
};

// Who may reach a route, as data. Every check that is asked for runs; the first that fails names
// the refusal.
struct AdmissionPolicy {
  // The Host header must be the listener's "127.0.0.1:<port>" byte for byte (and given once).
  bool exact_host = false;
  OriginRule origin = OriginRule::any;
  // A POST must name an Origin (which `origin` then checks): pages cannot send one without it.
  bool origin_required_for_post = false;
  // "Authorization: Bearer <token>", compared in constant time; none: not asked for.
  std::optional<std::string> bearer_token;
  // Headers that a request may give at most once ("Origin", "Authorization", ...): a second one is
  // refused as `repeated`.
  std::vector<std::string> single_headers;
};

enum class Refusal : std::uint8_t {
  malformed,        // the head does not parse
  no_route,         // no route serves this path (or this kind of request)
  repeated,         // a single header given twice
  host,             // Host is not the listener's
  origin,           // Origin against the route's rule
  origin_required,  // a POST without an Origin
  token,            // the bearer token is missing or wrong
};

// What the server writes for a refusal, as it stands; an empty answer closes the connection unanswered.
struct RefusalAnswers {
  std::string malformed;
  std::string no_route;
  std::string repeated;
  std::string host;
  std::string origin;
  std::string origin_required;
  std::string token;
  std::string head_too_large;  // written (best effort) when a head outgrows its limit in the gate

  [[nodiscard]] const std::string& of(Refusal refusal) const;
};

// The check alone, for a request head on a listener whose "127.0.0.1:<port>" is `authority`.
[[nodiscard]] std::optional<Refusal> admission_refusal(const AdmissionPolicy& policy, const HttpRequestHead& request,
                                                       std::string_view authority);

// One admitted request on its worker.
class LoopbackConnection {
 public:
  [[nodiscard]] const HttpRequestHead& request() const { return request_; }
  // The head as it arrived, through its empty line.
  [[nodiscard]] std::string_view raw_head() const { return raw_head_; }
  // The bytes that arrived after the head (the start of a body or the first frames).
  [[nodiscard]] std::span<const std::uint8_t> rest() const { return rest_; }
  // In blocking mode with the server's time-outs and stop signal; gone once upgraded.
  [[nodiscard]] TcpStream& stream() { return *stream_; }
  [[nodiscard]] const SocketAddress& peer() const { return peer_; }
  // From 1, in the order the server offered connections a worker.
  [[nodiscard]] std::uint64_t id() const { return id_; }
  // "127.0.0.1:<port>" and "http://127.0.0.1:<port>".
  [[nodiscard]] const std::string& authority() const { return *authority_; }
  [[nodiscard]] std::string origin() const { return "http://" + *authority_; }
  [[nodiscard]] const std::shared_ptr<const StopSignal>& stop() const { return stop_; }

  // Writes a whole answer.
  base::Result<void, NetError> answer(std::string_view bytes);
  // Reads until `rest()` and what follows it hold `length` bytes (a body), under the stream's
  // time-outs: the body, or nothing when the peer ended first.
  base::Result<std::optional<std::string>, NetError> read_body(std::size_t length);
  // The WebSocket upgrade of this request through net::websocket; the stream moves into the result.
  base::Result<WebSocketConnection, HandshakeError> upgrade(CodecSettings settings, const UpgradeHook& hook = {});
  // The same, of the head as `request` reads it: a route of a forgiving server that holds its
  // upgrades to the grammar parses the head again itself.
  base::Result<WebSocketConnection, HandshakeError> upgrade(const HttpRequestHead& request, CodecSettings settings,
                                                            const UpgradeHook& hook = {});

 private:
  friend class LoopbackServer;
  LoopbackConnection() = default;
  HttpRequestHead request_;
  std::string raw_head_;
  std::vector<std::uint8_t> rest_;
  std::optional<TcpStream> stream_;
  SocketAddress peer_ = SocketAddress::loopback_v4(0);
  std::uint64_t id_ = 0;
  const std::string* authority_ = nullptr;
  std::shared_ptr<const StopSignal> stop_;
};

enum class RouteKind : std::uint8_t {
  any,
  http,       // requests without an Upgrade header
  websocket,  // requests with one
};

struct LoopbackRoute {
  std::string path;    // the target up to any '?', exactly; empty: every path no other route names
  std::string method;  // empty: any
  RouteKind kind = RouteKind::any;
  AdmissionPolicy admission;
  std::function<void(LoopbackConnection&)> handler;
};

// What the server saw, for its owner's counters and logs. Called on the accept thread, or on the
// worker for `refused`.
struct LoopbackEvent {
  enum class Kind : std::uint8_t {
    accepted,         // taken from the listener (loopback peers only)
    head_dropped,     // the head did not arrive whole: `error` says how, or `made_way`
    busy,             // a whole head at the ceiling
    refused,          // on the worker: `refusal`, and `error` when the head did not parse
    listener_failed,  // the listener broke and the server accepts no more: `detail`
    worker_failed,    // no worker thread could be started for a whole head (closed): `detail`
  };
  Kind kind = Kind::accepted;
  std::optional<SocketAddress> peer;
  // Its id once it was offered a worker (refused, worker_failed); 0 before (accepted, head_dropped,
  // busy). Ids count up from 1 over the connections offered a worker, and only over those.
  std::uint64_t connection_id = 0;
  HttpError error;
  bool made_way = false;  // head_dropped: the gate was full and this head had waited longest
  Refusal refusal = Refusal::malformed;
  std::string detail;
  std::string head;  // refused as malformed: the head as it arrived
};

enum class AtCeiling : std::uint8_t {
  answer_busy,  // write `busy_answer`, end our side and drain the request, within `busy_budget`
  close,        // close unanswered
  wait,         // leave new connections on the listener until a worker ends
};

enum class HeadReading : std::uint8_t {
  strict,   // parse_request_head: a head outside the grammar is refused as malformed
  lenient,  // read_request_head_leniently: every whole head is read, and its route decides
};

struct LoopbackServerOptions {
  std::string accept_thread_name = "loopback-accept";
  // The worker thread's name for a connection id.
  std::function<std::string(std::uint64_t connection_id)> worker_name = [](std::uint64_t) {
    return std::string("loopback-worker");
  };
  std::size_t max_workers = 8;
  AtCeiling at_ceiling = AtCeiling::answer_busy;
  // The ceiling counts the connections whose head is still arriving too, for an owner whose limit
  // is on connections: one above it meets `at_ceiling` as soon as it is accepted, unread.
  bool ceiling_counts_heads = false;
  std::string busy_answer;
  std::chrono::milliseconds busy_budget{100};
  HttpLimits head_limits;
  HeadReading head_reading = HeadReading::strict;
  std::chrono::milliseconds head_time{2000};  // from acceptance to the head's empty line
  std::size_t max_waiting_heads = 512;
  // The worker's stream before its handler runs.
  Timeout read_timeout = std::chrono::milliseconds(2000);
  Timeout write_timeout = std::chrono::milliseconds(2000);
  bool no_delay = true;
  // False only for an owner whose listener its configuration may bind beyond loopback.
  bool loopback_peers_only = true;
  RefusalAnswers refusals;
  std::function<void(const LoopbackEvent&)> on_event;
  // Given: shared with the owner, whose own waits it may end too; none: the server makes one.
  std::shared_ptr<StopSignal> stop;
};

class LoopbackServer {
 public:
  // Binds 127.0.0.1 at a port of the system's choosing.
  static base::Result<std::unique_ptr<LoopbackServer>, NetError> start(LoopbackServerOptions options,
                                                                       std::vector<LoopbackRoute> routes);
  // On a listener bound elsewhere (a reserved port).
  static base::Result<std::unique_ptr<LoopbackServer>, NetError> start_on(TcpListener listener,
                                                                          LoopbackServerOptions options,
                                                                          std::vector<LoopbackRoute> routes);

  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;
  ~LoopbackServer();  // stops

  // "127.0.0.1:<port>".
  [[nodiscard]] const std::string& authority() const { return authority_; }
  [[nodiscard]] std::uint16_t port() const { return port_; }
  [[nodiscard]] const std::shared_ptr<StopSignal>& stop_signal() const { return stop_; }
  // Raises the stop, closes the listener and joins the accept thread and every worker. Safe to call
  // more than once; only the first waits.
  void stop();
  // Set once the listener broke (its text); read after stop().
  [[nodiscard]] const std::optional<std::string>& listener_failure() const { return listener_failure_; }

 private:
  struct Shared;
  LoopbackServer() = default;
  void run(TcpListener bound);

  std::string authority_;
  std::uint16_t port_ = 0;
  std::shared_ptr<StopSignal> stop_;
  std::shared_ptr<Shared> shared_;
  std::optional<std::string> listener_failure_;
  std::jthread accept_thread_;
};

}  // namespace brindlex::net
