// A guest's pointer input through knobcaster to the editor: from the moment the relay sends the
// guest's "native_input" request until the "input" message reaches the plugin's loopback media
// endpoint. knobcaster runs as it does for real (its loop, native media with its image lane and the
// owned editor connection, a controller on its pipes); this process is the relay (ws on loopback)
// and the controller; a Node endpoint (npm "ws", media_endpoint.mjs) stands in for the plugin's,
// serving images and taking input. Beside it, in the same run: a bare loopback WebSocket send from
// this process to the same endpoint process. Arrival times are the endpoint's CLOCK_MONOTONIC
// stamps, the clock steady_clock reads here. Goal: a p99 within one 5 ms loop period of the
// baseline's.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>
#include <vector>

#include "brindlex/json/value.hpp"
#include "brindlex/net/tcp.hpp"
#include "brindlex/net/websocket.hpp"
#include "brindlex/platform/child_process.hpp"
#include "brindlex/platform/pipe.hpp"
#include "brindlex/remote_relay/guest_reply.hpp"
#include "brindlex/test_support/spawned_program.hpp"
#include "brindlex/test_support/temporary_folder.hpp"

namespace brindlex {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace rr = remote_relay;

constexpr const char* kSource = "1b4e28ba-2fa1-41d2-883f-0016d3cca427";
constexpr const char* kInstance = "a8098c1a-f86e-41da-bd1a-00112444be1e";
constexpr const char* kRuntime = "6ba7b811-9dad-41d1-80b4-00c04fd430c8";
constexpr const char* kPeer = "6ba7b817-9dad-41d1-80b4-00c04fd430c8";
constexpr std::uint32_t kHostPid = 4242;  // the plugin host the records name; no such process is needed
const std::string kViewToken(64, 'a');
const std::string kControlToken(64, 'b');
constexpr std::uint32_t kMaxWidth = 640;

std::string identity_json() {
  return std::string(R"({"container_instance":")") + kInstance + R"(","instance":")" + kInstance +
         R"(","process_id":)" + std::to_string(kHostPid) + R"(,"runtime":")" + kRuntime + R"(","source":")" + kSource +
         R"(","standalone":false})";
}

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

void report(benchmark::State& state, std::vector<double>& millis) {
  if (millis.empty()) return;
  std::sort(millis.begin(), millis.end());
  state.counters["p50_ms"] = millis[millis.size() / 2];
  state.counters["p99_ms"] = millis[std::min(millis.size() - 1, millis.size() * 99 / 100)];
}

// The Node endpoint, with its "daw-mirrors" record in a private runtime directory.
struct Endpoint {
  test_support::TemporaryFolder runtime{"guest-input-bench"};
  std::optional<test_support::SpawnedProgram> program;
  int port = 0;

  Endpoint() {
    program.emplace(std::vector<std::string>{BRINDLEX_NODE_EXECUTABLE, BRINDLEX_MEDIA_ENDPOINT_SCRIPT, kViewToken,
                                             kControlToken, identity_json()});
    const auto line = program->read_line(20s);
    if (!line || !line->starts_with("PORT ")) return;
    port = std::stoi(line->substr(5));
    const auto folder = runtime.path() / "daw-mirrors";
    std::filesystem::create_directories(folder);
    const std::string page = "http://127.0.0.1:" + std::to_string(port) + "/#";
    std::ofstream(folder / "00000001-0000-4000-8000-000000000000_aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee.json")
        << R"({"schema_version":1,"identity":)" << identity_json() << R"(,"observer_url":")" << page << kViewToken
        << R"(","control_url":")" << page << kControlToken << R"(","read_only":false,"isolated_ui":true})";
  }
  // The arrival time of the next event of this kind, in CLOCK_MONOTONIC nanoseconds.
  std::optional<std::int64_t> arrival(std::string_view kind) {
    while (auto line = program->read_line(5s)) {
      auto event = json::parse_value(*line);
      if (!event || event->find("event") == nullptr || *event->find("event") != json::Value(kind)) continue;
      return std::stoll(*event->find("at_ns")->if_string());
    }
    return std::nullopt;
  }
};

void BM_BareWebSocketSendToTheEndpoint(benchmark::State& state) {
  Endpoint endpoint;
  if (endpoint.port == 0) {
    state.SkipWithError("no endpoint");
    return;
  }
  auto client = net::connect_websocket("ws://127.0.0.1:" + std::to_string(endpoint.port) + "/bare", {}, {});
  if (!client) {
    state.SkipWithError("no connection to the endpoint");
    return;
  }
  (void)client->socket().set_no_delay(true);
  std::minstd_rand random(7);
  std::vector<double> millis;
  for (auto _ : state) {
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 5000));
    // About the size of the relay's native_input request.
    const std::string text = R"({"bare":)" + std::to_string(millis.size()) + "," + R"("pad":")" + std::string(300, 'p') +
                             "\"}";
    const auto sent = now_ns();
    if (!client->send_text(text)) {
      state.SkipWithError("the send failed");
      break;
    }
    const auto arrived = endpoint.arrival("bare");
    if (!arrived) {
      state.SkipWithError("nothing arrived");
      break;
    }
    millis.push_back(static_cast<double>(*arrived - sent) / 1e6);
    state.SetIterationTime(static_cast<double>(*arrived - sent) / 1e9);
  }
  report(state, millis);
}

