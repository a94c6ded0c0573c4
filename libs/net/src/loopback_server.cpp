#include "brindlex/net/loopback_server.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <deque>
#include <utility>

#include "brindlex/base/digest.hpp"
#include "brindlex/platform/poll.hpp"
#include "brindlex/platform/thread_name.hpp"
#include "brindlex/platform/thread_set.hpp"
#include "head_gate.hpp"

namespace brindlex::net {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The longest the accept thread sleeps with nothing to do; every event it serves wakes it sooner.
constexpr auto kIdleWait = 1000ms;

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// A last answer without a worker. Closing while the request is unread would make the system reset
// the connection and the client could lose the answer, so the write side is ended first and what
// the client sent is drained, all within the budget.
void answer_and_drain(TcpStream& socket, std::string_view answer, std::chrono::milliseconds budget) {
  socket.set_deadline(Clock::now() + budget);
  socket.set_write_timeout(budget);
  socket.set_read_timeout(budget);
  if (!socket.set_nonblocking(false) || !socket.write_all(bytes_of(answer)) || !socket.shutdown_write()) return;
  std::array<std::uint8_t, 4096> sink{};
  for (;;) {
    auto drained = socket.read(sink);
    if (!drained || *drained == 0) return;
  }
}

bool kind_matches(RouteKind kind, const HttpRequestHead& request) {
  const bool upgrade = request.headers.find("Upgrade") != nullptr;
  switch (kind) {
    case RouteKind::any: return true;
    case RouteKind::http: return !upgrade;
    case RouteKind::websocket: return upgrade;
  }
  return false;
}

const LoopbackRoute* route_of(const std::vector<LoopbackRoute>& routes, const HttpRequestHead& request) {
  const auto matches = [&](const LoopbackRoute& route) {
    return (route.method.empty() || route.method == request.method) && kind_matches(route.kind, request);
  };
  for (const LoopbackRoute& route : routes) {
    if (!route.path.empty() && route.path == request.path() && matches(route)) return &route;
  }
  for (const LoopbackRoute& route : routes) {
    if (route.path.empty() && matches(route)) return &route;
  }
  return nullptr;
}

}  // namespace

const std::string& RefusalAnswers::of(Refusal refusal) const {
  switch (refusal) {
    case Refusal::malformed: return malformed;
    case Refusal::no_route: return no_route;
    case Refusal::repeated: return repeated;
    case Refusal::host: return host;
    case Refusal::origin: return origin;
    case Refusal::origin_required: return origin_required;
    case Refusal::token: return token;
  }
  return malformed;
}

std::optional<Refusal> admission_refusal(const AdmissionPolicy& policy, const HttpRequestHead& request,
                                         std::string_view authority) {
  const HttpHeaders& headers = request.headers;
  for (const std::string& name : policy.single_headers) {
    if (headers.count(name) > 1) return Refusal::repeated;
  }
  if (policy.exact_host) {
    const std::string* host = headers.find("Host");
    if (headers.count("Host") != 1 || *host != authority) return Refusal::host;
  }
  const std::string* origin = headers.find("Origin");
  const auto own = [&] {
    return origin->size() == authority.size() + 7 && origin->starts_with("http://") &&
           std::string_view(*origin).substr(7) == authority;
  };
  switch (policy.origin) {
    case OriginRule::any: break;
    case OriginRule::absent:
      if (origin != nullptr) return Refusal::origin;
      break;
    case OriginRule::own_if_present:
      if (origin != nullptr && !own()) return Refusal::origin;
      break;
    case OriginRule::own:
      if (origin == nullptr || !own()) return Refusal::origin;
      break;
  }
  if (policy.origin_required_for_post && request.method == "POST" && origin == nullptr) {
    return Refusal::origin_required;
  }
  if (policy.bearer_token) {
    const std::string* authorization = headers.find("Authorization");
    std::string_view offered;
    if (authorization != nullptr && authorization->starts_with("Bearer ")) {
      offered = std::string_view(*authorization).substr(7);
    }
    // In constant time, so the answer's timing tells nothing of how much of a guess was right.
    if (offered.empty() || !base::constant_time_equal(offered, std::string_view(*policy.bearer_token))) {
      return Refusal::token;
    }
  }
  return std::nullopt;
}

