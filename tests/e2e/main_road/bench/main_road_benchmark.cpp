// The main road's latencies with the real programs (the daemon, the headless host rendering
// Brindlex with its zam-plugins effects), each beside a bare WebSocket echo over libs/net measured
// in the same run, one echo per sample, in alternation:
//   CommandToAcknowledgementAndAudio  a browser's gain command until its applied acknowledgement
//                                     arrives (ack_), and until the end of the first block that
//                                     carries it (audio_; the host's steady-clock time of that block)
//   HostChangeToObservation           the host's automation of the gain until the browser hears of it
//                                     (changes 45 ms apart, beyond the daemon's delivery pacing); and
//                                     from the end of the block that carried it to the plugin
//                                     (block_), which leaves out the wait for the DAW's next block
// Each row reports the median and the 99th percentile of its samples and of the echo's, and their
// ratios. The command row also names the road's floor, measured in the same run: its design crosses
// two socket round trips and six thread hand-offs (browser connection -> authority -> plugin
// connection and back in the daemon; link -> message thread -> link in the plugin), so the floor is
// 2 x echo + 6 x hand-off, where a hand-off is half a round trip between two threads on different
// processors passing a turn through a condition variable; and beside it a relay on Node's `ws`
// doing the same job (browser -> relay -> plugin and back), as a peer written in another stack. The browser here is a client of our own over libs/net speaking the browser's role, so
// that its clock is the host's (the steady clock) and its own cost is the echo's.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <thread>

#include "../road.hpp"
#include "brindlex/net/tcp.hpp"
#include "brindlex/net/websocket.hpp"
#include "brindlex/proto3/reader.hpp"
#include "brindlex/protocol/frame.hpp"
#include "brindlex/protocol/parameter_messages.hpp"
#include "brindlex/protocol/state.hpp"
#include "brindlex/protocol/transport.hpp"
#include "brindlex/test_support/benchmark_pairs.hpp"

namespace brindlex::e2e {
namespace {

using Clock = std::chrono::steady_clock;
constexpr int kSamples = 1000;
constexpr const char* kNestedBundle = "/usr/lib/clap/ZamEQ2.clap";
constexpr const char* kRackBundle = "/usr/lib/vst3/ZamCompX2.vst3";

int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// What one received frame said about a parameter, as far as these measures need.
using IdentityBytes = base::Uuid::Bytes;
struct Heard {
  enum class Kind { other, acknowledgement, change } kind = Kind::other;
  IdentityBytes instance_id{};
  IdentityBytes parameter_id{};
  uint32_t status = 0;  // of an acknowledgement
  double value = 0;
  uint64_t revision = 0;
};

IdentityBytes identity_of_bytes(proto3::Bytes bytes) {
  IdentityBytes identity{};
  if (bytes.size() == identity.size()) std::copy(bytes.begin(), bytes.end(), identity.begin());
  return identity;
}

protocol::Identity random_identity() { return protocol::Identity::make(base::Uuid::random_v4().value()).value(); }

// A browser's side of one live-topology connection.
class BrowserClient {
 public:
  static std::optional<BrowserClient> connect(uint16_t port) {
    net::ConnectOptions options;
    options.connect_timeout = std::chrono::milliseconds(2000);
    options.io_timeout = std::chrono::milliseconds(5000);
    auto connection = net::connect_websocket("ws://127.0.0.1:" + std::to_string(port) + "/", options, net::CodecSettings{});
    if (!connection) return std::nullopt;
    BrowserClient client(std::move(*connection));
    if (!client.negotiate()) return std::nullopt;
    return client;
  }

  // The parameter's value and revision in the snapshot this connection received.
  std::optional<protocol::SnapshotParameter> snapshot_entry(const protocol::Identity& instance,
                                                            const protocol::Identity& parameter) const {
    for (const auto& entry : snapshot_) {
      if (entry.instance_id == instance && entry.parameter_id == parameter) return entry;
    }
    return std::nullopt;
  }

