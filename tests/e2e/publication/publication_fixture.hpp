#pragma once
// The publication fixture and its helpers: brindlex-daemon in a temporary runtime directory, the
// headless host rendering Brindlex.clap with a zam-plugins effect nested, the npm "ws" relay over TLS,
// a controller that reads the daemon as a real one does, and the guests' and lanes' readers.
#include "road.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <numbers>

#include <opus/opus.h>

#include "brindlex/base/hex.hpp"
#include "brindlex/json/value.hpp"
#include "brindlex/json/writer.hpp"
#include "brindlex/native_media/discovery.hpp"
#include "brindlex/native_media/native_media.hpp"
#include "brindlex/net_testing/certificates.hpp"
#include "brindlex/remote_relay/guest_reply.hpp"
#include "brindlex/remote_relay/media_records.hpp"
#include "brindlex/test_support/spawned_program.hpp"

#include <png.h>

namespace brindlex::e2e::publication {

using test_support::RunningProgram;
using test_support::TemporaryFolder;

constexpr const char* kNestedClap = "/usr/lib/clap/ZamEQ2.clap";
constexpr const char* kNestedVst3 = "/usr/lib/vst3/ZamCompX2.vst3";
// Shared ("Shared" mode: in brindlex-native-host, its editor mirrored with input): ZamGate, whose
// 644 x 107 editor has its Attack knob centred at (50, 66).
constexpr const char* kSharedClap = "/usr/lib/clap/ZamGate.clap";
constexpr std::uint32_t kSharedEditorWidth = 644;
constexpr std::uint32_t kSharedEditorHeight = 107;

inline void write_file(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

class Publication : public ::testing::Test {
 protected:
  // The projects are made apart from any daemon: the instances that save them must not register.
  static void SetUpTestSuite() {
    if (projects_ != nullptr) return;
    projects_ = new TemporaryFolder("brindlex-publication-projects");
    const std::map<std::string, std::string> environment{
        {"HOME", projects_->path().string()}, {"BRINDLEX_RUNTIME_DIR", (projects_->path() / "run").string()}};
    std::map<std::string, std::string> shared_environment = environment;
    shared_environment["BRINDLEX_NATIVE_HOST_EXECUTABLE"] = BRINDLEX_NATIVE_HOST;
    const std::vector<std::pair<std::vector<std::string>, const std::map<std::string, std::string>*>> makes{
        {{(projects_->path() / "clap.bin").string(), kNestedClap}, &environment},
        {{(projects_->path() / "vst3.bin").string(), kNestedVst3}, &environment},
        {{"--shared", (projects_->path() / "shared.bin").string(), kSharedClap}, &shared_environment}};
    for (const auto& [arguments, variables] : makes) {
      RunningProgram maker(BRINDLEX_MAIN_ROAD_PROJECT, arguments, *variables);
      if (maker.wait_for_exit(90s) != 0 && project_error_ == nullptr) project_error_ = new std::string(maker.stderr_text());
    }
  }
  static void TearDownTestSuite() {
    delete projects_;
    delete project_error_;
    projects_ = nullptr;
    project_error_ = nullptr;
  }
  void SetUp() override {
    if (project_error_ != nullptr) GTEST_FAIL() << "no project: " << *project_error_;
    if (!test_support::is_executable(BRINDLEX_NODE_EXECUTABLE)) GTEST_SKIP() << "Node.js is not installed";
  }

  std::map<std::string, std::string> environment() const {
    std::map<std::string, std::string> variables{{"HOME", home_.path().string()},
                                                 {"BRINDLEX_DAEMON_PORT", std::to_string(port_)},
                                                 {"BRINDLEX_RUNTIME_DIR", runtime_dir().string()},
                                                 {"BRINDLEX_NATIVE_HOST_EXECUTABLE", BRINDLEX_NATIVE_HOST}};
    if (const char* path = std::getenv("PATH"); path != nullptr) variables["PATH"] = path;
    // The host's editor windows go to the test's display.
    for (const char* name : {"DISPLAY", "XAUTHORITY"}) {
      if (const char* value = std::getenv(name); value != nullptr) variables[name] = value;
    }
    return variables;
  }
  // The same, for programs that reach a test relay: they trust its root certificate.
  std::map<std::string, std::string> environment(const std::filesystem::path& relay_root_file) const {
    auto variables = environment();
    variables["BRINDLEX_RELAY_TEST_ROOT_FILE"] = relay_root_file.string();
    return variables;
  }
  std::filesystem::path runtime_dir() const { return home_.path() / "run"; }

  std::unique_ptr<RunningProgram> start_daemon() const {
    auto daemon = std::make_unique<RunningProgram>(
        BRINDLEX_DAEMON_PROGRAM, std::vector<std::string>{"--runtime-dir", runtime_dir().string(), "--shutdown-on-stdin-eof"},
        environment());
    EXPECT_TRUE(daemon->wait_for_stdout("\"daemon_ready\"", 10s)) << daemon->stderr_text();
    return daemon;
  }

  // The host rendering one Brindlex instance restored from the project. A shared plugin comes up
  // on its own time, and its parameters with it: the host starts once Brindlex lists this one, as
  // a DAW that takes a parameter rescan while the track is not yet playing.
  std::unique_ptr<LineProgram> start_host(const std::string& project, const std::string& listed_parameter = {}) const {
    auto host = std::make_unique<LineProgram>(BRINDLEX_HEADLESS_HOST, std::vector<std::string>{BRINDLEX_CLAP_BUNDLE},
                                              environment(), "event ");
    EXPECT_TRUE(host->ask("create").ok);
    const auto loaded = host->ask("load 0 " + (projects_->path() / project).string(), 30s);
    EXPECT_TRUE(loaded.ok) << loaded.text;
    if (!listed_parameter.empty()) (void)lists_parameter(*host, listed_parameter, 30s);
    const auto started = host->ask("start");
    EXPECT_TRUE(started.ok) << started.text;
    return host;
  }

  // The Brindlex instance's identity, from its saved state.
  std::string brindlex_instance(LineProgram& host) const {
    const auto file = home_.path() / "saved.bin";
    const auto saved = host.ask("save 0 " + file.string());
    EXPECT_TRUE(saved.ok) << saved.text;
    return instance_identity_of(file_text(file));
  }

  // The host's output level while its blocks come on time: the largest of a few blocks' levels. In
  // the Shared mode a block the separate process answers late is played as silence, and a loaded
  // machine makes some late.
  static double steady_output_rms(LineProgram& host) {
    double largest = -1;
    for (int asked = 0; asked < 10; ++asked) {
      if (const auto level = host_level(host)) largest = std::max(largest, level->output_rms);
      std::this_thread::sleep_for(20ms);
    }
    return largest;
  }

  // The binding the hosted bridge writes once it is open: which instance lives in which Brindlex.
  static std::optional<json::Value> binding_record(const native_media::RecordPlace& place) {
    std::optional<json::Value> binding;
    (void)eventually(
        [&] {
          if (auto records = native_media::read_native_media_records(place, native_media::kBindingsFolder)) {
            for (auto& record : *records) {
              if (const auto* only = native_media::member_at(record, {"identity", "binding_only"}).if_bool(); only && *only) {
                binding = std::move(record);
                return true;
              }
            }
          }
          return false;
        },
        30s, 20ms);
    return binding;
  }
  // The record of Brindlex's mirror of its nested editor.
  static std::optional<json::Value> mirror_record(const native_media::RecordPlace& place) {
    std::optional<json::Value> mirror;
    (void)eventually(
        [&] {
          auto records = native_media::read_native_media_records(place, native_media::kMirrorsFolder);
          if (!records || records->empty()) return false;
          mirror = std::move(records->front());
          return true;
        },
        30s, 20ms);
    return mirror;
  }
  // The published identity of the nested instance that the binding names.
  static remote_relay::EditorIdentity nested_identity(const json::Value& binding, std::uint32_t process_id) {
    return {"ZamCompX2", *native_media::uuid_member(binding, {"identity", "source"}),
            *native_media::uuid_member(binding, {"identity", "instance"}),
            *native_media::uuid_member(binding, {"identity", "runtime"}), process_id, false};
  }

  // Brindlex hosting the shared ZamGate with the daemon up: the record of its mirror that takes
  // input, read before Brindlex's own editor is opened in the DAW (only a shown editor is
  // captured), and the shared instance as that record publishes it.
  struct SharedEditor {
    std::unique_ptr<RunningProgram> daemon;
    std::unique_ptr<LineProgram> host;
    std::uint32_t process_id = 0;
    json::Value mirror;
    remote_relay::EditorIdentity identity;
  };
  // Empty, with the failed step recorded as a failure, when the mirror or the editor does not come.
  std::optional<SharedEditor> start_shared_editor() const {
    SharedEditor shared;
    shared.daemon = start_daemon();
    shared.host = start_host("shared.bin", "Attack");
    shared.process_id = static_cast<std::uint32_t>(shared.host->process().pid());
    std::optional<json::Value> mirror;
    (void)eventually(
        [&] {
          if (auto records = native_media::read_native_media_records({runtime_dir(), shared.process_id}, native_media::kMirrorsFolder)) {
            for (auto& record : *records) {
              if (record.find("control_url") != nullptr && record.find("control_url")->if_string() != nullptr) mirror = std::move(record);
            }
          }
          return mirror.has_value();
        },
        30s, 20ms);
    if (!mirror) {
      ADD_FAILURE() << "no mirror with input of the shared editor";
      return std::nullopt;
    }
    const auto source = native_media::uuid_member(*mirror, {"identity", "source"});
    const auto instance = native_media::uuid_member(*mirror, {"identity", "instance"});
    const auto runtime = native_media::uuid_member(*mirror, {"identity", "runtime"});
    if (!source || !instance || !runtime) {
      ADD_FAILURE() << "the mirror's record names no whole identity: " << json::value_to_json(*mirror);
      return std::nullopt;
    }
    shared.mirror = std::move(*mirror);
    shared.identity = {"ZamGate", *source, *instance, *runtime, shared.process_id, false};
    const auto opened = shared.host->ask("gui 0 open", 30s);
    if (!opened.ok) {
      ADD_FAILURE() << "the editor does not open: " << opened.text;
      return std::nullopt;
    }
    return shared;
  }

  static inline TemporaryFolder* projects_ = nullptr;
  static inline std::string* project_error_ = nullptr;
  TemporaryFolder home_{"brindlex-publication"};
  std::uint16_t port_ = test_support::free_loopback_port();
};

// A delta's tiles drawn over `picture`, an RGBA picture of the delta's size; false if a tile does
// not decode or does not fit.
inline bool draw_tiles(const remote_relay::FrameDelta& delta, std::vector<std::uint8_t>& picture) {
  for (const auto& tile : delta.tiles) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (png_image_begin_read_from_memory(&image, tile.png.data(), tile.png.size()) == 0) return false;
    image.format = PNG_FORMAT_RGBA;
    std::vector<std::uint8_t> pixels(PNG_IMAGE_SIZE(image));
    if (png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr) == 0 || image.width != tile.width ||
        image.height != tile.height || tile.x + tile.width > delta.width || tile.y + tile.height > delta.height) {
      return false;
    }
    for (std::uint32_t row = 0; row < tile.height; ++row) {
      std::copy_n(pixels.begin() + std::size_t{row} * tile.width * 4, std::size_t{tile.width} * 4,
                  picture.begin() + ((std::size_t{tile.y} + row) * delta.width + tile.x) * 4);
    }
  }
  return true;
}

