// What a browser waits for through the daemon, on loopback, beside what libs/net's WebSocket costs on
// its own in the same run:
//
//   command_round_trip   a browser's parameter.command until its applied acknowledgement, through
//                        the daemon's transport and authority and a registered test plugin that
//                        echoes the command; baseline: a bare libs/net server echoing a message of
//                        the command's size.
//   observation_fanout   one plugin observation until each of 32 browsers has its state delta;
//                        baseline: a bare libs/net server writing each message it gets to 32
//                        connections.
//   relay_round_trip     a preset browser's request until its reply, through the daemon's preset
//                        relay and a provider connection that answers at once; beside it, in the
//                        same run, the live-topology command road of command_round_trip: a reply
//                        leaves within one wake-up of the provider's answer, so the two stand close.
//
// The daemon is the one brindlex-daemon runs (its transport with the authority and the fake synth),
// started in this process so that 32 browsers and the plugin fit: the program allows 32 live-topology
// connections in all. Its log lines are formatted as the program's are and then dropped.
// Samples of the daemon and of the baseline are taken in alternating batches, so that a noisy
// neighbour slows both. Counters, in microseconds: median and 99th percentile of each side, the
// daemon's added cost (its figure less the baseline's) and the ratio daemon / baseline.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "brindlex/daemon/live_topology/live_topology_service.hpp"
#include "brindlex/daemon/relay/relay_websocket.hpp"
#include "brindlex/daemon/transport/transport.hpp"
#include "brindlex/net/tcp.hpp"
#include "brindlex/net/websocket.hpp"
#include "brindlex/plugin_bridge/registration.hpp"
#include "brindlex/protocol/parameter_messages.hpp"
#include "live_topology_client.hpp"