  bool send_command(const protocol::Identity& instance, const protocol::Identity& parameter, double value,
                    uint64_t expected_revision) {
    const protocol::ParameterCommand command{instance, parameter, random_identity(), GesturePhase::end,
                                             value, expected_revision};
    return send(protocol::MessageType::ParameterCommand, protocol::protocol_encode_parameter_command(command));
  }

  // The next frame's news, or nothing when the connection failed or went quiet.
  std::optional<Heard> next() {
    for (;;) {
      auto event = connection_.read();
      if (!event) return std::nullopt;
      if (event->kind != net::WebSocketEvent::Kind::binary) continue;
      auto envelope = protocol::protocol_decode_frame(event->payload, negotiated_);
      if (!envelope) return std::nullopt;
      return heard(*envelope);
    }
  }

 private:
  explicit BrowserClient(net::WebSocketConnection connection)
      : connection_(std::move(connection)),
        limits_(protocol::check_transport_limits(8192, 8192).value()),
        negotiated_(protocol::negotiated_transport_new({1, 5}, protocol::WireCodec::Protobuf, protocol::Compression::None,
                                                       limits_)
                        .value()),
        source_(random_identity()),
        session_(source_) {}

  bool send(protocol::MessageType type, std::vector<uint8_t> payload,
            const std::optional<protocol::NegotiatedTransport>& transport = std::nullopt, protocol::ProtocolVersion version = {1, 5}) {
    ++sequence_;
    const auto id = protocol::protocol_derive_message_id(session_, source_, sequence_);
    const protocol::MessageEnvelope envelope{version, type, session_, source_, id, sequence_, {source_, id},
                                             static_cast<uint64_t>(now_ns()), std::move(payload)};
    auto frame = protocol::protocol_encode_frame(envelope, transport.value_or(negotiated_));
    return frame && connection_.send_binary(*frame).has_value();
  }

  bool negotiate() {
    auto hello = connection_.read();
    if (!hello) return false;
    auto offer_message = connection_.read();
    if (!offer_message) return false;
    const auto bootstrap = protocol::provisional_transport(limits_);
    auto offer = protocol::protocol_decode_frame(offer_message->payload, bootstrap);
    if (!offer) return false;
    session_ = offer->session_id;
    const auto ours = protocol::transport_offer_new({{1, 5}}, {protocol::WireCodec::Protobuf}, {protocol::Compression::None},
                                                    limits_)
                          .value();
    if (!send(protocol::MessageType::TransportOffer, protocol::protocol_encode_transport_offer(ours), bootstrap, {1, 0})) {
      return false;
    }
    if (!connection_.read()) return false;  // the accept
    // A fresh resume: field 1, the protocol version 1.5 (major in its field 1, minor in its field 2).
    if (!send(protocol::MessageType::StateResume, {0x0a, 0x04, 0x08, 0x01, 0x10, 0x05})) return false;
    for (;;) {
      auto event = connection_.read();
      if (!event) return false;
      if (event->kind != net::WebSocketEvent::Kind::binary) continue;
      auto envelope = protocol::protocol_decode_frame(event->payload, negotiated_);
      if (!envelope) return false;
      if (envelope->message_type == protocol::MessageType::StateSnapshot) {
        auto snapshot = protocol::protocol_decode_state_snapshot(envelope->payload);
        if (!snapshot) return false;
        snapshot_ = snapshot->parameters();
        return true;
      }
    }
  }