// A delta's tiles drawn into one RGBA picture of its size; nothing if a tile does not decode.
inline std::optional<std::vector<std::uint8_t>> picture_of(const remote_relay::FrameDelta& delta) {
  std::vector<std::uint8_t> picture(std::size_t{delta.width} * delta.height * 4);
  if (!draw_tiles(delta, picture)) return std::nullopt;
  return picture;
}

// The share of pixels whose colour (alpha aside) is the same in both RGBA pictures.
inline double same_colour_share(const std::vector<std::uint8_t>& one, const std::vector<std::uint8_t>& other) {
  if (one.size() != other.size() || one.empty()) return 0;
  std::size_t same = 0;
  for (std::size_t at = 0; at < one.size(); at += 4) {
    if (std::equal(one.begin() + at, one.begin() + at + 3, other.begin() + at)) ++same;
  }
  return static_cast<double>(same) / static_cast<double>(one.size() / 4);
}

inline std::vector<std::uint8_t> file_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The npm "ws" relay over TLS with a root of the test's own, which knobcaster's test build trusts,
// scripted through its standard input.
class TlsRelay {
 public:
  // `options` are node_relay.mjs's own (grants, lanes, saved media).
  explicit TlsRelay(const std::filesystem::path& folder, const std::vector<std::string>& options = {}) {
    auto authority = net_testing::TestAuthority::make("brindlex publication test root");
    if (!authority) return;
    net_testing::CertificateRequest request;
    request.ip_addresses = {"127.0.0.1"};
    auto issued = authority->issue(request);
    if (!issued) return;
    root_file_ = folder / "relay-root.pem";
    write_file(root_file_, authority->root_pem());
    write_file(folder / "relay.pem", issued->certificate_pem);
    write_file(folder / "relay.key", issued->private_key_pem);
    std::vector<std::string> argv{BRINDLEX_NODE_EXECUTABLE, BRINDLEX_RELAY_FIXTURE, "--cert",
                                  (folder / "relay.pem").string(), "--key", (folder / "relay.key").string()};
    argv.insert(argv.end(), options.begin(), options.end());
    relay_.emplace(argv, test_support::SpawnedProgram::Input::pipe);
    if (const auto line = relay_->read_line(20s); line && line->starts_with("PORT ")) port_ = std::stoi(line->substr(5));
  }
  [[nodiscard]] std::string url(const std::string& path = "/publisher") const {
    return "wss://127.0.0.1:" + std::to_string(port_) + path;
  }
  [[nodiscard]] const std::filesystem::path& root_file() const { return root_file_; }
  void send(std::string_view text) {
    std::string line = R"({"conn":0,"text":)";
    json::append_string(line, text);
    (void)relay_->write_line(line + "}");
  }
  // One line of the relay's own script (a connection cut, lanes refused or granted again).
  void command(std::string_view line) { (void)relay_->write_line(line); }
  // The next event of this kind (any kind for an empty one), or a null value.
  json::Value next(std::string_view kind, std::chrono::milliseconds limit = 20s) {
    // Each look reads what came within a short while; a stream that ended answers null at once.
    json::Value found;
    (void)eventually(
        [&] {
          auto event = next_event(100ms);
          const auto* name = event.find("event");
          if (!name || !name->if_string() || !(kind.empty() || *name->if_string() == kind)) return false;
          found = std::move(event);
          return true;
        },
        limit);
    return found;
  }
  // The next event of any kind, or a null value.
  json::Value next_event(std::chrono::milliseconds limit) {
    auto line = relay_->read_line(limit);
    if (!line) return {};
    auto event = json::parse_value(*line);
    return event ? std::move(*event) : json::Value::object();
  }