namespace brindlex::e2e {
namespace {

using Clock = std::chrono::steady_clock;
using protocol::MessageType;
using namespace std::chrono_literals;

constexpr std::size_t kBrowsers = 32;
constexpr std::size_t kCommands = 1000;
constexpr std::size_t kObservations = 100;
constexpr std::size_t kBatch = 50;
// Host-side changes reach browsers coalesced, at most one flush per 42 ms; observations further apart
// than that (with room for the flush to follow the change by a few milliseconds) each travel on their
// own, so what is measured is the road, not the coalescing wait.
constexpr auto kObservationSpacing = 60ms;

double microseconds(Clock::duration duration) { return std::chrono::duration<double, std::micro>(duration).count(); }

struct Spread {
  double median = 0;
  double p99 = 0;
};
Spread spread_of(std::vector<double> samples) {
  if (samples.empty()) return {};
  std::sort(samples.begin(), samples.end());
  return {samples[samples.size() / 2], samples[std::min(samples.size() - 1, samples.size() * 99 / 100)]};
}

void report(benchmark::State& state, const std::vector<double>& daemon, const std::vector<double>& baseline) {
  const Spread ours = spread_of(daemon);
  const Spread bare = spread_of(baseline);
  state.counters["daemon_median_us"] = ours.median;
  state.counters["daemon_p99_us"] = ours.p99;
  state.counters["baseline_median_us"] = bare.median;
  state.counters["baseline_p99_us"] = bare.p99;
  state.counters["added_median_us"] = ours.median - bare.median;
  state.counters["added_p99_us"] = ours.p99 - bare.p99;
  state.counters["median_ratio"] = bare.median > 0 ? ours.median / bare.median : 0;
  state.counters["p99_ratio"] = bare.p99 > 0 ? ours.p99 / bare.p99 : 0;
  state.counters["samples"] = static_cast<double>(daemon.size());
}

class DroppingSink final : public daemon::LineSink {
 public:
  void write_line(std::string_view line) override { bytes_.fetch_add(line.size(), std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t> bytes_{0};
};

// The daemon's transport and authority on a free loopback port, with room for the plugin and 32
// browsers.
class InProcessDaemon {
 public:
  InProcessDaemon() {
    auto listener = net::TcpListener::bind(net::SocketAddress::loopback_v4(0));
    if (!listener) return;
    port_ = listener->local_address().value().port();
    auto logger = daemon::Logger::make("info", std::make_shared<DroppingSink>());
    if (!logger) return;
    daemon::WebSocketTransportOptions options;
    options.settings.max_websocket_connections = kBrowsers + 4;
    options.live_topology = daemon::authority_live_topology();
    options.rpc = daemon::relay_rpc_routes();
    auto started = daemon::start_daemon_transport(
        std::move(*listener),
        daemon::TransportStart{base::Uuid::random_v4().value(),
                               std::make_shared<const daemon::Logger>(std::move(*logger)), [] {}},
        std::move(options));
    if (started) transport_ = std::move(*started);
  }
  ~InProcessDaemon() {
    if (transport_) (void)transport_->stop();
  }
  [[nodiscard]] bool running() const { return transport_ != nullptr; }
  [[nodiscard]] std::uint16_t port() const { return port_; }

 private:
  std::uint16_t port_ = 0;
  std::unique_ptr<daemon::DaemonTransport> transport_;
};

// ---- the bare baseline ----

std::optional<net::WebSocketConnection> accept_one(net::TcpListener& listener) {
  auto accepted = listener.accept();
  if (!accepted) return std::nullopt;
  auto stream = std::make_unique<net::TcpStream>(std::move(accepted->stream));
  stream->set_read_timeout(50ms);
  stream->set_write_timeout(2000ms);
  (void)stream->set_no_delay(true);
  auto connection = net::WebSocketConnection::accept(std::move(stream), {});
  if (!connection) return std::nullopt;
  return std::move(*connection);
}

// A libs/net WebSocket server doing nothing but moving bytes: what its first connection sends goes
// back to it (echo, with no other connection) or to each of the others (fan-out).
class BareServer {
 public:
  explicit BareServer(std::size_t receivers) : listener_(net::TcpListener::bind(net::SocketAddress::loopback_v4(0)).value()) {
    port_ = listener_.local_address().value().port();
    thread_ = std::jthread([this, receivers](std::stop_token stop) { serve(receivers, stop); });
  }
  [[nodiscard]] std::string url() const { return "ws://127.0.0.1:" + std::to_string(port_) + "/"; }

 private:
  void serve(std::size_t receivers, const std::stop_token& stop) {
    listener_.set_accept_timeout(5000ms);
    std::vector<net::WebSocketConnection> connections;
    for (std::size_t index = 0; index <= receivers; ++index) {
      auto connection = accept_one(listener_);
      if (!connection) return;
      connections.push_back(std::move(*connection));
    }
    while (!stop.stop_requested()) {
      auto event = connections.front().read();
      if (!event) {
        if (event.error().is_timeout()) continue;
        return;
      }
      if (event->kind != net::WebSocketEvent::Kind::binary) continue;
      if (receivers == 0) {
        if (!connections.front().send_binary(event->payload)) return;
        continue;
      }
      for (std::size_t index = 1; index < connections.size(); ++index) {
        if (!connections[index].send_binary(event->payload)) return;
      }
    }
  }

  net::TcpListener listener_;
  std::uint16_t port_ = 0;
  std::jthread thread_;
};

std::optional<net::WebSocketConnection> bare_client(const std::string& url) {
  auto connected = net::connect_websocket(url, {}, {});
  if (!connected) return std::nullopt;
  return std::move(*connected);
}

// The next binary message of a bare connection, or nothing.
bool next_binary(net::WebSocketConnection& connection) {
  for (;;) {
    auto event = connection.read();
    if (!event) return false;
    if (event->kind == net::WebSocketEvent::Kind::binary) return true;
  }
}

// ---- the daemon's side ----

protocol::Identity numbered(std::string_view group, std::size_t number) {
  const char* hex = "0123456789abcdef";
  return protocol::protocol_parse_identity(std::string(group) + "000000-0000-4000-8000-0000000000" +
                                           std::string(1, hex[(number >> 4) & 15]) + std::string(1, hex[number & 15]))
      .value();
}

constexpr std::uint32_t kApplied = static_cast<std::uint32_t>(protocol::AcknowledgementStatus::applied);

// A registered test plugin: its connection, and a thread that echoes every command it is sent as
// the plugin would once it applied it.
struct EchoingPlugin {
  TestLiveTopologyClient client;
  plugin_bridge::PluginBridgeRegistration registration;
  std::jthread echo;

  explicit EchoingPlugin(std::uint16_t port)
      : client(port),
        registration(plugin_bridge::build_plugin_bridge_registration(client.session_id(), numbered("73", 1), "Bench",
                                                                     0.5)
                         .value()) {}
  [[nodiscard]] protocol::SnapshotParameter gain() const { return registration.snapshot().parameters().back(); }
  bool start(bool echoing) {
    if (!client.ok() || !client.send_registration(registration)) return false;
    auto reply = client.next_frame();
    if (!reply || reply->message_type != MessageType::SessionSetup) return false;
    if (echoing) {
      echo = std::jthread([this](std::stop_token stop) {
        while (!stop.stop_requested()) {
          auto frame = client.next_frame(100ms);
          if (!frame || frame->message_type != MessageType::ParameterCommand) continue;
          auto command = protocol::protocol_decode_parameter_command(frame->payload);
          if (!command || !command->normalized_value) continue;
          (void)client.send(MessageType::ParameterObservation,
                            protocol::protocol_encode_parameter_observation(
                                {command->instance_id, command->parameter_id, *command->normalized_value,
                                 protocol::ObservationCause::command_echo}),
                            {1, 5}, frame->origin);
        }
      });
    }
    return true;
  }
};

std::unique_ptr<TestLiveTopologyClient> resumed_browser(std::uint16_t port, std::size_t number,
                                                        std::optional<protocol::StateSnapshot>& snapshot) {
  net::ConnectOptions options;
  options.subprotocols = {"brindlex.live-topology.v1"};
  auto browser = std::make_unique<TestLiveTopologyClient>(port, options, numbered("74", number));
  if (!browser->ok()) return nullptr;
  snapshot = browser->resume_fresh();
  if (!snapshot) return nullptr;
  return browser;
}

void command_round_trip(benchmark::State& state) {
  InProcessDaemon daemon;
  if (!daemon.running()) return state.SkipWithError("the daemon's transport did not start");
  EchoingPlugin plugin(daemon.port());
  if (!plugin.start(true)) return state.SkipWithError("the test plugin did not register");
  std::optional<protocol::StateSnapshot> snapshot;
  auto browser = resumed_browser(daemon.port(), 1, snapshot);
  if (!browser) return state.SkipWithError("the browser did not resume");
  const auto gain = plugin.gain();
  std::uint64_t revision = 0;
  for (const auto& entry : snapshot->parameters()) {
    if (entry.address() == gain.address()) revision = entry.parameter_revision;
  }

  BareServer echo(0);
  auto bare = bare_client(echo.url());
  if (!bare) return state.SkipWithError("the bare echo server did not answer");

  std::vector<double> through_daemon;
  std::vector<double> bare_echo;
  std::size_t command_number = 0;
  std::size_t frame_bytes = 0;
  // One command, timed until its applied acknowledgement; false when it went wrong.
  const auto one_command = [&]() -> bool {
    ++command_number;
    const double value = command_number % 2 == 0 ? 0.25 : 0.75;
    const protocol::ParameterCommand command{gain.instance_id, gain.parameter_id, numbered("76", command_number % 256),
                                             GesturePhase::end, value, revision};
    const auto started = Clock::now();
    const auto sent = browser->send(MessageType::ParameterCommand, protocol::protocol_encode_parameter_command(command));
    if (!sent) return false;
    frame_bytes = protocol::protocol_encode_frame(*sent, browser->negotiated()).value().size();
    for (;;) {
      auto frame = browser->next_frame(2000ms);
      if (!frame) return false;
      if (frame->message_type != MessageType::ParameterAcknowledgement || frame->origin != sent->origin) continue;
      const auto acknowledgement = read_acknowledgement(frame->payload);
      if (!acknowledgement) return false;
      if (acknowledgement->status != kApplied) continue;  // forwarded: the plugin has it now
      through_daemon.push_back(microseconds(Clock::now() - started));
      revision = acknowledgement->parameter_revision;
      return true;
    }
  };
  // A first command of each kind outside the figures: connections and caches warm, the frame's size known.
  if (!one_command()) return state.SkipWithError("a command was not applied");
  through_daemon.clear();
  const std::vector<std::uint8_t> echoed(frame_bytes, 0x5a);
  const auto one_echo = [&]() -> bool {
    const auto started = Clock::now();
    if (!bare->send_binary(echoed) || !next_binary(*bare)) return false;
    bare_echo.push_back(microseconds(Clock::now() - started));
    return true;
  };

  if (!one_echo()) return state.SkipWithError("the bare echo failed");
  bare_echo.clear();

  for (auto _ : state) {
    const auto began = Clock::now();
    for (std::size_t done = 0; done < kCommands; done += kBatch) {
      for (std::size_t index = 0; index < kBatch; ++index) {
        if (!one_command()) return state.SkipWithError("a command was not applied");
      }
      for (std::size_t index = 0; index < kBatch; ++index) {
        if (!one_echo()) return state.SkipWithError("the bare echo failed");
      }
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - began).count());
  }
  report(state, through_daemon, bare_echo);
}

void observation_fanout(benchmark::State& state) {
  InProcessDaemon daemon;
  if (!daemon.running()) return state.SkipWithError("the daemon's transport did not start");
  EchoingPlugin plugin(daemon.port());
  if (!plugin.start(false)) return state.SkipWithError("the test plugin did not register");
  std::vector<std::unique_ptr<TestLiveTopologyClient>> browsers;
  for (std::size_t index = 0; index < kBrowsers; ++index) {
    std::optional<protocol::StateSnapshot> snapshot;
    browsers.push_back(resumed_browser(daemon.port(), index + 1, snapshot));
    if (!browsers.back()) return state.SkipWithError("a browser did not resume");
  }
  BareServer fanout(kBrowsers);
  auto sender = bare_client(fanout.url());
  std::vector<net::WebSocketConnection> listeners;
  for (std::size_t index = 0; sender && index < kBrowsers; ++index) {
    auto connection = bare_client(fanout.url());
    if (!connection) return state.SkipWithError("a bare fan-out receiver did not connect");
    listeners.push_back(std::move(*connection));
  }
  if (!sender) return state.SkipWithError("the bare fan-out server did not answer");

  const auto gain = plugin.gain();
  std::size_t observation_number = 0;
  std::vector<double> through_daemon;
  std::vector<double> bare_fanout;
  // Sends `count` messages, each once every receiver has the one before, and times each receipt.
  // `wait` blocks until the receiver's next message; `send` sends message `index`.
  const auto run = [&](std::size_t count, const std::function<bool(std::size_t)>& wait,
                       const std::function<bool()>& send, std::vector<double>& into) -> bool {
    std::vector<Clock::time_point> sent(count);
    std::vector<std::vector<Clock::time_point>> received(kBrowsers, std::vector<Clock::time_point>(count));
    std::vector<std::atomic<std::size_t>> taken(kBrowsers);
    std::atomic<bool> failed{false};
    {
      std::vector<std::jthread> readers;
      for (std::size_t receiver = 0; receiver < kBrowsers; ++receiver) {
        readers.emplace_back([&, receiver] {
          for (std::size_t index = 0; index < count; ++index) {
            if (!wait(receiver)) {
              failed = true;
              return;
            }
            received[receiver][index] = Clock::now();
            taken[receiver].store(index + 1, std::memory_order_release);
          }
        });
      }
      for (std::size_t index = 0; index < count && !failed; ++index) {
        sent[index] = Clock::now();
        if (!send()) {
          failed = true;
          break;
        }
        const auto deadline = Clock::now() + 2s;
        for (const auto& receiver : taken) {
          while (receiver.load(std::memory_order_acquire) <= index && !failed && Clock::now() < deadline) {
            std::this_thread::yield();
          }
        }
        if (Clock::now() >= deadline) failed = true;
        std::this_thread::sleep_until(sent[index] + kObservationSpacing);
      }
    }  // joins the readers; after a failure they give up at their read time-outs
    if (failed) return false;
    for (std::size_t receiver = 0; receiver < kBrowsers; ++receiver) {
      for (std::size_t index = 0; index < count; ++index) into.push_back(microseconds(received[receiver][index] - sent[index]));
    }
    return true;
  };
  const auto browser_delta = [&](std::size_t receiver) -> bool {
    for (auto frame = browsers[receiver]->next_frame(2000ms); frame; frame = browsers[receiver]->next_frame(2000ms)) {
      if (frame->message_type == MessageType::StateDelta) return true;
    }
    return false;
  };
  const auto observe = [&]() -> bool {
    ++observation_number;
    const double value = observation_number % 2 == 0 ? 0.25 : 0.75;
    return plugin.client
        .send(MessageType::ParameterObservation,
              protocol::protocol_encode_parameter_observation(
                  {gain.instance_id, gain.parameter_id, value, protocol::ObservationCause::plugin_editor}))
        .has_value();
  };
  const std::vector<std::uint8_t> message(160, 0x5a);
  const auto bare_receipt = [&](std::size_t receiver) { return next_binary(listeners[receiver]); };
  const auto bare_send = [&]() { return sender->send_binary(message).has_value(); };

  for (auto _ : state) {
    const auto began = Clock::now();
    for (std::size_t done = 0; done < kObservations; done += kBatch / 5) {
      if (!run(kBatch / 5, browser_delta, observe, through_daemon)) {
        return state.SkipWithError("a browser missed an observation");
      }
      if (!run(kBatch / 5, bare_receipt, bare_send, bare_fanout)) return state.SkipWithError("the bare fan-out failed");
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - began).count());
  }
  report(state, through_daemon, bare_fanout);
}

// A preset provider for one instance that answers every request with an empty page at once.
class AnsweringProvider {
 public:
  static constexpr std::string_view kInstance = "000000000000000000000000000000b1";