  static Heard heard(const protocol::MessageEnvelope& envelope) {
    Heard result;
    const proto3::Bytes payload(envelope.payload.data(), envelope.payload.size());
    if (envelope.message_type == protocol::MessageType::ParameterAcknowledgement) {
      result.kind = Heard::Kind::acknowledgement;
      static_cast<void>(proto3::read_message(payload, [&](proto3::Field& field) -> proto3::Status {
        proto3::Bytes bytes;
        switch (field.number()) {
          case 1: if (auto status = field.read(bytes); !status) return status; result.instance_id = identity_of_bytes(bytes); break;
          case 2: if (auto status = field.read(bytes); !status) return status; result.parameter_id = identity_of_bytes(bytes); break;
          case 5: return field.read(result.status);
          case 7: return field.read(result.value);
          case 9: return field.read(result.revision);
          default: break;
        }
        return {};
      }));
    } else if (envelope.message_type == protocol::MessageType::StateDelta ||
               envelope.message_type == protocol::MessageType::ParameterObservation) {
      result.kind = Heard::Kind::change;
      const bool batch = envelope.message_type == protocol::MessageType::StateDelta;
      const auto read_change = [&result](proto3::Field& field) -> proto3::Status {
        proto3::Bytes bytes;
        switch (field.number()) {
          case 1: if (auto status = field.read(bytes); !status) return status; result.instance_id = identity_of_bytes(bytes); break;
          case 2: if (auto status = field.read(bytes); !status) return status; result.parameter_id = identity_of_bytes(bytes); break;
          case 3: return field.read(result.value);
          case 5: return field.read(result.revision);
          default: break;
        }
        return {};
      };
      // A batch's changes are its field 5; an observation is one change by itself. The last change
      // of a batch wins, which is what a page shows.
      static_cast<void>(proto3::read_message(payload, [&](proto3::Field& field) -> proto3::Status {
        if (!batch) return read_change(field);
        if (field.number() == 5) return field.read_message(read_change);
        return {};
      }));
    }
    return result;
  }

  net::WebSocketConnection connection_;
  protocol::TransportLimits limits_;
  protocol::NegotiatedTransport negotiated_;
  protocol::Identity source_;
  protocol::Identity session_;  // the daemon's, once its offer came
  uint64_t sequence_ = 0;
  std::vector<protocol::SnapshotParameter> snapshot_;
};

// A bare echo over libs/net: one server connection that sends back what it receives.
class Echo {
 public:
  Echo() {
    auto listener = net::TcpListener::bind(net::SocketAddress::loopback_v4(0));
    if (!listener) return;
    const uint16_t port = listener->local_address().value().port();
    server_ = std::jthread([listener = std::move(*listener)]() mutable {
      auto accepted = listener.accept();
      if (!accepted) return;
      // As the daemon does with each connection it accepts, so that the baseline is a fair one.
      if (!accepted->stream.set_no_delay(true)) return;
      auto connection = net::WebSocketConnection::accept(std::make_unique<net::TcpStream>(std::move(accepted->stream)),
                                                         net::CodecSettings{});
      if (!connection) return;
      for (;;) {
        auto event = connection->read();
        if (!event || event->kind == net::WebSocketEvent::Kind::close) return;
        if (event->kind == net::WebSocketEvent::Kind::binary && !connection->send_binary(event->payload)) return;
      }
    });
    net::ConnectOptions options;
    options.io_timeout = std::chrono::milliseconds(5000);
    auto client = net::connect_websocket("ws://127.0.0.1:" + std::to_string(port) + "/", options, net::CodecSettings{});
    if (client) client_.emplace(std::move(*client));
  }
  ~Echo() {
    if (client_) static_cast<void>(client_->close());
  }
  // One round trip of a message the size of a command frame; its nanoseconds, or -1.
  int64_t round_trip() {
    if (!client_) return -1;
    const std::vector<uint8_t> payload(120, 0x5a);
    const int64_t start = now_ns();
    if (!client_->send_binary(payload)) return -1;
    for (;;) {
      auto event = client_->read();
      if (!event) return -1;
      if (event->kind == net::WebSocketEvent::Kind::binary) return now_ns() - start;
    }
  }