base::Result<void, NetError> LoopbackConnection::answer(std::string_view bytes) {
  return stream_->write_all(bytes_of(bytes));
}

base::Result<std::optional<std::string>, NetError> LoopbackConnection::read_body(std::size_t length) {
  std::string body(reinterpret_cast<const char*>(rest_.data()), std::min(rest_.size(), length));
  std::array<std::uint8_t, 2048> chunk{};
  while (body.size() < length) {
    auto count = stream_->read({chunk.data(), std::min(chunk.size(), length - body.size())});
    if (!count) return std::unexpected(count.error());
    if (*count == 0) return std::optional<std::string>();
    body.append(reinterpret_cast<const char*>(chunk.data()), *count);
  }
  return std::optional<std::string>(std::move(body));
}

base::Result<WebSocketConnection, HandshakeError> LoopbackConnection::upgrade(CodecSettings settings,
                                                                              const UpgradeHook& hook) {
  return upgrade(request_, settings, hook);
}

base::Result<WebSocketConnection, HandshakeError> LoopbackConnection::upgrade(const HttpRequestHead& request,
                                                                              CodecSettings settings,
                                                                              const UpgradeHook& hook) {
  auto stream = std::make_unique<TcpStream>(std::move(*stream_));
  stream_.reset();
  return WebSocketConnection::accept_request(std::move(stream), request, rest_, settings, hook);
}

struct LoopbackServer::Shared {
  LoopbackServerOptions options;
  std::vector<LoopbackRoute> routes;
  std::string authority;
  std::shared_ptr<StopSignal> stop;
  platform::CoalescedWake worker_ended;
  std::atomic<std::size_t> active{0};  // workers that have not ended their handler yet
  // The id of the next connection offered a worker (on the accept thread only): a connection
  // turned away, or whose head never came whole, takes none.
  std::uint64_t next_connection_id = 1;

  void emit(LoopbackEvent event) const {
    if (options.on_event) options.on_event(event);
  }

  void refuse(LoopbackConnection& connection, Refusal refusal, HttpError error = {}, std::string head = {}) const {
    if (const std::string& answer = options.refusals.of(refusal); !answer.empty()) (void)connection.answer(answer);
    LoopbackEvent event;
    event.kind = LoopbackEvent::Kind::refused;
    event.peer = connection.peer();
    event.connection_id = connection.id();
    event.refusal = refusal;
    event.error = std::move(error);
    event.head = std::move(head);
    emit(std::move(event));
  }

  // A worker for a connection whose head has arrived; a worker that cannot start closes it unserved.
  void start_worker(platform::ThreadSet& workers, HeadGate::Arrived connection) {
    // Taken even when no worker can be started: the id was offered.
    const std::uint64_t id = next_connection_id++;
    const std::string name = options.worker_name(id);
    const SocketAddress peer = connection.peer;
    active.fetch_add(1);
    auto started = workers.start(name, [this, connection = std::move(connection), id]() mutable {
      serve(std::move(connection), id);
      active.fetch_sub(1);
      worker_ended.notify();
    });
    if (!started) {
      active.fetch_sub(1);  // the connection closes unserved
      LoopbackEvent event;
      event.kind = LoopbackEvent::Kind::worker_failed;
      event.peer = peer;
      event.connection_id = id;
      event.detail = started.error().text();
      emit(std::move(event));
    }
  }

  // A connection over the ceiling: told, and answered busy where the options say so.
  void turn_away(TcpStream& stream, const SocketAddress& peer) const {
    LoopbackEvent event;
    event.kind = LoopbackEvent::Kind::busy;
    event.peer = peer;
    emit(std::move(event));
    if (options.at_ceiling == AtCeiling::answer_busy && !options.busy_answer.empty()) {
      answer_and_drain(stream, options.busy_answer, options.busy_budget);
    }
  }

  // A head the gate gave up on: answered when it was too large, and told.
  void drop(HeadGate::Dropped connection) const {
    if (connection.stream && connection.error.kind == HttpError::Kind::head_too_large &&
        !options.refusals.head_too_large.empty()) {
      answer_and_drain(*connection.stream, options.refusals.head_too_large, options.busy_budget);
    }
    LoopbackEvent event;
    event.kind = LoopbackEvent::Kind::head_dropped;
    event.peer = std::move(connection.peer);
    event.error = std::move(connection.error);
    event.made_way = connection.made_way;
    emit(std::move(event));
  }