  explicit AnsweringProvider(std::uint16_t port) {
    auto connected = net::connect_websocket("ws://127.0.0.1:" + std::to_string(port) + "/preset-provider/v1", {}, {});
    if (!connected) return;
    connection_.emplace(std::move(*connected));
    connection_->socket().set_read_timeout(100ms);
    if (!connection_->send_text(R"({"version":1,"instance_id":")" + std::string(kInstance) + R"("})")) return;
    thread_ = std::jthread([this](std::stop_token stop) {
      while (!stop.stop_requested()) {
        auto event = connection_->read();
        if (!event) {
          if (event.error().is_timeout()) continue;
          return;
        }
        if (event->kind != net::WebSocketEvent::Kind::text) continue;
        const std::string text(event->text());
        const auto at = text.find(R"("request_id":)");
        if (at == std::string::npos) continue;
        const auto id = text.substr(at + 13, text.find_first_of(",}", at) - at - 13);
        if (!connection_->send_text(R"({"request_id":)" + id + R"(,"available":true,"items":[],"total":0,"offset":0})")) return;
      }
    });
  }
  [[nodiscard]] bool ok() const { return thread_.joinable(); }

 private:
  std::optional<net::WebSocketConnection> connection_;
  std::jthread thread_;
};

void relay_round_trip(benchmark::State& state) {
  InProcessDaemon daemon;
  if (!daemon.running()) return state.SkipWithError("the daemon's transport did not start");
  AnsweringProvider provider(daemon.port());
  if (!provider.ok()) return state.SkipWithError("the preset provider did not connect");
  auto browser = bare_client("ws://127.0.0.1:" + std::to_string(daemon.port()) + "/presets/v1");
  if (!browser) return state.SkipWithError("the preset browser did not connect");
  browser->socket().set_read_timeout(2000ms);

  EchoingPlugin plugin(daemon.port());
  if (!plugin.start(true)) return state.SkipWithError("the test plugin did not register");
  std::optional<protocol::StateSnapshot> snapshot;
  auto live = resumed_browser(daemon.port(), 1, snapshot);
  if (!live) return state.SkipWithError("the live-topology browser did not resume");
  const auto gain = plugin.gain();
  std::uint64_t revision = 0;
  for (const auto& entry : snapshot->parameters()) {
    if (entry.address() == gain.address()) revision = entry.parameter_revision;
  }

  std::vector<double> through_relay;
  std::vector<double> through_live_topology;
  std::uint32_t request_id = 0;
  const auto one_request = [&]() -> bool {
    ++request_id;
    const std::string request = R"({"request_id":)" + std::to_string(request_id) + R"(,"instance_id":")" +
                                std::string(AnsweringProvider::kInstance) + R"(","operation":{"kind":"list","offset":0}})";
    const auto started = Clock::now();
    if (!browser->send_text(request)) return false;
    for (;;) {
      auto event = browser->read();
      if (!event) return false;
      if (event->kind != net::WebSocketEvent::Kind::text) continue;
      // The relay's own "no provider" answer would be fast too: only the provider's page counts.
      if (std::string_view(event->text()).find(R"("available":true)") == std::string_view::npos) return false;
      through_relay.push_back(microseconds(Clock::now() - started));
      return true;
    }
  };
  std::size_t command_number = 0;
  const auto one_command = [&]() -> bool {
    ++command_number;
    const protocol::ParameterCommand command{gain.instance_id, gain.parameter_id, numbered("76", command_number % 256),
                                             GesturePhase::end, command_number % 2 == 0 ? 0.25 : 0.75,
                                             revision};
    const auto started = Clock::now();
    const auto sent = live->send(MessageType::ParameterCommand, protocol::protocol_encode_parameter_command(command));
    if (!sent) return false;
    for (;;) {
      auto frame = live->next_frame(2000ms);
      if (!frame) return false;
      if (frame->message_type != MessageType::ParameterAcknowledgement || frame->origin != sent->origin) continue;
      const auto acknowledgement = read_acknowledgement(frame->payload);
      if (!acknowledgement) return false;
      if (acknowledgement->status != kApplied) continue;
      through_live_topology.push_back(microseconds(Clock::now() - started));
      revision = acknowledgement->parameter_revision;
      return true;
    }
  };
  // The provider registers on its own connection: the first answered request says it is there.
  bool answered = false;
  for (int attempt = 0; attempt < 200 && !answered; ++attempt) {
    answered = one_request();
    if (!answered) std::this_thread::sleep_for(10ms);
  }
  if (!answered || !one_command()) return state.SkipWithError("the relay or the command road did not answer");
  through_relay.clear();
  through_live_topology.clear();

  for (auto _ : state) {
    const auto began = Clock::now();
    for (std::size_t done = 0; done < kCommands; done += kBatch) {
      for (std::size_t index = 0; index < kBatch; ++index) {
        if (!one_request()) return state.SkipWithError("a relay request was not answered");
      }
      for (std::size_t index = 0; index < kBatch; ++index) {
        if (!one_command()) return state.SkipWithError("a command was not applied");
      }
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - began).count());
  }
  const Spread relay = spread_of(through_relay);
  const Spread road = spread_of(through_live_topology);
  state.counters["relay_median_us"] = relay.median;
  state.counters["relay_p99_us"] = relay.p99;
  state.counters["live_topology_median_us"] = road.median;
  state.counters["live_topology_p99_us"] = road.p99;
  state.counters["median_ratio"] = road.median > 0 ? relay.median / road.median : 0;
  state.counters["samples"] = static_cast<double>(through_relay.size());
}

BENCHMARK(command_round_trip)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(observation_fanout)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(relay_round_trip)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace brindlex::e2e