 private:
  std::jthread server_;
  std::optional<net::WebSocketConnection> client_;
};

// One thread hand-off, bare: two threads pinned to different processors pass a turn back and forth
// through a condition variable, each waking the other; a sample is half of one round trip.
class HandOff {
 public:
  HandOff() {
    ponger_ = std::jthread([this](std::stop_token stop) {
      test_support::pin_current_thread(1);
      std::unique_lock lock(mutex_);
      while (!stop.stop_requested()) {
        turn_changed_.wait(lock, [&] { return turn_ == 1 || stopping_; });
        if (stopping_) return;
        turn_ = 0;
        turn_changed_.notify_all();
      }
    });
    pinger_ = std::jthread([this](std::stop_token stop) {
      test_support::pin_current_thread(0);
      std::unique_lock lock(mutex_);
      while (!stop.stop_requested()) {
        asked_.wait(lock, [&] { return requested_ || stopping_; });
        if (stopping_) return;
        const int64_t start = now_ns();
        turn_ = 1;
        turn_changed_.notify_all();
        turn_changed_.wait(lock, [&] { return turn_ == 0 || stopping_; });
        sample_ns_ = (now_ns() - start) / 2;
        requested_ = false;
        answered_.notify_all();
      }
    });
  }
  ~HandOff() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    turn_changed_.notify_all();
    asked_.notify_all();
    answered_.notify_all();
  }
  HandOff(const HandOff&) = delete;
  HandOff& operator=(const HandOff&) = delete;

  // One hand-off's nanoseconds.
  int64_t sample() {
    std::unique_lock lock(mutex_);
    requested_ = true;
    asked_.notify_all();
    answered_.wait(lock, [&] { return !requested_ || stopping_; });
    return sample_ns_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable turn_changed_;
  std::condition_variable asked_;
  std::condition_variable answered_;
  int turn_ = 0;
  bool requested_ = false;
  bool stopping_ = false;
  int64_t sample_ns_ = 0;
  std::jthread ponger_;
  std::jthread pinger_;
};

// The Node `ws` relay (ws_relay.mjs) with a plugin connection that echoes what reaches it, and the
// browser's connection: a sample is one message from the browser to the plugin and back.
class NodeRelay {
 public:
  NodeRelay() {
    if (std::string_view(BRINDLEX_NODE_EXECUTABLE).empty()) return;
    relay_ = std::make_unique<test_support::RunningProgram>(BRINDLEX_NODE_EXECUTABLE,
                                                             std::vector<std::string>{BRINDLEX_WS_RELAY_SCRIPT},
                                                             std::map<std::string, std::string>{});
    if (!relay_->wait_for_stdout("listening ", std::chrono::seconds(10))) return;
    const std::string text = relay_->stdout_text();
    const std::string port = text.substr(text.find("listening ") + 10, text.find('\n') - text.find("listening ") - 10);
    net::ConnectOptions options;
    options.io_timeout = std::chrono::milliseconds(5000);
    auto plugin = net::connect_websocket("ws://127.0.0.1:" + port + "/plugin", options, net::CodecSettings{});
    if (!plugin) return;
    plugin_.emplace(std::move(*plugin));
    echo_ = std::jthread([this](std::stop_token stop) {
      plugin_->socket().set_read_timeout(std::chrono::milliseconds(100));
      while (!stop.stop_requested()) {
        auto event = plugin_->read();
        if (!event) {
          if (event.error().is_timeout()) continue;
          return;
        }
        if (event->kind == net::WebSocketEvent::Kind::binary && !plugin_->send_binary(event->payload)) return;
      }
    });
    auto browser = net::connect_websocket("ws://127.0.0.1:" + port + "/browser", options, net::CodecSettings{});
    if (browser) browser_.emplace(std::move(*browser));
  }
  ~NodeRelay() {
    echo_.request_stop();
    if (echo_.joinable()) echo_.join();
  }
  [[nodiscard]] bool ready() const { return browser_.has_value(); }
  // One trip of a message the size of a command frame; its nanoseconds, or -1.
  int64_t round_trip() {
    if (!browser_) return -1;
    const std::vector<uint8_t> payload(120, 0x5a);
    const int64_t start = now_ns();
    if (!browser_->send_binary(payload)) return -1;
    for (;;) {
      auto event = browser_->read();
      if (!event) return -1;
      if (event->kind == net::WebSocketEvent::Kind::binary) return now_ns() - start;
    }
  }

