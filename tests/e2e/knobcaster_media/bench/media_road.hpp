#pragma once
// The road of a guest's media through knobcaster, for its benchmarks: the real knobcaster program
// with native media; this process as the relay (ws, or wss with a root of its own that the test
// build of knobcaster trusts) and as the controller (start line, source_alive); and a Node endpoint
// (npm "ws", media_endpoint.mjs) standing in for the plugin's loopback media endpoint, found through
// a real "daw-mirrors" record in a private runtime folder. The endpoint stamps what it sends and
// receives on CLOCK_MONOTONIC, the clock steady_clock reads here.

#include <algorithm>
#include <cstdlib>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "brindlex/json/value.hpp"
#include "brindlex/json/writer.hpp"
#include "brindlex/net/tcp.hpp"
#include "brindlex/net/tls.hpp"
#include "brindlex/net/websocket.hpp"
#include "brindlex/platform/child_process.hpp"
#include "brindlex/platform/pipe.hpp"
#include "brindlex/remote_relay/guest_reply.hpp"
#include "brindlex/test_support/eventually.hpp"
#include "brindlex/test_support/spawned_program.hpp"
#include "brindlex/test_support/temporary_folder.hpp"

namespace brindlex::media_road {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace rr = remote_relay;

inline constexpr const char* kSource = "1b4e28ba-2fa1-41d2-883f-0016d3cca427";
inline constexpr const char* kInstance = "a8098c1a-f86e-41da-bd1a-00112444be1e";
inline constexpr const char* kRuntime = "6ba7b811-9dad-41d1-80b4-00c04fd430c8";
inline constexpr const char* kPeer = "6ba7b817-9dad-41d1-80b4-00c04fd430c8";
inline constexpr std::uint32_t kHostPid = 4242;  // the plugin host the records name; no such process is needed
inline const std::string kViewToken(64, 'a');
inline const std::string kControlToken(64, 'b');

inline std::string identity_json() {
  return std::string(R"({"container_instance":")") + kInstance + R"(","instance":")" + kInstance +
         R"(","process_id":)" + std::to_string(kHostPid) + R"(,"runtime":")" + kRuntime + R"(","source":")" + kSource +
         R"(","standalone":false})";
}

inline std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// The median and the 99th percentile, in milliseconds.
struct Percentiles {
  double p50 = 0;
  double p99 = 0;
};
inline Percentiles percentiles(std::vector<double> millis) {
  if (millis.empty()) return {};
  std::sort(millis.begin(), millis.end());
  return {millis[millis.size() / 2], millis[std::min(millis.size() - 1, millis.size() * 99 / 100)]};
}

// The Node endpoint, with its "daw-mirrors" record in a private runtime directory. `images`:
// "steady" (the same image every 100 ms) or "commanded" (a changed image at each image()).
struct Endpoint {
  test_support::TemporaryFolder runtime{"knobcaster-media-bench"};
  std::optional<test_support::SpawnedProgram> program;
  int port = 0;

  explicit Endpoint(const char* images) {
    program.emplace(std::vector<std::string>{BRINDLEX_NODE_EXECUTABLE, BRINDLEX_MEDIA_ENDPOINT_SCRIPT, kViewToken,
                                             kControlToken, identity_json(), images},
                    test_support::SpawnedProgram::Input::pipe);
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
  // The time of the next event of this kind, in CLOCK_MONOTONIC nanoseconds.
  std::optional<std::int64_t> arrival(std::string_view kind) {
    while (auto line = program->read_line(5s)) {
      auto event = json::parse_value(*line);
      if (!event || event->find("event") == nullptr || *event->find("event") != json::Value(kind)) continue;
      return std::stoll(*event->find("at_ns")->if_string());
    }
    return std::nullopt;
  }
  // Has the endpoint send a changed image now; when it was sent.
  std::optional<std::int64_t> image() {
    if (!program->write_line("image")) return std::nullopt;
    return arrival("image");
  }
};

// The relay's TLS: its certificate, and the root in a file for knobcaster's test build.
struct RelayTls {
  std::shared_ptr<const net::TlsServerConfig> config;
  std::filesystem::path root_file;
};

// knobcaster between this process's relay end and the endpoint, with one joined guest.
class Road {
 public:
  // What the guest got last of the editor.
  struct Update {
    std::int64_t arrived_ns = 0;
    std::size_t tiles = 0;
    std::string payload;  // the whole message
  };

  Road(Endpoint& endpoint, const RelayTls* tls) : endpoint_(endpoint), tls_(tls) {}
  ~Road() {
    done_.store(true);
    write_line(R"({"type":"stop"})");
    if (child_) (void)child_->wait(5000ms);
  }
  Road(const Road&) = delete;
  Road& operator=(const Road&) = delete;