  // A worker's whole connection: the head, its route, the route's policy and handler.
  void serve(HeadGate::Arrived arrived, std::uint64_t id) const {
    LoopbackConnection connection;
    connection.peer_ = std::move(arrived.peer);
    connection.id_ = id;
    connection.authority_ = &authority;
    connection.stop_ = stop;
    TcpStream& stream = connection.stream_.emplace(std::move(arrived.stream));
    if (!stream.set_nonblocking(false)) return;
    if (options.no_delay && !stream.set_no_delay(true)) return;
    stream.set_read_timeout(options.read_timeout);
    stream.set_write_timeout(options.write_timeout);
    stream.set_stop_signal(stop);
    const std::size_t head_bytes = find_head_end(arrived.received).value_or(arrived.received.size());
    connection.raw_head_.assign(reinterpret_cast<const char*>(arrived.received.data()), head_bytes);
    if (options.head_reading == HeadReading::lenient) {
      connection.request_ = read_request_head_leniently(connection.raw_head_);
    } else {
      auto request = parse_request_head(connection.raw_head_, options.head_limits);
      if (!request) {
        refuse(connection, Refusal::malformed, std::move(request.error()), connection.raw_head_);
        return;
      }
      connection.request_ = std::move(*request);
    }
    connection.rest_.assign(arrived.received.begin() + static_cast<std::ptrdiff_t>(head_bytes), arrived.received.end());
    const LoopbackRoute* route = route_of(routes, connection.request_);
    if (route == nullptr) {
      refuse(connection, Refusal::no_route);
      return;
    }
    if (const auto refusal = admission_refusal(route->admission, connection.request_, authority)) {
      refuse(connection, *refusal);
      return;
    }
    route->handler(connection);
  }
};

base::Result<std::unique_ptr<LoopbackServer>, NetError> LoopbackServer::start(LoopbackServerOptions options,
                                                                              std::vector<LoopbackRoute> routes) {
  auto listener = TcpListener::bind(SocketAddress::loopback_v4(0));
  if (!listener) return std::unexpected(listener.error());
  return start_on(std::move(*listener), std::move(options), std::move(routes));
}

base::Result<std::unique_ptr<LoopbackServer>, NetError> LoopbackServer::start_on(TcpListener listener,
                                                                                 LoopbackServerOptions options,
                                                                                 std::vector<LoopbackRoute> routes) {
  if (auto made = listener.set_nonblocking(true); !made) return std::unexpected(made.error());
  auto local = listener.local_address();
  if (!local) return std::unexpected(local.error());
  std::shared_ptr<StopSignal> stop = options.stop;
  if (!stop) {
    auto made = StopSignal::make();
    if (!made) return std::unexpected(made.error());
    stop = std::move(*made);
  }
  auto wake = platform::WakeEvent::make();
  if (!wake) return std::unexpected(NetError::with_detail(IoErrorKind::other, "wake event", wake.error().text()));
  std::unique_ptr<LoopbackServer> server(new LoopbackServer());
  server->authority_ = local->to_string();
  server->port_ = local->port();
  server->stop_ = stop;
  server->shared_ = std::shared_ptr<Shared>(
      new Shared{std::move(options), std::move(routes), server->authority_, stop, platform::CoalescedWake(std::move(*wake))});
  const std::string name = server->shared_->options.accept_thread_name;
  auto thread = platform::start_named_thread(
      name, [raw = server.get(), listener = std::move(listener)]() mutable { raw->run(std::move(listener)); });
  if (!thread) return std::unexpected(NetError::with_detail(IoErrorKind::other, "start thread", thread.error().text()));
  server->accept_thread_ = std::move(*thread);
  return server;
}

LoopbackServer::~LoopbackServer() { stop(); }

void LoopbackServer::stop() {
  if (stop_) stop_->request_stop();
  if (accept_thread_.joinable()) accept_thread_.join();
}