 private:
  std::unique_ptr<test_support::RunningProgram> relay_;
  std::optional<net::WebSocketConnection> plugin_;
  std::optional<net::WebSocketConnection> browser_;
  std::jthread echo_;
};

// The daemon, the host rendering one Brindlex instance restored from the project, and a browser.
class Road {
 public:
  static Road& get() {
    static Road road;
    return road;
  }
  bool ready() const { return error.empty(); }

  std::string error;
  test_support::TemporaryFolder home{"brindlex-main-road-bench"};
  uint16_t port = test_support::free_loopback_port();
  std::unique_ptr<test_support::RunningProgram> daemon;
  std::unique_ptr<LineProgram> host;
  std::optional<BrowserClient> browser;
  std::optional<protocol::Identity> instance;
  protocol::Identity gain = protocol::protocol_parse_identity(kGainParameter).value();
  std::string host_gain_id;
  uint64_t revision = 0;

 private:
  Road() {
    std::map<std::string, std::string> environment{{"HOME", home.path().string()},
                                                   {"BRINDLEX_DAEMON_PORT", std::to_string(port)},
                                                   {"BRINDLEX_RUNTIME_DIR", (home.path() / "run").string()}};
    const auto project = home.path() / "project.bin";
    test_support::RunningProgram maker(BRINDLEX_MAIN_ROAD_PROJECT, {project.string(), kNestedBundle, kRackBundle}, environment);
    if (maker.wait_for_exit(std::chrono::seconds(60)) != 0) {
      error = "no project: " + maker.stderr_text();
      return;
    }
    daemon = std::make_unique<test_support::RunningProgram>(
        BRINDLEX_DAEMON_PROGRAM, std::vector<std::string>{"--runtime-dir", (home.path() / "run").string()}, environment);
    if (!daemon->wait_for_stdout("\"daemon_ready\"", std::chrono::seconds(10))) {
      error = "the daemon did not start: " + daemon->stderr_text();
      return;
    }
    host = std::make_unique<LineProgram>(BRINDLEX_HEADLESS_HOST, std::vector<std::string>{BRINDLEX_CLAP_BUNDLE}, environment,
                                         "event ");
    if (!host->ask("create").ok || !host->ask("load 0 " + project.string(), std::chrono::seconds(30)).ok ||
        !host->ask("start").ok) {
      error = "the host did not start Brindlex";
      return;
    }
    host_gain_id = parameter_ids_by_name(host->ask("params 0").data)["Gain"];
    const auto saved = home.path() / "saved.bin";
    static_cast<void>(host->ask("save 0 " + saved.string()));
    if (auto parsed = protocol::protocol_parse_identity(instance_identity_of(file_text(saved)))) instance = *parsed;
    if (!instance) {
      error = "no instance identity in the saved state";
      return;
    }
    // The link registers after its start delay; the browser connects once the daemon knows it.
    (void)eventually(
        [&] {
          browser = BrowserClient::connect(port);
          if (browser && browser->snapshot_entry(*instance, gain)) return true;
          browser.reset();
          return false;
        },
        std::chrono::seconds(20), std::chrono::milliseconds(200));
    if (!browser) {
      error = "the browser never saw Brindlex's gain";
      return;
    }
    revision = browser->snapshot_entry(*instance, gain)->parameter_revision;
  }
};

// The two gains the commands alternate between, on the parameter's 0.01 dB grid.
double gain_for(int sample) { return normalized_gain(sample % 2 == 0 ? -12.0 : -6.0); }

bool is_gain(const Heard& heard, const Road& road) {
  return heard.instance_id == road.instance->bytes() && heard.parameter_id == road.gain.bytes();
}

struct Samples {
  std::vector<double> ours_us;
  std::vector<double> echo_us;
};

double percentile(std::vector<double> values, double share) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const auto index = static_cast<size_t>(std::min<double>(values.size() - 1, share * static_cast<double>(values.size())));
  return values[index];
}

void report(benchmark::State& state, const Samples& samples, const std::string& prefix = "") {
  const double median = percentile(samples.ours_us, 0.5);
  const double p99 = percentile(samples.ours_us, 0.99);
  const double echo_median = percentile(samples.echo_us, 0.5);
  const double echo_p99 = percentile(samples.echo_us, 0.99);
  state.counters["samples"] = static_cast<double>(samples.ours_us.size());
  state.counters[prefix + "median_us"] = median;
  state.counters[prefix + "p99_us"] = p99;
  state.counters["echo_median_us"] = echo_median;
  state.counters["echo_p99_us"] = echo_p99;
  if (echo_median > 0) state.counters[prefix + "median_over_echo"] = median / echo_median;
  if (echo_p99 > 0) state.counters[prefix + "p99_over_echo"] = p99 / echo_p99;
}

// The steady-clock end of the first block since `start` that the host reports, in a line of `kind`
// ("value": the plugin's value; "delivered": a change handed to the plugin), for the gain at `value`.
std::optional<int64_t> block_end_of(Road& road, std::string_view kind, double value, int64_t start, size_t host_from) {
  const auto carried = road.host->wait_for_event(
      [&](const std::string& event) {
        const auto words = words_of(event);
        return words.size() == 6 && words[0] == kind && words[2] == road.host_gain_id &&
               std::abs(std::stod(words[3]) - value) < 1e-5 && std::stoll(words[5]) >= start;
      },
      std::chrono::seconds(5), host_from);
  if (!carried) return std::nullopt;
  return std::stoll(words_of(road.host->events()[*carried]).at(5));
}

// A gain command and what follows it at the browser (the applied acknowledgement and the delta)
// and at the host (the block that carries the value). The times in microseconds, or nothing.
struct CommandTimes {
  double to_acknowledgement_us;
  double to_audio_us;
};
std::optional<CommandTimes> one_command(Road& road, int sample) {
  const double value = gain_for(sample);
  const size_t host_from = road.host->event_count();
  const int64_t start = now_ns();
  if (!road.browser->send_command(*road.instance, road.gain, value, road.revision)) return std::nullopt;
  std::optional<int64_t> acknowledged;
  bool changed = false;
  while (!acknowledged || !changed) {
    auto heard = road.browser->next();
    if (!heard) return std::nullopt;
    if (!is_gain(*heard, road)) continue;
    if (heard->kind == Heard::Kind::acknowledgement &&
        heard->status == static_cast<uint32_t>(protocol::AcknowledgementStatus::applied)) {
      acknowledged = now_ns();
      road.revision = std::max(road.revision, heard->revision);
    } else if (heard->kind == Heard::Kind::acknowledgement &&
               heard->status != static_cast<uint32_t>(protocol::AcknowledgementStatus::forwarded)) {
      return std::nullopt;
    }
    if (heard->kind == Heard::Kind::change && std::abs(heard->value - value) < 1e-5) {
      changed = true;
      road.revision = std::max(road.revision, heard->revision);
    }
  }
  // The block that carried it: the host's report of the plugin's value.
  const auto block_end = block_end_of(road, "value", value, start, host_from);
  if (!block_end) return std::nullopt;
  return CommandTimes{static_cast<double>(*acknowledged - start) / 1e3, static_cast<double>(*block_end - start) / 1e3};
}

void BM_CommandToAcknowledgementAndAudio(benchmark::State& state) {
  Road& road = Road::get();
  if (!road.ready()) return state.SkipWithError(road.error.c_str());
  Echo echo;
  HandOff hand_off;
  NodeRelay node_relay;
  Samples acknowledgement;
  Samples audio;
  std::vector<double> hand_off_us;
  std::vector<double> node_relay_us;
  int sample = 0;
  for (auto _ : state) {
    const auto times = one_command(road, sample++);
    const int64_t echo_ns = echo.round_trip();
    if (!times || echo_ns < 0) return state.SkipWithError("a command or an echo went unanswered");
    acknowledgement.ours_us.push_back(times->to_acknowledgement_us);
    acknowledgement.echo_us.push_back(static_cast<double>(echo_ns) / 1e3);
    audio.ours_us.push_back(times->to_audio_us);
    audio.echo_us.push_back(static_cast<double>(echo_ns) / 1e3);
    hand_off_us.push_back(static_cast<double>(hand_off.sample()) / 1e3);
    if (node_relay.ready()) {
      const int64_t relayed_ns = node_relay.round_trip();
      if (relayed_ns < 0) return state.SkipWithError("the Node relay went unanswered");
      node_relay_us.push_back(static_cast<double>(relayed_ns) / 1e3);
    }
    state.SetIterationTime(times->to_acknowledgement_us / 1e6);
  }
  report(state, acknowledgement, "ack_");
  report(state, audio, "audio_");
  const double hand_off_median = percentile(hand_off_us, 0.5);
  const double floor = 2 * percentile(acknowledgement.echo_us, 0.5) + 6 * hand_off_median;
  state.counters["hand_off_median_us"] = hand_off_median;
  state.counters["floor_us"] = floor;  // 2 x echo + 6 x hand-off
  if (floor > 0) state.counters["ack_median_over_floor"] = percentile(acknowledgement.ours_us, 0.5) / floor;
  if (!node_relay_us.empty()) {
    state.counters["node_ws_relay_median_us"] = percentile(node_relay_us, 0.5);
    state.counters["node_ws_relay_p99_us"] = percentile(node_relay_us, 0.99);
  }
  state.SetLabel("browser command -> applied acknowledgement (ack_), -> first block carrying the value (audio_); "
                 "floor = 2 x echo + 6 x hand-off; node_ws_relay_: the same trip through a Node ws relay");
}
BENCHMARK(BM_CommandToAcknowledgementAndAudio)->Iterations(kSamples)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_HostChangeToObservation(benchmark::State& state) {
  Road& road = Road::get();
  if (!road.ready()) return state.SkipWithError(road.error.c_str());
  Echo echo;
  Samples samples;
  Samples from_block;
  int sample = 0;
  // The daemon sends a browser at most one intermediate delivery per 42 ms: changes spaced wider
  // than that time the road, not the pacing.
  constexpr auto kSpacing = std::chrono::milliseconds(45);
  auto last_heard = Clock::now() - kSpacing;
  for (auto _ : state) {
    std::this_thread::sleep_until(last_heard + kSpacing);
    const double value = gain_for(sample++);
    const size_t host_from = road.host->event_count();
    const int64_t start = now_ns();
    // Not through ask(): the browser's clock starts now and its read must not wait on the host's answer.
    road.host->process().write_stdin("set 0 " + road.host_gain_id + " " + std::to_string(value) + "\n");
    std::optional<int64_t> heard_at;
    while (!heard_at) {
      auto heard = road.browser->next();
      if (!heard) return state.SkipWithError("the host's change never reached the browser");
      if (heard->kind == Heard::Kind::change && is_gain(*heard, road) && std::abs(heard->value - value) < 1e-5) {
        heard_at = now_ns();
        last_heard = Clock::now();
        road.revision = std::max(road.revision, heard->revision);
      }
    }
    // The block that carried the change to the plugin, as the host reports it once it returned.
    const auto block_end = block_end_of(road, "delivered", value, start, host_from);
    if (!block_end) return state.SkipWithError("the host never reported the block that carried its change");
    const int64_t echo_ns = echo.round_trip();
    if (echo_ns < 0) return state.SkipWithError("an echo went unanswered");
    samples.ours_us.push_back(static_cast<double>(*heard_at - start) / 1e3);
    samples.echo_us.push_back(static_cast<double>(echo_ns) / 1e3);
    from_block.ours_us.push_back(static_cast<double>(*heard_at - *block_end) / 1e3);
    from_block.echo_us.push_back(static_cast<double>(echo_ns) / 1e3);
    state.SetIterationTime(static_cast<double>(*heard_at - start) / 1e9);
  }
  report(state, samples);
  report(state, from_block, "block_");
  state.SetLabel("host automation -> observation at the browser; block_: from the end of the block that carried it");
}
BENCHMARK(BM_HostChangeToObservation)->Iterations(kSamples)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace brindlex::e2e
