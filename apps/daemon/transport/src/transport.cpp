#include "brindlex/daemon/transport/transport.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <optional>
#include <thread>
#include <vector>

#include "brindlex/daemon/transport/connection_worker.hpp"
#include "brindlex/daemon/transport/upgrade_head_gate.hpp"
#include "brindlex/platform/poll.hpp"
#include "brindlex/platform/thread_name.hpp"

namespace brindlex::daemon {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::string_view kBusyAnswer =
    "HTTP/1.1 503 Service Unavailable\r\n"
    "Connection: close\r\n"
    "Content-Type: text/plain; charset=utf-8\r\n"
    "Content-Length: 21\r\n"
    "\r\n"
    "brindlex:server_busy\n";
static_assert(kBusyAnswer.size() == 137);

// How long the accept thread waits for a connection before it reaps finished workers again.
constexpr auto kAcceptTick = 100ms;
// Connections whose upgrade head is still on its way, together: far more than the worker ceiling,
// well within the daemon's descriptors.
constexpr std::size_t kMaxWaitingHeads = 512;
// The whole time a busy answer may take: its write and the drain of the unread request after it.
constexpr auto kBusyBudget = 100ms;

struct Worker {
  std::jthread thread;
  std::shared_ptr<std::atomic<bool>> finished;
  std::shared_ptr<std::atomic<bool>> panicked;
};

struct AcceptLoopResult {
  std::optional<std::string> accept_failure;
  std::optional<std::string> authority_failure;
};

struct AcceptState {
  std::optional<net::TcpListener> listener;
  TransportSettings settings;
  std::shared_ptr<const net::StopSignal> stop;
  std::shared_ptr<TransportCounters> counters;
  std::shared_ptr<const Logger> logger;
  std::string correlation_id;
  std::unique_ptr<LiveTopologyService> live_topology;
  RpcRoutes rpc;
  std::function<void()> on_listener_failure;
};

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Answers a connection above the ceiling without a worker. Closing while the request is unread
// would make the system reset the connection and the client could lose the answer, so the write
// side is ended first and what the client sent is drained, all within the busy budget.
void answer_busy(net::TcpStream& socket) {
  const auto deadline = Clock::now() + kBusyBudget;
  socket.set_deadline(deadline);
  socket.set_write_timeout(kBusyBudget);
  socket.set_read_timeout(kBusyBudget);
  if (!socket.set_nonblocking(false) || !socket.write_all(bytes_of(kBusyAnswer)) || !socket.shutdown_write()) return;
  std::array<std::uint8_t, 4096> sink{};
  for (;;) {
    auto drained = socket.read(sink);
    if (!drained || *drained == 0) return;
  }
}

void reap(std::vector<Worker>& workers, TransportCounters& counters) {
  for (std::size_t index = 0; index < workers.size();) {
    if (!workers[index].finished->load()) {
      ++index;
      continue;
    }
    workers[index].thread.join();
    if (workers[index].panicked->load()) counters.panicked_workers.fetch_add(1);
    // The last entry takes this place and is looked at next.
    workers[index] = std::move(workers.back());
    workers.pop_back();
  }
}

void start_worker(AcceptState& state, std::vector<Worker>& workers, UpgradeHeadGate::Arrived arrived) {
  auto finished = std::make_shared<std::atomic<bool>>(false);
  auto panicked = std::make_shared<std::atomic<bool>>(false);
  const std::string peer = arrived.peer.to_string();
  auto context = std::make_shared<ConnectionWorkerContext>(ConnectionWorkerContext{
      std::move(arrived.stream), std::move(arrived.received),
      ConnectionIdentity{peer, arrived.connection_id, state.correlation_id}, state.settings, state.stop,
      state.counters, state.logger, state.live_topology.get(), state.rpc});
  auto thread = platform::start_named_thread(
      "brindlex-websocket-" + std::to_string(arrived.connection_id), [context, finished, panicked] {
        try {
          // The connection (and its socket) is closed when serve returns, before the outcome is logged.
          const auto outcome = serve_websocket_connection(*context);
          log_connection_outcome(outcome, context->identity, *context->counters, *context->logger);
        } catch (...) {
          panicked->store(true);
        }
        finished->store(true);
      });
  if (!thread) {
    state.logger->log(LogLevel::error, kTransportTarget, "could not start bounded WebSocket connection worker",
                      {{"correlation_id", state.correlation_id},
                       {"event", "websocket_connection_error"},
                       {"peer", peer},
                       {"connection_id", arrived.connection_id},
                       {"code", "worker_start_failed"},
                       {"detail", bound_diagnostic_detail(thread.error().text())}});
    return;
  }
  workers.push_back(Worker{std::move(*thread), std::move(finished), std::move(panicked)});
}

// A complete head gets a worker while there is one under the ceiling, else the busy answer.
void hand_over(AcceptState& state, std::vector<Worker>& workers, std::uint64_t ceiling,
               UpgradeHeadGate::Arrived arrived) {
  if (workers.size() < ceiling) {
    start_worker(state, workers, std::move(arrived));
    return;
  }
  state.counters->ceiling_rejections.fetch_add(1);
  answer_busy(arrived.stream);
  state.logger->warn(kTransportTarget, "WebSocket connection rejected at the fixed connection ceiling",
                     {{"correlation_id", state.correlation_id},
                      {"event", "websocket_connection_rejected"},
                      {"peer", arrived.peer.to_string()},
                      {"code", "server_busy"},
                      {"max_connections", state.settings.max_websocket_connections}});
}

void log_dropped_head(const AcceptState& state, const UpgradeHeadGate::Dropped& dropped) {
  log_connection_outcome(ConnectionOutcome::handshake_rejected(dropped.detail),
                         ConnectionIdentity{dropped.peer.to_string(), dropped.connection_id, state.correlation_id},
                         *state.counters, *state.logger);
}

AcceptLoopResult run_websocket_accept_loop(AcceptState& state) {
  AcceptLoopResult result;
  std::vector<Worker> workers;
  std::uint64_t next_connection_id = 1;
  const std::uint64_t ceiling = worker_ceiling(state.settings);
  UpgradeHeadGate gate(UpgradeHeadLimits{state.settings.max_upgrade_head_bytes, state.settings.handshake_timeout,
                                         kMaxWaitingHeads});
  std::vector<platform::PollEntry> entries;
  std::vector<UpgradeHeadGate::Arrived> arrived;
  std::vector<UpgradeHeadGate::Dropped> dropped;
  const auto fail = [&](std::string detail) {
    result.accept_failure = bound_diagnostic_detail(detail);
    state.logger->log(LogLevel::error, kTransportTarget, "reserved WebSocket listener stopped accepting connections",
                      {{"correlation_id", state.correlation_id},
                       {"event", "websocket_accept_failed"},
                       {"detail", *result.accept_failure}});
    if (state.on_listener_failure) state.on_listener_failure();
  };
  if (auto made = state.listener->set_nonblocking(true); !made) fail(made.error().text());
  while (!result.accept_failure && !state.stop->stop_requested()) {
    reap(workers, *state.counters);
    // One wait for new connections, the stop and every head still on its way.
    entries.clear();
    entries.push_back(platform::PollEntry{&state.listener->descriptor(), platform::Interest::readable, false});
    entries.push_back(platform::PollEntry{&state.stop->wake_event().descriptor(), platform::Interest::readable, false});
    gate.add_poll_entries(entries);
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(kAcceptTick);
    if (const auto next = gate.next_deadline()) {
      wait = std::clamp(std::chrono::ceil<std::chrono::milliseconds>(*next - Clock::now()),
                        std::chrono::milliseconds(0), wait);
    }
    if (auto polled = platform::poll(entries, wait); !polled) {
      fail(polled.error().text());
      break;
    }
    const auto now = Clock::now();
    arrived.clear();
    dropped.clear();
    gate.service(std::span<const platform::PollEntry>(entries).subspan(2), now, arrived, dropped);
    for (const auto& connection : dropped) log_dropped_head(state, connection);
    for (auto& connection : arrived) hand_over(state, workers, ceiling, std::move(connection));
    // Everything queued on the listener, tried after every wait (a broken listener is seen even
    // when it never shows readable).
    for (;;) {
      auto accepted = state.listener->accept();
      if (!accepted) {
        const auto& error = accepted.error();
        if (error.is_timeout() || error.kind == net::IoErrorKind::stopped) break;
        // Failures of one incoming connection (the peer gave up while queued) leave the listener usable.
        if (error.kind == net::IoErrorKind::connection_aborted || error.kind == net::IoErrorKind::connection_reset) {
          continue;
        }
        fail(error.text());
        break;
      }
      state.counters->accepted_connections.fetch_add(1);
      if (auto made_way = gate.admit(std::move(*accepted), next_connection_id++, now)) {
        log_dropped_head(state, *made_way);
      }
    }
  }
  state.listener.reset();  // nobody more is let in while the workers finish
  for (auto& worker : workers) {
    worker.thread.join();
    if (worker.panicked->load()) state.counters->panicked_workers.fetch_add(1);
  }
  if (auto stopped = state.live_topology->stop(); !stopped) result.authority_failure = stopped.error();
  return result;
}

class WebSocketTransport final : public DaemonTransport {
 public:
  WebSocketTransport(std::shared_ptr<net::StopSignal> stop, std::shared_ptr<TransportCounters> counters)
      : stop_(std::move(stop)), counters_(std::move(counters)) {}
  WebSocketTransport(const WebSocketTransport&) = delete;
  WebSocketTransport& operator=(const WebSocketTransport&) = delete;
  ~WebSocketTransport() override {
    stop_->request_stop();
    if (accept_thread_.joinable()) accept_thread_.join();
  }