 private:
  std::optional<test_support::SpawnedProgram> relay_;
  std::filesystem::path root_file_;
  int port_ = 0;
};

// A guest of the relay as the tests drive it: its requests go out under its grant, a
// serial each, and its replies are read in order; every relay event on the way is shown to `seen`
// first.
struct RelayGuest {
  TlsRelay& relay;
  std::string peer;
  std::string grant;
  std::string serial_prefix;  // a serial's first 24 characters; the request's number ends it
  std::function<void(const json::Value&)> seen;
  std::uint64_t serial = 0;

  json::Value reply() {
    for (;;) {
      const auto event = relay.next("", 20s);
      if (event.is_null()) return {};
      if (seen) seen(event);
      if (event.find("event") == nullptr || *event.find("event")->if_string() != "text") continue;
      auto message = json::parse_value(*event.find("text")->if_string());
      if (!message || message->find("reply") == nullptr) continue;
      if (const auto* type = message->find("reply")->find("type");
          type && type->if_string() && *type->if_string() == "source_update") {
        continue;
      }
      return std::move(*message->find("reply"));
    }
  }
  json::Value request(const std::string& body) {
    char number[16];
    std::snprintf(number, sizeof number, "%012llx", static_cast<unsigned long long>(++serial));
    relay.send(R"({"type":"request","peer":")" + peer + R"(","serial":")" + serial_prefix + number +
               R"(","request":)" + body + R"(,"grant":)" + grant + "}");
    return reply();
  }
  // Joins the service with control; the reply is the caller's to read.
  void join(const std::string& join_serial) {
    relay.send(R"({"type":"service_join","peer":")" + peer + R"(","serial":")" + join_serial + R"(","grant":)" +
               grant + R"(,"control":true})");
  }
  void renew() { relay.send(R"({"type":"service_renew","peer":")" + peer + R"(","grant":)" + grant + "}"); }
};