// knobcaster between this process's relay end and the endpoint.
class Road {
 public:
  explicit Road(Endpoint& endpoint) : endpoint_(endpoint) {}
  ~Road() {
    done_.store(true);
    write_line(R"({"type":"stop"})");
    if (child_) (void)child_->wait(5000ms);
  }
  Road(const Road&) = delete;
  Road& operator=(const Road&) = delete;

  // Starts knobcaster, greets it, joins the guest with the controller invitation, subscribes to the
  // editor, takes the lease and acknowledges the first frame. An error text, or empty.
  std::string open() {
    auto listener = net::TcpListener::bind(net::SocketAddress::loopback_v4(0));
    if (!listener) return "no listener";
    const auto port = listener->local_address().value().port();
    auto input = platform::make_pipe().value();
    auto output = platform::make_pipe().value();
    platform::ProgramLaunch launch;
    launch.program = BRINDLEX_KNOBCASTER;
    launch.descriptors.standard_input = platform::StandardStream::from(input.read);
    launch.descriptors.standard_output = platform::StandardStream::from(output.write);
    auto child = platform::ChildProcess::start(launch);
    if (!child) return "knobcaster did not start";
    child_.emplace(std::move(*child));
    input_ = std::move(input.write);
    output_ = std::move(output.read);
    std::string media = R"({"runtime_directory":)";
    json::append_string(media, endpoint_.runtime.path().string());
    media += R"(,"process_id":)" + std::to_string(kHostPid) + "}";
    write_line(std::string(R"({"type":"start","endpoint":"ws://127.0.0.1:)") + std::to_string(port) +
               R"(/publisher","secret":"bench","state":{"label":"Editor","source":")" + kSource +
               R"(","instance":")" + kInstance + R"(","runtime":")" + kRuntime +
               R"(","parameter":"6ba7b812-9dad-41d1-80b4-00c04fd430c8","value":0.5,"writable":true},"media":)" + media +
               "}");
    auto accepted = listener->accept();
    if (!accepted) return "knobcaster did not connect";
    (void)accepted->stream.set_no_delay(true);
    accepted->stream.set_read_timeout(5000ms);
    auto relay = net::WebSocketConnection::accept(std::make_unique<net::TcpStream>(std::move(accepted->stream)), {});
    if (!relay || !relay->read() || !relay->send_text(R"({"type":"ping"})") || !relay->read()) return "no greeting";
    relay_.emplace(std::move(*relay));

    const auto ready = read_output_line();
    if (!ready) return "no ready line";
    auto line = json::parse_value(*ready);
    if (!line || line->find("invitations") == nullptr) return "no ready line";
    std::string token;
    for (const auto& invitation : *line->find("invitations")->if_array()) {
      if (*invitation.find("role") == json::Value("controller")) token = *invitation.find("token")->if_string();
    }
    const std::string session = *line->find("session")->if_string();
    // The source's sign of life, and knobcaster's own lines drained.
    controller_ = std::jthread([this] {
      while (!done_.load()) {
        write_line(R"({"type":"source_alive"})");
        std::this_thread::sleep_for(400ms);
      }
    });
    drain_ = std::jthread([this] {
      while (read_output_line()) {
      }
    });

    if (ask(R"({"type":"join","session":")" + session + R"(","token":")" + token + "\"}") != "joined") return "no join";
    if (ask(R"({"type":"subscribe","max_width":)" + std::to_string(kMaxWidth) + "}") != "ok") return "no subscription";
    if (ask(R"({"type":"acquire"})") != "ok") return "no lease";
    for (const auto deadline = Clock::now() + 10s; acknowledged_.sequence == 0 && Clock::now() < deadline;) {
      if (!take_one()) return "the relay connection failed";
    }
    if (acknowledged_.sequence == 0) return "no frame";
    if (send_input() != "ok") return "the first input was not accepted";  // it opens the owned editor
    return {};
  }

  // One pointer move for the frame last acknowledged; its reply's type.
  std::string send_input() {
    ++input_sequence_;
    return ask(R"({"type":"native_input","sequence":)" + std::to_string(input_sequence_) + R"(,"geometry":)" +
               std::to_string(acknowledged_.geometry) + R"(,"frame":)" + std::to_string(acknowledged_.sequence) +
               R"(,"event":{"button":0,"kind":"pointer","phase":"move","x":0.5,"y":0.5}})");
  }
  // The relay's own sign of life, now and then, outside the timed part.
  void keep_alive() {
    if (Clock::now() - last_ping_ < 2s) return;
    (void)relay_->send_text(R"({"type":"ping"})");
    last_ping_ = Clock::now();
  }

 private:
  struct Acknowledged {
    std::uint32_t geometry = 0;
    std::uint32_t sequence = 0;
  };

  void write_line(const std::string& line) {
    const std::string text = line + "\n";
    (void)platform::write_all(input_, {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}, 5000ms);
  }
  std::optional<std::string> read_output_line() {
    for (;;) {
      if (const auto end = output_buffer_.find('\n'); end != std::string::npos) {
        std::string line = output_buffer_.substr(0, end);
        output_buffer_.erase(0, end + 1);
        return line;
      }
      std::uint8_t chunk[4096];
      auto count = platform::read_some(output_, chunk, 10000ms);
      if (!count || *count == 0) return std::nullopt;
      output_buffer_.append(reinterpret_cast<const char*>(chunk), *count);
    }
  }

  std::string request_text(std::string_view body) {
    char serial[40];
    std::snprintf(serial, sizeof serial, "6ba7b833-9dad-41d1-80b4-%012llx", static_cast<unsigned long long>(++serial_));
    last_serial_ = serial;
    return R"({"type":"request","peer":")" + std::string(kPeer) + R"(","serial":")" + serial + R"(","request":)" +
           std::string(body) + "}";
  }
  // Sends a request and reads until its reply, acknowledging the frames that come meanwhile.
  std::string ask(std::string_view body) {
    if (!relay_->send_text(request_text(body))) return "send failed";
    const std::string serial = last_serial_;
    for (;;) {
      auto reply = take_one();
      if (!reply) return "no reply";
      if (reply->first == serial) return reply->second;
    }
  }
  // One message from knobcaster: a frame is acknowledged at once (its ok is read by a later call),
  // a reply comes back as (serial, type).
  std::optional<std::pair<std::string, std::string>> take_one() {
    auto event = relay_->read();
    if (!event) return std::nullopt;
    if (event->kind == net::WebSocketEvent::Kind::binary) {
      auto message = rr::publisher_message_decode(
          rr::MessageKind::binary, std::string_view(reinterpret_cast<const char*>(event->payload.data()),
                                                    event->payload.size()));
      const auto* reply = message ? std::get_if<rr::from_publisher::Reply>(&*message) : nullptr;
      const auto* update = reply ? std::get_if<rr::guest_reply::Update>(&reply->reply) : nullptr;
      if (update == nullptr) return std::pair<std::string, std::string>{"", "binary"};
      acknowledged_ = {update->delta.geometry, update->delta.sequence};
      if (!relay_->send_text(request_text(R"({"type":"frame_ack","sequence":)" +
                                          std::to_string(update->delta.sequence) + R"(,"geometry":)" +
                                          std::to_string(update->delta.geometry) + R"(,"max_width":)" +
                                          std::to_string(kMaxWidth) + "}"))) {
        return std::nullopt;
      }
      return std::pair<std::string, std::string>{"", "update"};
    }
    if (event->kind != net::WebSocketEvent::Kind::text) return std::pair<std::string, std::string>{"", "other"};
    auto value = json::parse_value(event->text());
    if (!value || value->find("serial") == nullptr || value->find("reply") == nullptr) {
      return std::pair<std::string, std::string>{"", "other"};
    }
    const auto* type = value->find("reply")->find("type");
    return std::pair<std::string, std::string>{*value->find("serial")->if_string(),
                                               type && type->if_string() ? *type->if_string() : "?"};
  }

  Endpoint& endpoint_;
  std::optional<platform::ChildProcess> child_;
  platform::Descriptor input_;
  platform::Descriptor output_;
  std::string output_buffer_;
  std::optional<net::WebSocketConnection> relay_;
  std::atomic<bool> done_{false};
  std::jthread controller_;
  std::jthread drain_;
  std::uint64_t serial_ = 0;
  std::string last_serial_;
  std::uint64_t input_sequence_ = 0;
  Acknowledged acknowledged_;
  Clock::time_point last_ping_ = Clock::now();
};