  void adopt_thread(std::jthread thread, std::shared_ptr<std::optional<AcceptLoopResult>> result,
                    std::shared_ptr<std::atomic<bool>> panicked) {
    accept_thread_ = std::move(thread);
    result_ = std::move(result);
    accept_panicked_ = std::move(panicked);
  }

  base::Result<TransportStopReport, TransportError> stop() override {
    stop_->request_stop();
    if (!accept_thread_.joinable()) {
      return std::unexpected(TransportError{TransportError::Kind::accept_worker_panicked, {}, 0});
    }
    accept_thread_.join();
    if (accept_panicked_->load() || !result_->has_value()) {
      return std::unexpected(TransportError{TransportError::Kind::accept_worker_panicked, {}, 0});
    }
    const auto& loop = **result_;
    if (loop.accept_failure) {
      return std::unexpected(TransportError{TransportError::Kind::accept_loop_failed, *loop.accept_failure, 0});
    }
    if (loop.authority_failure) {
      return std::unexpected(TransportError{TransportError::Kind::authority_failed, *loop.authority_failure, 0});
    }
    if (const auto panicked = counters_->panicked_workers.load(); panicked != 0) {
      return std::unexpected(TransportError{TransportError::Kind::connection_workers_panicked, {}, panicked});
    }
    return read_stop_report(*counters_);
  }