void LoopbackServer::run(TcpListener bound) {
  Shared& shared = *shared_;
  const LoopbackServerOptions& options = shared.options;
  std::optional<TcpListener> listener(std::move(bound));
  platform::ThreadSet workers;
  HeadGate gate(HeadGateLimits{options.head_limits.max_head_bytes, options.head_time, options.max_waiting_heads});
  std::deque<HeadGate::Arrived> held;  // whole heads waiting for a worker (AtCeiling::wait)
  std::vector<platform::PollEntry> entries;
  std::vector<HeadGate::Arrived> arrived;
  std::vector<HeadGate::Dropped> dropped;

  const auto at_ceiling = [&] { return shared.active.load() >= options.max_workers; };
  // One at a time (AtCeiling::wait): a connection is taken only when its head will find a worker.
  const auto room = [&] { return shared.active.load() + held.size() + gate.waiting() < options.max_workers; };
  const auto hand_over = [&](HeadGate::Arrived connection) {
    // A head counted at its acceptance already has its place.
    if (options.ceiling_counts_heads || (!at_ceiling() && held.empty())) {
      shared.start_worker(workers, std::move(connection));
      return;
    }
    if (options.at_ceiling == AtCeiling::wait) {
      held.push_back(std::move(connection));
      return;
    }
    shared.turn_away(connection.stream, connection.peer);
  };
  const auto fail = [&](std::string detail) {
    listener_failure_ = detail;
    LoopbackEvent event;
    event.kind = LoopbackEvent::Kind::listener_failed;
    event.detail = std::move(detail);
    shared.emit(std::move(event));
  };

  while (!listener_failure_ && !shared.stop->stop_requested()) {
    workers.reap();
    shared.worker_ended.take();
    while (!held.empty() && !at_ceiling()) {
      shared.start_worker(workers, std::move(held.front()));
      held.pop_front();
    }
    // A server that serves its clients one at a time leaves the next ones on the listener.
    const bool accepting = options.at_ceiling != AtCeiling::wait || room();
    entries.clear();
    entries.push_back(platform::PollEntry{accepting ? &listener->descriptor() : nullptr, platform::Interest::readable, false});
    entries.push_back(platform::PollEntry{&shared.stop->wake_event().descriptor(), platform::Interest::readable, false});
    entries.push_back(platform::PollEntry{&shared.worker_ended.event().descriptor(), platform::Interest::readable, false});
    gate.add_poll_entries(entries);
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(kIdleWait);
    if (const auto next = gate.next_deadline()) {
      wait = std::clamp(std::chrono::ceil<std::chrono::milliseconds>(*next - Clock::now()), 0ms, wait);
    }
    if (auto polled = platform::poll(entries, wait); !polled) {
      fail(polled.error().text());
      break;
    }
    const auto now = Clock::now();
    arrived.clear();
    dropped.clear();
    gate.service(std::span<const platform::PollEntry>(entries).subspan(3), now, arrived, dropped);
    for (auto& connection : dropped) shared.drop(std::move(connection));
    for (auto& connection : arrived) hand_over(std::move(connection));
    // Everything queued on the listener, tried after every wait (a broken listener is seen even
    // when it never shows readable).
    while (accepting) {
      auto accepted = listener->accept();
      if (!accepted) {
        const auto& error = accepted.error();
        if (error.is_timeout() || error.kind == IoErrorKind::stopped) break;
        // Failures of one incoming connection (the peer gave up while queued) leave the listener usable.
        if (error.kind == IoErrorKind::connection_aborted || error.kind == IoErrorKind::connection_reset) continue;
        fail(error.text());
        break;
      }
      if (options.loopback_peers_only && !accepted->peer.is_loopback()) continue;  // closed unread
      LoopbackEvent event;
      event.kind = LoopbackEvent::Kind::accepted;
      event.peer = accepted->peer;
      shared.emit(std::move(event));
      if (options.ceiling_counts_heads && options.at_ceiling != AtCeiling::wait && !room()) {
        shared.turn_away(accepted->stream, accepted->peer);
        continue;
      }
      if (auto made_way = gate.admit(std::move(*accepted), now)) shared.drop(std::move(*made_way));
      if (options.at_ceiling == AtCeiling::wait && !room()) break;
    }
  }
  listener.reset();  // nobody more is let in while the workers finish
  held.clear();
  workers.join_all();
}

}  // namespace brindlex::net