void BM_GuestNativeInputToTheEndpoint(benchmark::State& state) {
  Endpoint endpoint;
  if (endpoint.port == 0) {
    state.SkipWithError("no endpoint");
    return;
  }
  Road road(endpoint);
  if (const auto failed = road.open(); !failed.empty()) {
    state.SkipWithError(failed.c_str());
    return;
  }
  if (!endpoint.arrival("input")) {  // the first input, which opened the owned editor
    state.SkipWithError("the first input did not arrive");
    return;
  }
  std::minstd_rand random(7);
  std::vector<double> millis;
  for (auto _ : state) {
    // A guest's input comes at any moment of knobcaster's loop.
    road.keep_alive();
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 5000));
    const auto sent = now_ns();
    if (const auto answer = road.send_input(); answer != "ok") {
      state.SkipWithError(("the input was answered " + answer).c_str());
      break;
    }
    const auto arrived = endpoint.arrival("input");
    if (!arrived) {
      state.SkipWithError("the input did not reach the endpoint");
      break;
    }
    millis.push_back(static_cast<double>(*arrived - sent) / 1e6);
    state.SetIterationTime(static_cast<double>(*arrived - sent) / 1e9);
  }
  report(state, millis);
}

BENCHMARK(BM_BareWebSocketSendToTheEndpoint)->UseManualTime()->Iterations(300);
BENCHMARK(BM_GuestNativeInputToTheEndpoint)->UseManualTime()->Iterations(300);

}  // namespace
}  // namespace brindlex