 private:
  std::shared_ptr<net::StopSignal> stop_;
  std::shared_ptr<TransportCounters> counters_;
  std::jthread accept_thread_;
  std::shared_ptr<std::optional<AcceptLoopResult>> result_;
  std::shared_ptr<std::atomic<bool>> accept_panicked_;
};

}  // namespace

std::string_view busy_answer() { return kBusyAnswer; }

DaemonFailure daemon_failure_from_transport_error(const TransportError& error) {
  return DaemonFailure{error.text(), kExitRuntimeFailure};
}

base::Result<std::unique_ptr<DaemonTransport>, TransportError> start_daemon_transport(
    net::TcpListener listener, TransportStart start, WebSocketTransportOptions options) {
  // The listener is non-blocking underneath; the accept thread polls it beside the heads still
  // arriving and the stop signal.
  if (auto made = listener.set_nonblocking(true); !made) {
    return std::unexpected(TransportError{TransportError::Kind::listener_configuration, made.error().text(), 0});
  }
  // Every wait of every worker also watches this signal, so the stop reaches them at once.
  auto stop = net::StopSignal::make();
  if (!stop) {
    return std::unexpected(TransportError{TransportError::Kind::listener_configuration, stop.error().text(), 0});
  }
  if (!options.live_topology) {
    return std::unexpected(
        TransportError{TransportError::Kind::authority_start, "no live-topology service was given", 0});
  }
  auto counters = std::make_shared<TransportCounters>();
  auto live_topology =
      options.live_topology(start.correlation_id, counters->delivery, start.logger, start.command_echo_timeout);
  if (!live_topology) {
    return std::unexpected(TransportError{TransportError::Kind::authority_start, live_topology.error(), 0});
  }

  auto transport = std::make_unique<WebSocketTransport>(*stop, counters);
  auto state = std::make_shared<AcceptState>(AcceptState{std::move(listener), options.settings, *stop, counters,
                                                         start.logger, start.correlation_id.to_string(),
                                                         std::move(*live_topology), std::move(options.rpc),
                                                         std::move(start.on_listener_failure)});
  auto result = std::make_shared<std::optional<AcceptLoopResult>>();
  auto panicked = std::make_shared<std::atomic<bool>>(false);
  auto thread = platform::start_named_thread("brindlex-websocket-accept", [state, result, panicked] {
    try {
      *result = run_websocket_accept_loop(*state);
    } catch (...) {
      panicked->store(true);
    }
  });
  if (!thread) {
    return std::unexpected(TransportError{TransportError::Kind::accept_worker_start, thread.error().text(), 0});
  }
  transport->adopt_thread(std::move(*thread), std::move(result), std::move(panicked));
  return transport;
}

TransportStarter websocket_transport_starter(WebSocketTransportOptions options) {
  return [options = std::move(options)](net::TcpListener listener, TransportStart start) {
    return start_daemon_transport(std::move(listener), std::move(start), options);
  };
}

}  // namespace brindlex::daemon