// A reply's type, "(none)" without one.
inline std::string type_of(const json::Value& value) {
  const auto* type = value.find("type");
  return type && type->if_string() ? *type->if_string() : std::string("(none)");
}

// The messages the relay saved for one lane connection ("<conn>-…", three digits), in the order they came.
inline std::vector<std::filesystem::path> saved_lane_messages(const std::filesystem::path& folder, std::int64_t conn) {
  char prefix[8];
  std::snprintf(prefix, sizeof prefix, "%03lld-", static_cast<long long>(conn));
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    if (entry.path().filename().string().starts_with(prefix)) files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  return files;
}

// What a guest of the shared stream got on one lane: the audio windows in the order they came
// (editor frames aside).
struct LaneAudio {
  std::vector<remote_relay::AudioWindowRecord> windows;
  std::size_t largest = 0;  // bytes of the largest message
  std::size_t unreadable = 0;
};
inline LaneAudio lane_audio(const std::filesystem::path& folder, std::int64_t conn) {
  const auto files = saved_lane_messages(folder, conn);
  LaneAudio lane;
  for (const auto& file : files) {
    const std::string bytes = file_text(file);
    lane.largest = std::max(lane.largest, bytes.size());
    auto message = remote_relay::publisher_message_decode(remote_relay::MessageKind::binary, bytes);
    const auto* reply = message ? std::get_if<remote_relay::from_publisher::Reply>(&*message) : nullptr;
    if (reply != nullptr && std::holds_alternative<remote_relay::guest_reply::Update>(reply->reply)) continue;
    const auto* window = reply ? std::get_if<remote_relay::guest_reply::AudioWindow>(&reply->reply) : nullptr;
    // The shared stream answers no request and goes to no peer of its own.
    if (window == nullptr || !reply->peer.is_nil() || !reply->serial.is_nil()) {
      ++lane.unreadable;
      continue;
    }
    lane.windows.push_back(window->record);
  }
  return lane;
}