  // Starts knobcaster, greets it, joins the guest with the controller invitation and subscribes it
  // to the editor at `max_width`. An error text, or empty.
  std::string open(std::uint32_t max_width) {
    max_width_ = max_width;
    auto listener = net::TcpListener::bind(net::SocketAddress::loopback_v4(0));
    if (!listener) return "no listener";
    const auto port = listener->local_address().value().port();
    auto input = platform::make_pipe().value();
    auto output = platform::make_pipe().value();
    platform::ProgramLaunch launch;
    launch.program = tls_ != nullptr ? BRINDLEX_KNOBCASTER_TEST_TRUST : BRINDLEX_KNOBCASTER;
    if (tls_ != nullptr) {
      std::vector<std::string> environment{"BRINDLEX_RELAY_TEST_ROOT_FILE=" + tls_->root_file.string()};
      for (const char* name : {"HOME", "PATH"}) {
        if (const char* value = std::getenv(name); value != nullptr) environment.push_back(std::string(name) + "=" + value);
      }
      launch.environment = std::move(environment);
    }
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
    write_line(std::string(R"({"type":"start","endpoint":")") + (tls_ != nullptr ? "wss" : "ws") + "://127.0.0.1:" +
               std::to_string(port) + R"(/publisher","secret":"bench","state":{"label":"Editor","source":")" + kSource +
               R"(","instance":")" + kInstance + R"(","runtime":")" + kRuntime +
               R"(","parameter":"6ba7b812-9dad-41d1-80b4-00c04fd430c8","value":0.5,"writable":true},"media":)" + media +
               "}");
    auto accepted = listener->accept();
    if (!accepted) return "knobcaster did not connect";
    (void)accepted->stream.set_no_delay(true);
    accepted->stream.set_read_timeout(5000ms);
    std::unique_ptr<net::ByteStream> stream;
    if (tls_ != nullptr) {
      auto secured = net::TlsStream::accept(std::move(accepted->stream), *tls_->config);
      if (!secured) return "no TLS";
      stream = std::make_unique<net::TlsStream>(std::move(*secured));
    } else {
      stream = std::make_unique<net::TcpStream>(std::move(accepted->stream));
    }
    auto relay = net::WebSocketConnection::accept(std::move(stream), {});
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
    if (ask(R"({"type":"subscribe","max_width":)" + std::to_string(max_width_) + "}") != "ok") return "no subscription";
    return {};
  }

  // Sends a request and reads until its reply, acknowledging the frames that come meanwhile; the
  // reply's type.
  std::string ask(std::string_view body) {
    if (!relay_->send_text(request_text(body))) return "send failed";
    const std::string serial = last_serial_;
    for (;;) {
      auto reply = take_one();
      if (!reply) return "no reply";
      if (reply->first == serial) return reply->second;
    }
  }
  // Reads until a frame with tiles has come (it is acknowledged at once); false when none came.
  bool wait_for_tiles(std::chrono::milliseconds limit) {
    const std::size_t seen = updates_;
    bool ended = false;
    // Each look reads one frame, which waits a while of its own.
    const bool came = test_support::eventually(
        [&] {
          ended = !take_one();
          return ended || (updates_ != seen && last_update_.tiles > 0);
        },
        limit, 0ms);
    return came && !ended;
  }
  [[nodiscard]] const Update& last_update() const { return last_update_; }
  // The frame the guest acknowledged last: (geometry, sequence).
  [[nodiscard]] std::pair<std::uint32_t, std::uint32_t> acknowledged() const { return acknowledged_; }
  // The relay's own sign of life, now and then, outside the timed part.
  void keep_alive() {
    if (Clock::now() - last_ping_ < 2s) return;
    (void)relay_->send_text(R"({"type":"ping"})");
    last_ping_ = Clock::now();
  }

 private:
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
  // One message from knobcaster: a frame is acknowledged at once (its ok is read by a later call),
  // a reply comes back as (serial, type).
  std::optional<std::pair<std::string, std::string>> take_one() {
    auto event = relay_->read();
    if (!event) return std::nullopt;
    const auto arrived = now_ns();
    if (event->kind == net::WebSocketEvent::Kind::binary) {
      std::string payload(reinterpret_cast<const char*>(event->payload.data()), event->payload.size());
      auto message = rr::publisher_message_decode(rr::MessageKind::binary, payload);
      const auto* reply = message ? std::get_if<rr::from_publisher::Reply>(&*message) : nullptr;
      const auto* update = reply ? std::get_if<rr::guest_reply::Update>(&reply->reply) : nullptr;
      if (update == nullptr) return std::pair<std::string, std::string>{"", "binary"};
      acknowledged_ = {update->delta.geometry, update->delta.sequence};
      last_update_ = {arrived, update->delta.tiles.size(), std::move(payload)};
      ++updates_;
      if (!relay_->send_text(request_text(R"({"type":"frame_ack","sequence":)" +
                                          std::to_string(update->delta.sequence) + R"(,"geometry":)" +
                                          std::to_string(update->delta.geometry) + R"(,"max_width":)" +
                                          std::to_string(max_width_) + "}"))) {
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
  const RelayTls* tls_;
  std::optional<platform::ChildProcess> child_;
  platform::Descriptor input_;
  platform::Descriptor output_;
  std::string output_buffer_;
  std::optional<net::WebSocketConnection> relay_;
  std::atomic<bool> done_{false};
  std::jthread controller_;
  std::jthread drain_;
  std::uint32_t max_width_ = 0;
  std::uint64_t serial_ = 0;
  std::string last_serial_;
  std::pair<std::uint32_t, std::uint32_t> acknowledged_{0, 0};
  Update last_update_;
  std::size_t updates_ = 0;
  Clock::time_point last_ping_ = Clock::now();
};

}  // namespace brindlex::media_road