// The Opus windows of one lane, decoded with libopus (the decoder reset where the record says the
// encoder was): the root mean square of the decoded sound past each reset's first 40 ms, and how
// often the encoder was reset where the stream has no gap.
struct DecodedLane {
  double rms = 0;
  std::size_t resets_without_gap = 0;
  std::size_t gaps = 0;
};
inline DecodedLane decode_lane(const std::vector<remote_relay::AudioWindowRecord>& windows) {
  DecodedLane decoded;
  int error = 0;
  OpusDecoder* decoder = opus_decoder_create(48000, 2, &error);
  if (decoder == nullptr) return decoded;
  double sum = 0;
  std::size_t count = 0;
  std::size_t since_reset = 0;
  std::vector<float> pcm(960 * 2);
  for (std::size_t index = 0; index < windows.size(); ++index) {
    const auto& window = windows[index];
    const std::size_t packets = window.packets ? window.packets->size() : 0;
    if (index > 0) {
      const auto& previous = windows[index - 1];
      const std::size_t previous_frames = previous.packets ? 960 * previous.packets->size() : 0;
      const bool gap = window.audio.position != previous.audio.position + previous_frames;
      decoded.gaps += gap ? 1 : 0;
      decoded.resets_without_gap += window.reset && !gap ? 1 : 0;
    }
    if (window.reset) {
      opus_decoder_ctl(decoder, OPUS_RESET_STATE);
      since_reset = 0;
    }
    for (std::size_t packet = 0; packet < packets; ++packet) {
      const auto& bytes = (*window.packets)[packet];
      const int frames = opus_decode_float(decoder, bytes.data(), static_cast<opus_int32>(bytes.size()), pcm.data(), 960, 0);
      if (frames != 960) continue;
      if (++since_reset <= 2) continue;  // the decoder settles
      for (const float sample : pcm) sum += static_cast<double>(sample) * sample;
      count += pcm.size();
    }
  }
  opus_decoder_destroy(decoder);
  decoded.rms = count == 0 ? 0 : std::sqrt(sum / static_cast<double>(count));
  return decoded;
}

// The editor frames a fan-out guest got on one lane, in the order they came, and the largest
// message among them.
inline std::vector<remote_relay::FrameDelta> lane_frames(const std::filesystem::path& folder, std::int64_t conn,
                                                  std::size_t& largest) {
  const auto files = saved_lane_messages(folder, conn);
  std::vector<remote_relay::FrameDelta> frames;
  for (const auto& file : files) {
    const std::string bytes = file_text(file);
    largest = std::max(largest, bytes.size());
    auto message = remote_relay::publisher_message_decode(remote_relay::MessageKind::binary, bytes);
    const auto* reply = message ? std::get_if<remote_relay::from_publisher::Reply>(&*message) : nullptr;
    const auto* update = reply ? std::get_if<remote_relay::guest_reply::Update>(&reply->reply) : nullptr;
    if (update != nullptr && reply->peer.is_nil() && reply->serial.is_nil()) frames.push_back(update->delta);
  }
  return frames;
}

// The guest's canvas: each delta's tiles drawn over what the ones before it left, from the last
// full frame on; nothing if a tile does not decode or does not fit.
inline std::optional<std::vector<std::uint8_t>> composed_canvas(const std::vector<remote_relay::FrameDelta>& frames) {
  std::vector<std::uint8_t> canvas;
  std::uint32_t width = 0;
  for (const auto& delta : frames) {
    if (delta.base == 0 || delta.width != width || canvas.size() != std::size_t{delta.width} * delta.height * 4) {
      width = delta.width;
      canvas.assign(std::size_t{delta.width} * delta.height * 4, 0);
    }
    if (!draw_tiles(delta, canvas)) return std::nullopt;
  }
  return canvas;
}


}  // namespace brindlex::e2e::publication
