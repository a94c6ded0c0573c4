// A publication with the real programs around it: brindlex-daemon in a temporary runtime
// directory, the headless host rendering Brindlex.clap with a zam-plugins effect nested, the npm
// "ws" relay over TLS, and a controller that reads the daemon as a real one does. The native media
// client runs in this process against Brindlex's own media endpoint.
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

#include "brindlex/json/value.hpp"
#include "brindlex/json/writer.hpp"
#include "brindlex/native_media/discovery.hpp"
#include "brindlex/native_media/native_media.hpp"
#include "brindlex/net_testing/certificates.hpp"
#include "brindlex/remote_relay/guest_reply.hpp"
#include "brindlex/remote_relay/media_records.hpp"
#include "brindlex/test_support/spawned_program.hpp"

#include <png.h>

namespace brindlex::e2e {
namespace {

using test_support::RunningProgram;
using test_support::TemporaryFolder;

constexpr const char* kNestedClap = "/usr/lib/clap/ZamEQ2.clap";
constexpr const char* kNestedVst3 = "/usr/lib/vst3/ZamCompX2.vst3";
// Shared ("Shared" mode: in brindlex-native-host, its editor mirrored with input): ZamGate, whose
// 644 x 107 editor has its Attack knob centred at (50, 66).
constexpr const char* kSharedClap = "/usr/lib/clap/ZamGate.clap";
constexpr std::uint32_t kSharedEditorWidth = 644;
constexpr std::uint32_t kSharedEditorHeight = 107;

void write_file(const std::filesystem::path& path, const std::string& text) {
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
    for (const auto deadline = std::chrono::steady_clock::now() + 30s;
         !listed_parameter.empty() && std::chrono::steady_clock::now() < deadline;) {
      if (parameter_ids_by_name(host->ask("params 0").data).count(listed_parameter) != 0) break;
      std::this_thread::sleep_for(50ms);
    }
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
    for (const auto deadline = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < deadline;) {
      if (auto records = native_media::read_native_media_records(place, native_media::kBindingsFolder)) {
        for (auto& record : *records) {
          if (const auto* only = native_media::member_at(record, {"identity", "binding_only"}).if_bool(); only && *only) {
            return std::move(record);
          }
        }
      }
      std::this_thread::sleep_for(20ms);
    }
    return std::nullopt;
  }
  // The record of Brindlex's mirror of its nested editor.
  static std::optional<json::Value> mirror_record(const native_media::RecordPlace& place) {
    for (const auto deadline = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < deadline;) {
      if (auto records = native_media::read_native_media_records(place, native_media::kMirrorsFolder);
          records && !records->empty()) {
        return std::move(records->front());
      }
      std::this_thread::sleep_for(20ms);
    }
    return std::nullopt;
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
    for (const auto deadline = std::chrono::steady_clock::now() + 30s; !mirror && std::chrono::steady_clock::now() < deadline;) {
      if (auto records = native_media::read_native_media_records({runtime_dir(), shared.process_id}, native_media::kMirrorsFolder)) {
        for (auto& record : *records) {
          if (record.find("control_url") != nullptr && record.find("control_url")->if_string() != nullptr) mirror = std::move(record);
        }
      }
      if (!mirror) std::this_thread::sleep_for(20ms);
    }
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

// The nested VST3 effect's binding record leads the audio lane to Brindlex's broadcast: the lane
// receives, and its windows carry the host's output level, stamped with the published instance.
TEST_F(Publication, NativeMediaHearsBrindlexsOutputForItsNestedInstance) {
  auto daemon = start_daemon();
  auto host = start_host("vst3.bin");
  const std::string brindlex = brindlex_instance(*host);
  const auto process_id = static_cast<std::uint32_t>(host->process().pid());
  const native_media::RecordPlace place{runtime_dir(), process_id};

  const auto binding = binding_record(place);
  ASSERT_TRUE(binding) << "no binding record of the nested effect";
  const auto container = native_media::uuid_member(*binding, {"identity", "container_instance"});
  ASSERT_TRUE(container);
  EXPECT_EQ(container->to_string(), brindlex);

  const remote_relay::EditorIdentity identity = nested_identity(*binding, process_id);
  auto media = native_media::NativeMedia::start({runtime_dir().string(), process_id}, identity);
  ASSERT_TRUE(media) << media.error().text();
  (*media)->set_audio_enabled(true);

  json::Value status;
  const auto audio_member = [&](std::string_view name) -> const json::Value& {
    return native_media::member_at(status, {"audio", name});
  };
  for (const auto deadline = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < deadline;) {
    status = (*media)->status();
    // While a record is decoded the phase says so for a moment: wait for it to receive again.
    const auto* received = audio_member("received").if_unsigned();
    if (received != nullptr && *received >= 20 && audio_member("phase") == json::Value("receiving")) break;
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_EQ(*audio_member("phase").if_string(), "receiving") << json::value_to_json(status);
  EXPECT_EQ(*audio_member("attempts").if_unsigned(), 1U) << "one session, never broken";
  EXPECT_EQ(*native_media::member_at(status, {"video", "phase"}).if_string(), "idle");

  // The newest windows against the level the host measured at the same time: the broadcast is the
  // processed output, as 16-bit PCM.
  const auto level = host_level(*host);
  ASSERT_TRUE(level);
  const double output_rms = level->output_rms;
  ASSERT_GT(output_rms, 0.05) << "the input's sine comes through the effect";
  auto window = (*media)->audio_window((*media)->audio_sequence() - 2);
  ASSERT_TRUE(window);
  EXPECT_EQ(window->instance, identity.instance);
  EXPECT_EQ(window->runtime, identity.runtime);
  ASSERT_GE(window->samples.size(), 2U);
  double sum = 0;
  for (const std::int16_t sample : window->samples) sum += (sample / 32767.0) * (sample / 32767.0);
  const double window_rms = std::sqrt(sum / static_cast<double>(window->samples.size()));
  EXPECT_NEAR(window_rms, output_rms, 0.03 * output_rms) << window->samples.size() << " samples";

  (*media)->set_audio_enabled(false);
  EXPECT_FALSE((*media)->audio_window(0)) << "switching the lane off drops its audio";
  EXPECT_TRUE(host->ask("quit").ok);
}

// A delta's tiles drawn over `picture`, an RGBA picture of the delta's size; false if a tile does
// not decode or does not fit.
bool draw_tiles(const remote_relay::FrameDelta& delta, std::vector<std::uint8_t>& picture) {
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
std::optional<std::vector<std::uint8_t>> picture_of(const remote_relay::FrameDelta& delta) {
  std::vector<std::uint8_t> picture(std::size_t{delta.width} * delta.height * 4);
  if (!draw_tiles(delta, picture)) return std::nullopt;
  return picture;
}

// The share of pixels whose colour (alpha aside) is the same in both RGBA pictures.
double same_colour_share(const std::vector<std::uint8_t>& one, const std::vector<std::uint8_t>& other) {
  if (one.size() != other.size() || one.empty()) return 0;
  std::size_t same = 0;
  for (std::size_t at = 0; at < one.size(); at += 4) {
    if (std::equal(one.begin() + at, one.begin() + at + 3, other.begin() + at)) ++same;
  }
  return static_cast<double>(same) / static_cast<double>(one.size() / 4);
}

std::vector<std::uint8_t> file_bytes(const std::filesystem::path& path) {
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
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      auto event = next_event(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
      if (event.is_null()) break;
      if (const auto* name = event.find("event");
          name && name->if_string() && (kind.empty() || *name->if_string() == kind)) {
        return event;
      }
    }
    return {};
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
std::string type_of(const json::Value& value) {
  const auto* type = value.find("type");
  return type && type->if_string() ? *type->if_string() : std::string("(none)");
}

// The controller reads Brindlex's manifest and values from the daemon and starts knobcaster in
// catalogue mode over wss; the host's automation, observed by the daemon and passed on by the
// controller, keeps the source alive well past the 2 s a silent source gets.
TEST_F(Publication, KnobcasterPublishesBrindlexsCatalogueOverWssWhileTheDaemonsObservationsKeepItAlive) {
  auto daemon = start_daemon();
  auto host = start_host("clap.bin");
  const std::string brindlex = brindlex_instance(*host);
  std::map<std::string, std::uint32_t> host_params;
  for (const auto& [name, id] : parameter_ids_by_name(host->ask("params 0").data)) host_params[name] = std::stoul(id);
  ASSERT_EQ(host_params.count("Gain"), 1U);

  TlsRelay relay(home_.path());
  auto environment = this->environment();
  environment["BRINDLEX_RELAY_TEST_ROOT_FILE"] = relay.root_file().string();
  LineProgram controller(BRINDLEX_NODE_EXECUTABLE,
                         {BRINDLEX_DAEMON_CONTROLLER, std::to_string(port_), BRINDLEX_KNOBCASTER, relay.url(), brindlex,
                          kGainParameter},
                         environment, "event ");
  // The instance registers on its own time; the controller starts knobcaster once the daemon has
  // announced the instance's manifest and the gain's value.
  LineProgram::Answer started;
  for (const auto deadline = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < deadline;) {
    started = controller.ask("start", 30s);
    if (started.ok || !started.text.starts_with("the daemon announced no")) break;
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(started.ok) << started.text << controller.process().stderr_text();
  const auto counts = words_of(started.text);
  ASSERT_EQ(counts.size(), 2U);
  EXPECT_GE(std::stoi(counts[1]), 2) << "Brindlex's parameters, its gain among them";
  EXPECT_EQ(std::stoi(counts[0]), (std::stoi(counts[1]) + 15) / 16) << "chunks of at most 16";

  const auto upgrade = relay.next("upgrade");
  ASSERT_TRUE(upgrade.find("path")) << "knobcaster reached the relay over TLS";
  EXPECT_EQ(*upgrade.find("path")->if_string(), "/publisher");
  const auto ready = controller.wait_for_event_starting("line {\"catalogue\":", 20s);
  ASSERT_TRUE(ready) << ::testing::PrintToString(controller.events()) << controller.process().stderr_text();
  const auto ready_line = json::parse_value(controller.events()[*ready].substr(5));
  ASSERT_TRUE(ready_line);
  EXPECT_EQ(*ready_line->find("type")->if_string(), "ready");
  EXPECT_EQ(*ready_line->find("catalogue")->if_bool(), true);
  EXPECT_EQ(*ready_line->find("native_media")->if_bool(), false);
  const auto ready_at = std::chrono::steady_clock::now();

  // Three and a half seconds of automation of the gain: each change the daemon observes goes on
  // as "observe".
  const size_t from = controller.event_count();
  for (int step = 0; step < 14; ++step) {
    const double value = normalized_gain(step % 2 == 0 ? -6.0 : -3.0);
    ASSERT_TRUE(host->ask("set 0 " + std::to_string(host_params["Gain"]) + " " + std::to_string(value)).ok);
    std::this_thread::sleep_for(250ms);
  }
  const auto& events = controller.events();
  size_t observed = 0;
  for (size_t index = from; index < events.size(); ++index) {
    EXPECT_FALSE(events[index].starts_with("line {\"reason\"")) << events[index];
    EXPECT_FALSE(events[index].starts_with("exit ")) << events[index];
    if (events[index].starts_with("observe ")) ++observed;
  }
  EXPECT_GE(std::chrono::steady_clock::now() - ready_at, 3s);
  EXPECT_GE(observed, 7U) << "the daemon's observations reached knobcaster: " << ::testing::PrintToString(events);

  ASSERT_TRUE(controller.ask("stop").ok);
  EXPECT_TRUE(controller.wait_for_event_starting("line {\"type\":\"cancel\"}", 10s, from));
  const auto exit = controller.wait_for_event_starting("exit ", 20s, from);
  ASSERT_TRUE(exit) << ::testing::PrintToString(controller.events());
  EXPECT_EQ(controller.events()[*exit], "exit 0 \"\"") << "stopped as asked, nothing on standard error";
  EXPECT_TRUE(host->ask("quit").ok);
}

// A guest listens through knobcaster: a relay-admitted service peer with the audio permission
// subscribes to audio; the relay publisher switches native media's audio lane on, the lane finds
// Brindlex's broadcast through the nested instance's binding, and audio records reach the relay
// while knobcaster's health report shows the lane receiving.
TEST_F(Publication, AGuestListensToBrindlexThroughKnobcastersNativeMedia) {
  auto daemon = start_daemon();
  auto host = start_host("vst3.bin");
  const auto process_id = static_cast<std::uint32_t>(host->process().pid());
  const auto binding = binding_record({runtime_dir(), process_id});
  ASSERT_TRUE(binding) << "no binding record of the nested effect";
  const auto identity = nested_identity(*binding, process_id);

  TlsRelay relay(home_.path());
  auto environment = this->environment();
  environment["BRINDLEX_RELAY_TEST_ROOT_FILE"] = relay.root_file().string();
  // Every line knobcaster writes is a JSON object, so all of them are events (after their "{").
  LineProgram knobcaster(BRINDLEX_KNOBCASTER, {}, environment, "{");
  std::string media = R"({"runtime_directory":)";
  json::append_string(media, runtime_dir().string());
  media += R"(,"process_id":)" + std::to_string(process_id) + "}";
  // The relay session that the relay's grants name is the one of the publisher's path.
  const std::string relay_session = "5c1d2e3f-4a5b-4c6d-8e7f-8091a2b3c4d5";
  const std::string endpoint = relay.url("/sessions/" + relay_session + "/publisher");
  knobcaster.process().write_stdin(
      R"({"type":"start","endpoint":")" + endpoint + R"(","secret":"relay-secret","state":{"label":"ZamCompX2",)"
      R"("source":")" + identity.source.to_string() + R"(","instance":")" + identity.instance.to_string() +
      R"(","runtime":")" + identity.runtime.to_string() +
      R"(","parameter":"6ba7b812-9dad-41d1-80b4-00c04fd430c8","value":0.5,"writable":true},"media":)" + media + "}\n");
  const auto ready = knobcaster.wait_for_event_starting("\"catalogue\":", 20s);
  ASSERT_TRUE(ready) << knobcaster.process().stderr_text();
  const auto ready_line = json::parse_value("{" + knobcaster.events()[*ready]);
  ASSERT_TRUE(ready_line);
  EXPECT_EQ(*ready_line->find("native_media")->if_bool(), true);
  ASSERT_FALSE(relay.next("text").is_null()) << "the token";

  // The relay's grant: this session's member may listen (permission 6) and send requests at all
  // (reading and writing parameters, 0 and 1), for the longest lease; a service peer's request
  // carries it.
  const std::string peer = "6ba7b817-9dad-41d1-80b4-00c04fd430c8";
  const std::string grant = R"({"session":")" + relay_session +
                            R"(","member":"6ba7b818-9dad-41d1-80b4-00c04fd430c8","source":")" +
                            identity.source.to_string() + R"(","instance":")" + identity.instance.to_string() +
                            R"(","runtime":")" + identity.runtime.to_string() + R"(","permissions":67,"lifetime_ms":2000})";
  relay.send(R"({"type":"service_join","peer":")" + peer +
             R"(","serial":"6ba7b816-9dad-41d1-80b4-00c04fd430c8","grant":)" + grant + "}");
  relay.send(R"({"type":"request","peer":")" + peer + R"(","serial":"6ba7b819-9dad-41d1-80b4-00c04fd430c8",)"
             R"("request":{"type":"subscribe_audio"},"grant":)" + grant + "}");
  // The source's and the lease's signs of life while the audio comes.
  std::atomic<bool> alive{true};
  std::thread keeper([&] {
    while (alive.load()) {
      knobcaster.process().write_stdin("{\"type\":\"source_alive\"}\n");
      relay.send(R"({"type":"service_renew","peer":")" + peer + R"(","grant":)" + grant + "}");
      std::this_thread::sleep_for(400ms);
    }
  });
  const auto audio = relay.next("binary", 30s);
  const auto receiving = knobcaster.wait_for_event(
      [](const std::string& line) { return line.find(R"("audio":{"attempts":1,)") != std::string::npos &&
                                           line.find(R"("phase":"receiving")") != std::string::npos; },
      30s);
  alive = false;
  keeper.join();
  ASSERT_FALSE(audio.is_null()) << "audio reached the relay: " << ::testing::PrintToString(knobcaster.events());
  // The peer's reply: its id, a nil serial, then the audio window record ("QXA4", version 1) of the
  // published instance and runtime.
  const auto without_hyphens = [](std::string text) { return std::erase(text, '-'), text; };
  const std::string& hex = *audio.find("hex")->if_string();
  ASSERT_GE(hex.size(), 144U);
  EXPECT_EQ(hex.substr(0, 32), without_hyphens(peer));
  EXPECT_EQ(hex.substr(32, 32), std::string(32, '0'));
  EXPECT_EQ(hex.substr(64, 16), "5158413401000000");
  EXPECT_EQ(hex.substr(80, 32), without_hyphens(identity.instance.to_string()));
  EXPECT_EQ(hex.substr(112, 32), without_hyphens(identity.runtime.to_string()));
  EXPECT_TRUE(receiving) << ::testing::PrintToString(knobcaster.events());

  knobcaster.process().write_stdin("{\"type\":\"stop\"}\n");
  EXPECT_EQ(knobcaster.process().wait_for_exit(20s), 0) << knobcaster.process().stderr_text();
  EXPECT_TRUE(host->ask("quit").ok);
}

// Brindlex mirrors its nested CLAP effect's editor: the "daw-mirrors" record leads the image lane
// to the editor's observer link, whose hello carries the record's identity, and the session holds.
TEST_F(Publication, NativeMediaHoldsASessionOnBrindlexsMirrorOfTheNestedEditor) {
  auto daemon = start_daemon();
  auto host = start_host("clap.bin");
  const auto process_id = static_cast<std::uint32_t>(host->process().pid());
  const native_media::RecordPlace place{runtime_dir(), process_id};
  std::optional<json::Value> mirror;
  for (const auto deadline = std::chrono::steady_clock::now() + 30s; !mirror && std::chrono::steady_clock::now() < deadline;) {
    if (auto records = native_media::read_native_media_records(place, native_media::kMirrorsFolder); records && !records->empty()) {
      mirror = std::move(records->front());
    } else {
      std::this_thread::sleep_for(20ms);
    }
  }
  ASSERT_TRUE(mirror) << "no mirror record of the nested editor";
  EXPECT_EQ(native_media::uuid_member(*mirror, {"identity", "container_instance"})->to_string(), brindlex_instance(*host));
  const remote_relay::EditorIdentity identity{"ZamEQ2", *native_media::uuid_member(*mirror, {"identity", "source"}),
                                              *native_media::uuid_member(*mirror, {"identity", "instance"}),
                                              *native_media::uuid_member(*mirror, {"identity", "runtime"}), process_id,
                                              false};
  auto media = native_media::NativeMedia::start({runtime_dir().string(), process_id}, identity);
  ASSERT_TRUE(media) << media.error().text();
  (*media)->set_image_enabled(true);
  const auto video = [&](std::string_view name) { return native_media::member_at((*media)->status(), {"video", name}); };
  for (const auto deadline = std::chrono::steady_clock::now() + 30s;
       video("phase") != json::Value("receiving") && std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_EQ(video("phase"), json::Value("receiving")) << json::value_to_json((*media)->status());
  // Past the mirror's 2 s client time-out, the lane's heartbeats keep the first session standing.
  std::this_thread::sleep_for(2500ms);
  EXPECT_EQ(video("attempts"), json::Value(std::uint64_t{1})) << json::value_to_json((*media)->status());
  EXPECT_TRUE(host->ask("quit").ok);
}

// ZamEQ2 hosted in Brindlex's own process: its mirror, read by an independent observer on the npm
// "ws" package from before the DAW shows Brindlex's editor, gets the editor's picture while the
// editor lives only in its background window far off the screen, and the same picture once the
// DAW's window shows it.
TEST_F(Publication, BrindlexsMirrorOfItsInProcessZamEq2EditorSendsItsPictureHiddenAndShown) {
  constexpr std::uint32_t kWidth = 633;
  constexpr std::uint32_t kHeight = 225;
  auto daemon = start_daemon();
  auto host = start_host("clap.bin");
  const native_media::RecordPlace place{runtime_dir(), static_cast<std::uint32_t>(host->process().pid())};
  const auto mirror = mirror_record(place);
  ASSERT_TRUE(mirror) << "no mirror record of the nested editor";
  EXPECT_EQ(native_media::member_at(*mirror, {"read_only"}), json::Value(true));

  const auto observed_file = home_.path() / "observed.rgba";
  test_support::SpawnedProgram observer({BRINDLEX_NODE_EXECUTABLE, BRINDLEX_MIRROR_FRAME_OBSERVER,
                                         *mirror->find("url")->if_string(), observed_file.string()},
                                        test_support::SpawnedProgram::Input::pipe);
  ASSERT_TRUE(observer.started());
  // The newest frame's pixels once one with more than one colour came (an editor that painted).
  const auto painted_frame = [&]() -> std::vector<std::uint8_t> {
    for (const auto deadline = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < deadline;) {
      std::this_thread::sleep_for(100ms);
      EXPECT_TRUE(observer.write_line("take"));
      const auto line = observer.read_line(5s);
      if (!line) return {};
      EXPECT_FALSE(line->starts_with("error")) << *line;
      if (*line == "none" || line->starts_with("error")) continue;
      EXPECT_EQ(*line, "frame " + std::to_string(kWidth) + " " + std::to_string(kHeight)) << "the editor's size";
      auto pixels = file_bytes(observed_file);
      if (pixels.size() != std::size_t{kWidth} * kHeight * 4) continue;
      for (std::size_t at = 4; at < pixels.size(); at += 4) {
        if (!std::equal(pixels.begin(), pixels.begin() + 3, pixels.begin() + static_cast<std::ptrdiff_t>(at))) return pixels;
      }
    }
    return {};
  };
  const auto hidden = painted_frame();
  ASSERT_FALSE(hidden.empty()) << "no painted frame of the editor while Brindlex's editor is closed; "
                               << host->process().stderr_text();

  const auto opened = host->ask("gui 0 open", 30s);
  ASSERT_TRUE(opened.ok) << opened.text;
  std::this_thread::sleep_for(1s);  // frames of the shown editor by now (10 a second)
  const auto shown = painted_frame();
  ASSERT_FALSE(shown.empty()) << "no painted frame of the shown editor";
  EXPECT_GE(same_colour_share(hidden, shown), 0.99) << "the same editor's picture, hidden and shown";
  EXPECT_TRUE(host->ask("gui 0 close").ok);
  EXPECT_TRUE(host->ask("quit").ok);
}


// A guest changes a parameter of the nested ZamEQ2 through the whole road: the relay's service peer
// pages the nested instance's catalogue, takes the lease and sets a parameter; knobcaster's "set"
// goes through the controller to the daemon, which reaches ZamEQ2 inside Brindlex, and the value
// the daemon then announces comes back through the controller's "read" as the guest's values.
TEST_F(Publication, AGuestPagesTheNestedCatalogueAndSetsAZamEq2ParameterThroughTheDaemon) {
  auto daemon = start_daemon();
  auto host = start_host("clap.bin");
  const auto process_id = static_cast<std::uint32_t>(host->process().pid());
  const auto mirror = mirror_record({runtime_dir(), process_id});
  ASSERT_TRUE(mirror) << "no mirror record of the nested editor";
  const std::string instance = native_media::uuid_member(*mirror, {"identity", "instance"})->to_string();

  TlsRelay relay(home_.path());
  auto environment = this->environment();
  environment["BRINDLEX_RELAY_TEST_ROOT_FILE"] = relay.root_file().string();
  const std::string relay_session = "5c1d2e3f-4a5b-4c6d-8e7f-8091a2b3c4d6";
  LineProgram controller(BRINDLEX_NODE_EXECUTABLE,
                         {BRINDLEX_DAEMON_CONTROLLER, std::to_string(port_), BRINDLEX_KNOBCASTER,
                          relay.url("/sessions/" + relay_session + "/publisher"), instance, "-"},
                         environment, "event ");
  // The nested instance's parameters, once the daemon has announced them with their values.
  std::map<std::string, std::pair<std::string, double>> by_name;  // name -> id, value
  for (const auto deadline = std::chrono::steady_clock::now() + 20s;
       by_name.empty() && std::chrono::steady_clock::now() < deadline;) {
    const auto listed = controller.ask("parameters", 30s);
    ASSERT_TRUE(listed.ok) << listed.text;
    // "parameter <id> <value> <name>", the name perhaps with spaces; a value not yet announced is
    // "undefined".
    for (const auto& line : listed.data) {
      const auto words = words_of(line);
      if (words.size() < 4 || words[2] == "undefined") continue;
      const auto name_at = line.find(words[3], words[0].size() + words[1].size() + words[2].size() + 2);
      by_name[line.substr(name_at)] = {words[1], std::stod(words[2])};
    }
    if (by_name.empty()) std::this_thread::sleep_for(50ms);
  }
  ASSERT_GE(by_name.size(), 2U) << "ZamEQ2's parameters";
  ASSERT_EQ(by_name.count("Master Gain"), 1U) << ::testing::PrintToString(by_name);
  const auto [gain_id, gain_before] = by_name["Master Gain"];
  const auto started = controller.ask("start " + gain_id, 30s);
  ASSERT_TRUE(started.ok) << started.text << controller.process().stderr_text();
  ASSERT_TRUE(controller.wait_for_event_starting("line {\"catalogue\":true", 20s))
      << ::testing::PrintToString(controller.events()) << controller.process().stderr_text();
  ASSERT_FALSE(relay.next("text").is_null()) << "the token";

  const std::string source = native_media::uuid_member(*mirror, {"identity", "source"})->to_string();
  const std::string runtime = words_of(controller.ask("runtime").text).at(0);
  const std::string peer = "6ba7b831-9dad-41d1-80b4-00c04fd430c8";
  const std::string grant = R"({"session":")" + relay_session + R"(","member":"6ba7b832-9dad-41d1-80b4-00c04fd430c8",)"
                            R"("source":")" + source + R"(","instance":")" + instance + R"(","runtime":")" + runtime +
                            R"(","permissions":3,"lifetime_ms":2000})";
  // Value pushes of the subscription come between the answers.
  RelayGuest guest{relay, peer, grant, "6ba7b833-9dad-41d1-80b4-", {}};
  guest.join("6ba7b834-9dad-41d1-80b4-00c04fd430c8");
  ASSERT_EQ(type_of(guest.reply()), "ok");

  const auto first = guest.request(R"({"type":"source_catalogue","cursor":0})");
  ASSERT_EQ(type_of(first), "source_catalogue") << json::value_to_json(first);
  const auto& page = *first.find("page");
  const std::string revision = *page.find("revision")->if_string();
  EXPECT_EQ(*page.find("total")->if_unsigned(), by_name.size());
  EXPECT_TRUE(page.find("next")->is_null()) << "ZamEQ2's parameters fit one page";
  EXPECT_EQ(*page.find("instance")->if_string(), instance);
  // The page after it under the same revision: none, ZamEQ2 has fewer than 16 parameters.
  EXPECT_EQ(type_of(guest.request(R"({"type":"source_catalogue","revision":")" + revision + R"(","cursor":16})")), "denied");

  ASSERT_EQ(type_of(guest.request(R"({"type":"acquire"})")), "ok");
  const double wanted = gain_before < 0.5 ? 0.75 : 0.25;
  const auto set = guest.request(R"({"type":"set_source_parameter","revision":")" + revision + R"(","sequence":1,"runtime":")" +
                           runtime + R"(","parameter":")" + gain_id + R"(","value":)" + std::to_string(wanted) + "}");
  EXPECT_EQ(type_of(set), "ok") << json::value_to_json(set) << ::testing::PrintToString(controller.events());
  const auto acknowledged = controller.wait_for_event_starting("set " + gain_id + " ", 10s);
  ASSERT_TRUE(acknowledged);
  EXPECT_NE(controller.events()[*acknowledged].find("ACKNOWLEDGEMENT_STATUS_"), std::string::npos);
  EXPECT_EQ(controller.events()[*acknowledged].find("REJECTED"), std::string::npos) << controller.events()[*acknowledged];

  // ZamEQ2's master gain inside Brindlex, as the host reads it.
  std::string host_gain;
  for (const auto& [name, id] : parameter_ids_by_name(host->ask("params 0").data)) {
    if (name == "Master Gain") host_gain = id;
  }
  ASSERT_FALSE(host_gain.empty()) << "Brindlex shows the nested parameters";
  double seen = -1;
  for (const auto deadline = std::chrono::steady_clock::now() + 10s;
       std::abs(seen - wanted) > 1e-6 && std::chrono::steady_clock::now() < deadline;) {
    const auto got = host->ask("get 0 " + host_gain);
    ASSERT_TRUE(got.ok) << got.text;
    seen = std::stod(words_of(got.text).at(0));
    if (std::abs(seen - wanted) > 1e-6) std::this_thread::sleep_for(20ms);
  }
  EXPECT_NEAR(seen, wanted, 1e-6) << "the guest's change reached ZamEQ2";

  // The guest's values: once the daemon has announced the change, the controller's read returns it.
  std::optional<double> reported;
  for (const auto deadline = std::chrono::steady_clock::now() + 10s;
       !(reported && std::abs(*reported - wanted) < 1e-6) && std::chrono::steady_clock::now() < deadline;) {
    const auto values = guest.request(R"({"type":"source_values","revision":")" + revision + R"(","cursor":0})");
    ASSERT_EQ(type_of(values), "source_values") << json::value_to_json(values);
    const auto* list = values.find("values") ? values.find("values")->if_array() : nullptr;
    ASSERT_NE(list, nullptr) << json::value_to_json(values);
    for (const auto& value : *list) {
      if (*value.find("parameter")->if_string() == gain_id) reported = value.find("value")->as_double();
    }
  }
  ASSERT_TRUE(reported);
  EXPECT_NEAR(*reported, wanted, 1e-6);

  controller.ask("stop");
  EXPECT_TRUE(controller.wait_for_event_starting("exit ", 20s));
  EXPECT_TRUE(host->ask("quit").ok);
}


// What a guest of the shared stream got on one lane: the audio windows in the order they came
// (editor frames aside).
struct LaneAudio {
  std::vector<remote_relay::AudioWindowRecord> windows;
  std::size_t largest = 0;  // bytes of the largest message
  std::size_t unreadable = 0;
};
LaneAudio lane_audio(const std::filesystem::path& folder, std::int64_t conn) {
  char prefix[8];
  std::snprintf(prefix, sizeof prefix, "%03lld-", static_cast<long long>(conn));
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    if (entry.path().filename().string().starts_with(prefix)) files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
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
std::size_t lane_files(const std::filesystem::path& folder, std::int64_t conn) {
  char prefix[8];
  std::snprintf(prefix, sizeof prefix, "%03lld-", static_cast<long long>(conn));
  std::size_t count = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    if (entry.path().filename().string().starts_with(prefix)) ++count;
  }
  return count;
}

// The Opus windows of one lane, decoded with libopus (the decoder reset where the record says the
// encoder was): the root mean square of the decoded sound past each reset's first 40 ms, and how
// often the encoder was reset where the stream has no gap.
struct DecodedLane {
  double rms = 0;
  std::size_t resets_without_gap = 0;
  std::size_t gaps = 0;
};
DecodedLane decode_lane(const std::vector<remote_relay::AudioWindowRecord>& windows) {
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

// The media half of the whole chain, in fan-out mode over a media lane: Brindlex in the headless
// host nests ZamEQ2 and broadcasts its output; the controller starts knobcaster with native media;
// the npm "ws" relay over TLS grants fan-out, audio windows, Opus and a lane, and keeps every lane
// message as its guests get them. A service guest subscribes to Opus windows. The records are
// decoded with libopus: the sound is the host's output within the codec's tolerance, sequences
// rise, the encoder resets only where the stream has a gap, every age is at most 200 ms and no
// message passes 262,240 bytes. Then the lane is cut and lanes are refused for two seconds: the
// publication goes on, the uplink keeps asking, and once the relay grants a lane again and renews
// its demand the audio comes back on the new lane as a new stream.
TEST_F(Publication, AGuestInFanOutModeHearsBrindlexOverTheMediaLaneAndALaneCutComesBack) {
  auto daemon = start_daemon();
  auto host = start_host("clap.bin");
  const auto process_id = static_cast<std::uint32_t>(host->process().pid());
  const auto mirror = mirror_record({runtime_dir(), process_id});
  ASSERT_TRUE(mirror) << "no mirror record of the nested editor";
  const std::string instance = native_media::uuid_member(*mirror, {"identity", "instance"})->to_string();
  const std::string source = native_media::uuid_member(*mirror, {"identity", "source"})->to_string();
  std::string host_gain;
  for (const auto& [name, id] : parameter_ids_by_name(host->ask("params 0").data)) {
    if (name == "Master Gain") host_gain = id;
  }
  ASSERT_FALSE(host_gain.empty()) << "Brindlex shows the nested parameters";
  const double gain = std::stod(words_of(host->ask("get 0 " + host_gain).text).at(0));

  const auto saved = home_.path() / "guest-media";
  std::filesystem::create_directories(saved);
  TlsRelay relay(home_.path(), {"--grant", "x-brindlex-media-fanout=1", "--grant", "x-brindlex-media-lane=1", "--grant",
                                "x-brindlex-audio-window=1", "--grant", "x-brindlex-audio-opus=1", "--lane", "1",
                                "--hex-limit", "0", "--save-media", saved.string()});
  auto environment = this->environment();
  environment["BRINDLEX_RELAY_TEST_ROOT_FILE"] = relay.root_file().string();
  const std::string relay_session = "5c1d2e3f-4a5b-4c6d-8e7f-8091a2b3c4d7";
  LineProgram controller(BRINDLEX_NODE_EXECUTABLE,
                         {BRINDLEX_DAEMON_CONTROLLER, std::to_string(port_), BRINDLEX_KNOBCASTER,
                          relay.url("/sessions/" + relay_session + "/publisher"), instance, "-"},
                         environment, "event ");
  std::string gain_id;  // ZamEQ2's master gain as the daemon announced it
  for (const auto deadline = std::chrono::steady_clock::now() + 20s;
       gain_id.empty() && std::chrono::steady_clock::now() < deadline;) {
    const auto listed = controller.ask("parameters", 30s);
    ASSERT_TRUE(listed.ok) << listed.text;
    for (const auto& line : listed.data) {
      const auto words = words_of(line);
      if (words.size() >= 4 && words[2] != "undefined" && line.ends_with(" Master Gain")) gain_id = words[1];
    }
    if (gain_id.empty()) std::this_thread::sleep_for(50ms);
  }
  ASSERT_FALSE(gain_id.empty()) << "the daemon announced ZamEQ2's master gain";
  ASSERT_TRUE(controller.ask("media " + std::to_string(process_id) + " " + runtime_dir().string()).ok);
  const auto started = controller.ask("start " + gain_id, 30s);
  ASSERT_TRUE(started.ok) << started.text << controller.process().stderr_text();
  const auto ready = controller.wait_for_event_starting("line {\"catalogue\":true", 20s);
  ASSERT_TRUE(ready) << ::testing::PrintToString(controller.events()) << controller.process().stderr_text();
  EXPECT_NE(controller.events()[*ready].find("\"native_media\":true"), std::string::npos);

  // The relay's events as they come: lanes opened (granted or refused), and the largest message of
  // the publisher's own connection.
  std::vector<std::int64_t> granted_lanes;
  std::size_t refused_lanes = 0;
  std::size_t largest_on_relay = 0;
  bool described = false;
  const auto watch = [&](const std::function<bool()>& until, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!until() && std::chrono::steady_clock::now() < deadline) {
      const auto event = relay.next_event(50ms);
      if (event.is_null() || event.find("event") == nullptr) continue;
      const std::string kind = *event.find("event")->if_string();
      if (kind == "upgrade" && *event.find("lane")->if_bool()) {
        if (*event.find("granted")->if_bool()) {
          granted_lanes.push_back(static_cast<std::int64_t>(*event.find("conn")->if_unsigned()));
        } else {
          ++refused_lanes;
        }
      } else if (kind == "binary" && *event.find("conn")->if_unsigned() == 0) {
        largest_on_relay = std::max<std::size_t>(largest_on_relay, *event.find("bytes")->if_unsigned());
      } else if (kind == "text" && *event.find("conn")->if_unsigned() == 0) {
        const std::string& text = *event.find("text")->if_string();
        largest_on_relay = std::max(largest_on_relay, text.size());
        described = described || text.find("\"audio_window_description\"") != std::string::npos;
      }
    }
    return until();
  };
  ASSERT_TRUE(watch([&] { return !granted_lanes.empty(); }, 20s)) << "knobcaster opened a media lane";

  const std::string runtime = words_of(controller.ask("runtime").text).at(0);
  const std::string peer = "6ba7b841-9dad-41d1-80b4-00c04fd430c8";
  const std::string grant = R"({"session":")" + relay_session + R"(","member":"6ba7b842-9dad-41d1-80b4-00c04fd430c8",)"
                            R"("source":")" + source + R"(","instance":")" + instance + R"(","runtime":")" + runtime +
                            R"(","permissions":67,"lifetime_ms":2000})";
  relay.send(R"({"type":"service_join","peer":")" + peer +
             R"(","serial":"6ba7b843-9dad-41d1-80b4-00c04fd430c8","grant":)" + grant + R"(,"control":true})");
  relay.send(R"({"type":"request","peer":")" + peer + R"(","serial":"6ba7b844-9dad-41d1-80b4-00c04fd430c8",)"
             R"("request":{"type":"subscribe_opus_window","stream":"6ba7b845-9dad-41d1-80b4-00c04fd430c8"},"grant":)" +
             grant + "}");
  // The guest's membership renewed, and the host's automation of the master gain (a step too small
  // to hear) that the daemon observes and the controller passes on as the source's sign of life.
  std::mutex host_use;
  std::atomic<bool> alive{true};
  std::thread keeper([&] {
    for (int step = 0; alive.load(); ++step) {
      relay.send(R"({"type":"service_renew","peer":")" + peer + R"(","grant":)" + grant + "}");
      {
        const std::lock_guard lock(host_use);
        (void)host->ask("set 0 " + host_gain + " " + std::to_string(gain + (step % 2 == 0 ? 0.001 : 0.0)));
      }
      std::this_thread::sleep_for(300ms);
    }
  });
  const auto stop_keeper = [&] {
    alive = false;
    if (keeper.joinable()) keeper.join();
  };

  const std::int64_t first_lane = granted_lanes.front();
  const bool heard = watch([&] { return lane_files(saved, first_lane) >= 40; }, 30s);
  double output_rms = 0;
  {
    const std::lock_guard lock(host_use);
    if (const auto level = host_level(*host)) output_rms = level->output_rms;
  }
  if (!heard) stop_keeper();
  ASSERT_TRUE(heard) << "the shared Opus stream reached the lane: " << lane_files(saved, first_lane)
                     << ::testing::PrintToString(controller.events());
  EXPECT_TRUE(described) << "the subscription was answered";
  ASSERT_GT(output_rms, 0.05) << "the input's sine comes through ZamEQ2";

  // The cut: the lane closed and lanes refused for two seconds; the uplink keeps asking meanwhile.
  relay.command(R"({"lanes":false})");
  relay.command("{\"conn\":" + std::to_string(first_lane) + ",\"close\":true}");
  const auto cut_at = std::chrono::steady_clock::now();
  EXPECT_TRUE(watch([&] { return refused_lanes > 0; }, 5s)) << "a new lane was asked for during the cut";
  watch([] { return false; }, std::chrono::duration_cast<std::chrono::milliseconds>(2s - (std::chrono::steady_clock::now() - cut_at)));
  relay.command(R"({"lanes":true})");
  const bool back = watch([&] { return granted_lanes.size() >= 2; }, 10s);
  // The shared stream starts over with the new lane: the relay says again what its guests take.
  relay.send(R"({"type":"media_demand","audio_opus":true,"audio_pcm":false,"audio_legacy":false})");
  const bool heard_again = back && watch([&] { return lane_files(saved, granted_lanes[1]) >= 20; }, 20s);
  stop_keeper();
  ASSERT_TRUE(back) << "a lane came back after the cut";
  ASSERT_TRUE(heard_again) << "audio came back on the new lane";

  for (const auto& event : controller.events()) {
    EXPECT_FALSE(event.starts_with("exit ")) << "the publication went on: " << event;
    EXPECT_FALSE(event.starts_with("line {\"reason\"")) << event;
  }
  ASSERT_TRUE(controller.ask("stop").ok);
  const auto exit = controller.wait_for_event_starting("exit ", 20s);
  ASSERT_TRUE(exit);
  EXPECT_EQ(controller.events()[*exit], "exit 0 \"\"");

  const auto identity_instance = *base::Uuid::parse(instance, base::UuidForms::hyphenated);
  const auto identity_runtime = *base::Uuid::parse(runtime, base::UuidForms::hyphenated);
  std::optional<std::uint32_t> previous_epoch;
  std::uint64_t previous_sequence = 0;
  for (const std::int64_t conn : {granted_lanes[0], granted_lanes[1]}) {
    const auto lane = lane_audio(saved, conn);
    SCOPED_TRACE("lane " + std::to_string(conn));
    EXPECT_EQ(lane.unreadable, 0U) << "every lane message is a shared Opus window or frame";
    EXPECT_LE(lane.largest, 262240U);
    ASSERT_GE(lane.windows.size(), 20U);
    const auto epoch = lane.windows.front().epoch;
    if (previous_epoch) {
      EXPECT_GT(epoch, *previous_epoch) << "a new lane, a new stream";
    }
    previous_epoch = epoch;
    EXPECT_TRUE(lane.windows.front().reset) << "each stream starts from a fresh encoder";
    for (const auto& window : lane.windows) {
      EXPECT_EQ(window.epoch, epoch);
      EXPECT_EQ(window.audio.instance, identity_instance);
      EXPECT_EQ(window.audio.runtime, identity_runtime);
      EXPECT_GT(window.audio.sequence, previous_sequence) << "sequences rise";
      previous_sequence = window.audio.sequence;
      EXPECT_LE(window.audio.age, 200000U) << "microseconds, queueing included";
      ASSERT_TRUE(window.packets);
      EXPECT_GE(window.packets->size(), 1U);
    }
    const auto decoded = decode_lane(lane.windows);
    EXPECT_EQ(decoded.resets_without_gap, 0U) << "the encoder resets only at gaps";
    EXPECT_LE(decoded.gaps, lane.windows.size() / 5) << "a stream with few gaps";
    EXPECT_NEAR(decoded.rms, output_rms, 0.05 * output_rms) << "the host's output, within the codec's tolerance";
  }
  EXPECT_LE(largest_on_relay, 262240U);
  EXPECT_TRUE(host->ask("quit").ok);
}

// Brindlex shares its nested ZamGate: in the "Shared" mode the plugin runs in brindlex-native-host,
// whose private display holds its editor and whose mirror of it takes input. Once Brindlex's own
// editor is open in the DAW (only a shown editor is captured), native media finds the mirror, its
// frames decode to what an independent observer of the same mirror sees, Brindlex's broadcast
// comes in on the audio lane, and a guest's drag of the Attack knob is accepted and turns the knob.
TEST_F(Publication, NativeMediaSeesHearsAndDrivesBrindlexsSharedZamEditor) {
  auto shared = start_shared_editor();
  ASSERT_TRUE(shared);
  auto& [daemon, host, process_id, mirror, identity] = *shared;
  const std::string brindlex = brindlex_instance(*host);
  EXPECT_EQ(native_media::member_at(mirror, {"read_only"}), json::Value(false));
  EXPECT_EQ(native_media::member_at(mirror, {"isolated_ui"}), json::Value(true));
  EXPECT_EQ(native_media::uuid_member(mirror, {"identity", "container_instance"})->to_string(), brindlex);
  EXPECT_EQ(native_media::member_at(mirror, {"identity", "process_id"}), json::Value(std::uint64_t{process_id}))
      << "the mirror names the DAW's process, whose plugin shares it";

  auto media = native_media::NativeMedia::start({runtime_dir().string(), process_id}, identity);
  ASSERT_TRUE(media) << media.error().text();
  (*media)->set_image_enabled(true);
  (*media)->set_audio_enabled(true);
  const auto phase = [&](std::string_view lane) { return native_media::member_at((*media)->status(), {lane, "phase"}); };
  std::optional<remote_relay::FrameDelta> delta;
  for (const auto deadline = std::chrono::steady_clock::now() + 60s;
       !(delta && phase("video") == json::Value("receiving") && phase("audio") == json::Value("receiving")) &&
       std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::sleep_for(20ms);
    delta = (*media)->editor_frame(0, 1600);
  }
  ASSERT_TRUE(delta) << json::value_to_json((*media)->status()) << host->process().stderr_text();
  EXPECT_EQ(phase("video"), json::Value("receiving")) << json::value_to_json((*media)->status());
  EXPECT_EQ(phase("audio"), json::Value("receiving")) << json::value_to_json((*media)->status());
  EXPECT_EQ(delta->width, kSharedEditorWidth);
  EXPECT_EQ(delta->height, kSharedEditorHeight);
  EXPECT_EQ(delta->base, 0U) << "from nothing acknowledged, the whole picture";

  // The same editor as an observer of the mirror's own media link sees it, raw.
  const auto observed_file = home_.path() / "observed.rgba";
  test_support::SpawnedProgram observer({BRINDLEX_NODE_EXECUTABLE, BRINDLEX_MIRROR_FRAME_OBSERVER,
                                         *mirror.find("url")->if_string(), observed_file.string()},
                                        test_support::SpawnedProgram::Input::pipe);
  ASSERT_TRUE(observer.started());
  double share = 0;
  for (const auto deadline = std::chrono::steady_clock::now() + 20s; share < 0.99 && std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(observer.write_line("take"));
    const auto line = observer.read_line(5s);
    ASSERT_TRUE(line);
    ASSERT_FALSE(line->starts_with("error")) << *line;
    if (*line == "none") continue;
    EXPECT_EQ(*line, "frame " + std::to_string(kSharedEditorWidth) + " " + std::to_string(kSharedEditorHeight));
    delta = (*media)->editor_frame(0, 1600);
    ASSERT_TRUE(delta);
    const auto picture = picture_of(*delta);
    ASSERT_TRUE(picture) << "a tile that does not decode";
    share = same_colour_share(*picture, file_bytes(observed_file));
  }
  // The gate's meter may move between the two captures; the rest of the picture may not.
  EXPECT_GE(share, 0.99) << "the decoded frame is not the editor's picture";

  // Brindlex's broadcast, stamped with the shared instance: the host's output, as 16-bit PCM. A block
  // the separate process answers late plays as silence, and a loaded machine makes some late, so the
  // window is held to the sine's peak, which silent stretches leave as it is, not to its level.
  const double output_rms = steady_output_rms(*host);
  ASSERT_GT(output_rms, 0.05) << "the input's sine comes through the gate";
  const auto window = (*media)->audio_window(std::max<std::uint64_t>((*media)->audio_sequence(), 2) - 2);
  ASSERT_TRUE(window) << json::value_to_json((*media)->status());
  EXPECT_EQ(window->instance, identity.instance);
  EXPECT_EQ(window->runtime, identity.runtime);
  double peak = 0;
  for (const std::int16_t sample : window->samples) peak = std::max(peak, std::abs(sample / 32767.0));
  EXPECT_NEAR(peak, output_rms * std::numbers::sqrt2, 0.03 * output_rms * std::numbers::sqrt2) << "a sine's peak";

  // A guest's drag of the Attack knob up by 40 of the editor's 107 pixels, on the image it sees.
  std::string attack;
  for (const auto& [name, id] : parameter_ids_by_name(host->ask("params 0").data)) {
    if (name == "Attack") attack = id;
  }
  ASSERT_FALSE(attack.empty()) << "Brindlex shows the shared plugin's parameters";
  const auto attack_value = [&] {
    const auto got = host->ask("get 0 " + attack);
    return got.ok ? std::stod(words_of(got.text).at(0)) : -1.0;
  };
  const double before = attack_value();
  const double x = 50.0 / (kSharedEditorWidth - 1);
  const double y = 66.0 / (kSharedEditorHeight - 1);
  const double rise = 40.0 / (kSharedEditorHeight - 1);
  std::vector<remote_relay::native_event::Pointer> drag{{remote_relay::PointerPhase::down, x, y, 0}};
  for (int step = 1; step <= 4; ++step) drag.push_back({remote_relay::PointerPhase::move, x, y - rise * step / 4, 0});
  drag.push_back({remote_relay::PointerPhase::up, x, y - rise, 0});
  for (const auto& pointer : drag) {
    const auto sent = (*media)->send_input(pointer, (*media)->generation());
    ASSERT_TRUE(sent) << sent.error().text() << " " << json::value_to_json((*media)->status());
    EXPECT_EQ(native_media::member_at((*media)->status(), {"input"}), json::Value("accepted"));
    std::this_thread::sleep_for(40ms);  // as a hand drags: each step reaches the editor on its own
  }
  double after = before;
  for (const auto deadline = std::chrono::steady_clock::now() + 20s;
       std::abs(after - before) < 1e-9 && std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::sleep_for(50ms);
    after = attack_value();
  }
  EXPECT_GT(after, before) << "the drag turned the knob up: the parameter rose";
  (*media)->stop_workers();
  EXPECT_TRUE(host->ask("gui 0 close").ok);
  EXPECT_TRUE(host->ask("quit").ok);
}

// The bytes of a hex text.
std::vector<std::uint8_t> bytes_of_hex(const std::string& hex) {
  std::vector<std::uint8_t> bytes;
  for (std::size_t at = 0; at + 1 < hex.size(); at += 2) bytes.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(at, 2), nullptr, 16)));
  return bytes;
}

// A guest of knobcaster watches, drives and hears Brindlex's shared ZamGate: its subscription
// brings the editor's frames, it acknowledges one, and its drag on that frame goes through
// knobcaster's owned editor connection into the editor, whose knob turns; its audio subscription
// starts from the source's real audio position.
TEST_F(Publication, AGuestWatchesDrivesAndHearsBrindlexsSharedEditorThroughKnobcaster) {
  auto shared = start_shared_editor();
  ASSERT_TRUE(shared);
  auto& [daemon, host, process_id, mirror, identity] = *shared;
  const auto uuid = [&](std::string_view name) { return native_media::uuid_member(mirror, {"identity", name})->to_string(); };

  TlsRelay relay(home_.path());
  auto environment = this->environment();
  environment["BRINDLEX_RELAY_TEST_ROOT_FILE"] = relay.root_file().string();
  LineProgram knobcaster(BRINDLEX_KNOBCASTER, {}, environment, "{");
  std::string media = R"({"runtime_directory":)";
  json::append_string(media, runtime_dir().string());
  media += R"(,"process_id":)" + std::to_string(process_id) + "}";
  const std::string relay_session = "5c1d2e3f-4a5b-4c6d-8e7f-8091a2b3c4d7";
  knobcaster.process().write_stdin(
      R"({"type":"start","endpoint":")" + relay.url("/sessions/" + relay_session + "/publisher") +
      R"(","secret":"relay-secret","state":{"label":"ZamGate","source":")" + uuid("source") + R"(","instance":")" +
      uuid("instance") + R"(","runtime":")" + uuid("runtime") +
      R"(","parameter":"6ba7b812-9dad-41d1-80b4-00c04fd430c8","value":0.5,"writable":true},"media":)" + media + "}\n");
  ASSERT_TRUE(knobcaster.wait_for_event_starting("\"catalogue\":", 20s)) << knobcaster.process().stderr_text();
  ASSERT_FALSE(relay.next("text").is_null()) << "the token";

  // The member may read and write, view and drive the editor and listen (permissions 0, 1, 4, 5, 6).
  const std::string peer = "6ba7b841-9dad-41d1-80b4-00c04fd430c8";
  const std::string grant = R"({"session":")" + relay_session + R"(","member":"6ba7b842-9dad-41d1-80b4-00c04fd430c8",)"
                            R"("source":")" + uuid("source") + R"(","instance":")" + uuid("instance") + R"(","runtime":")" +
                            uuid("runtime") + R"(","permissions":115,"lifetime_ms":2000})";
  // Replies in order; the binary replies between them (frames and audio, after the peer's id and a
  // nil serial) are kept.
  std::vector<remote_relay::FrameDelta> frames;
  std::vector<remote_relay::PcmAudioRecord> audio;
  const auto take_binary = [&](const json::Value& event) {
    const auto bytes = bytes_of_hex(*event.find("hex")->if_string());
    if (bytes.size() < 36) return;
    const std::span<const std::uint8_t> record(bytes.data() + 32, bytes.size() - 32);
    if (std::memcmp(record.data(), "QXD4", 4) == 0) {
      if (auto delta = remote_relay::decode_frame_delta(record)) frames.push_back(std::move(*delta));
    } else if (std::memcmp(record.data(), "QXA4", 4) == 0) {
      if (auto chunk = remote_relay::pcm_audio_record_decode(record)) audio.push_back(std::move(*chunk));
    }
  };
  RelayGuest guest{relay, peer, grant, "6ba7b843-9dad-41d1-80b4-", [&](const json::Value& event) {
                      if (const auto* kind = event.find("event"); kind && kind->if_string() && *kind->if_string() == "binary") {
                        take_binary(event);
                      }
                    }};
  const auto await_binary = [&](const std::function<bool()>& done) {
    for (const auto deadline = std::chrono::steady_clock::now() + 30s; !done() && std::chrono::steady_clock::now() < deadline;) {
      if (const auto event = relay.next("binary", 1s); !event.is_null()) take_binary(event);
    }
    return done();
  };
  guest.join("6ba7b844-9dad-41d1-80b4-00c04fd430c8");
  ASSERT_EQ(type_of(guest.reply()), "ok");
  std::atomic<bool> alive{true};
  std::thread keeper([&] {
    while (alive.load()) {
      knobcaster.process().write_stdin("{\"type\":\"source_alive\"}\n");
      guest.renew();
      std::this_thread::sleep_for(400ms);
    }
  });
  struct Stop {
    std::atomic<bool>& alive;
    std::thread& keeper;
    ~Stop() {
      alive = false;
      if (keeper.joinable()) keeper.join();
    }
  } stop{alive, keeper};

  std::string attack;
  for (const auto& [name, id] : parameter_ids_by_name(host->ask("params 0").data)) {
    if (name == "Attack") attack = id;
  }
  ASSERT_FALSE(attack.empty()) << "Brindlex shows the shared plugin's parameters";
  const auto attack_value = [&] {
    const auto got = host->ask("get 0 " + attack);
    return got.ok ? std::stod(words_of(got.text).at(0)) : -1.0;
  };
  const double before = attack_value();

  ASSERT_EQ(type_of(guest.request(R"({"type":"subscribe","max_width":1600})")), "ok");
  ASSERT_TRUE(await_binary([&] { return !frames.empty(); })) << ::testing::PrintToString(knobcaster.events());
  EXPECT_EQ(frames.back().width, kSharedEditorWidth);
  EXPECT_EQ(frames.back().height, kSharedEditorHeight);
  // The frame in flight is acknowledged; input names the last acknowledged one.
  std::optional<remote_relay::FrameDelta> seen;
  const auto acknowledge_newest = [&] {
    if (seen && seen->sequence == frames.back().sequence) return;
    const auto acked = guest.request(R"({"type":"frame_ack","sequence":)" + std::to_string(frames.back().sequence) +
                               R"(,"geometry":)" + std::to_string(frames.back().geometry) + R"(,"max_width":1600})");
    ASSERT_EQ(type_of(acked), "ok") << json::value_to_json(acked);
    seen = frames.back();
  };
  acknowledge_newest();
  ASSERT_TRUE(seen);
  ASSERT_EQ(type_of(guest.request(R"({"type":"acquire"})")), "ok");

  // The drag of the Attack knob up by 40 of the editor's 107 pixels.
  const double x = 50.0 / (kSharedEditorWidth - 1);
  const double y = 66.0 / (kSharedEditorHeight - 1);
  const double rise = 40.0 / (kSharedEditorHeight - 1);
  std::vector<std::pair<std::string, double>> drag{{"down", y}};
  for (int step = 1; step <= 4; ++step) drag.emplace_back("move", y - rise * step / 4);
  drag.emplace_back("up", y - rise);
  std::uint64_t input_sequence = 0;
  for (const auto& [phase, at] : drag) {
    acknowledge_newest();
    ASSERT_FALSE(HasFatalFailure());
    const auto answer = guest.request(R"({"type":"native_input","sequence":)" + std::to_string(++input_sequence) +
                                R"(,"geometry":)" + std::to_string(seen->geometry) + R"(,"frame":)" +
                                std::to_string(seen->sequence) + R"(,"event":{"kind":"pointer","phase":")" + phase +
                                R"(","x":)" + std::to_string(x) + R"(,"y":)" + std::to_string(at) + R"(,"button":0}})");
    ASSERT_EQ(type_of(answer), "ok") << phase << " " << json::value_to_json(answer);
    std::this_thread::sleep_for(40ms);
  }
  double after = before;
  for (const auto deadline = std::chrono::steady_clock::now() + 20s;
       std::abs(after - before) < 1e-9 && std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::sleep_for(50ms);
    after = attack_value();
  }
  EXPECT_GT(after, before) << "the guest's drag turned the knob up";
  EXPECT_TRUE(knobcaster.wait_for_event([](const std::string& line) { return line.find(R"("input":"accepted")") != std::string::npos; },
                                        5s))
      << "knobcaster's health shows the owned editor's acceptance";

  // Audio: the first subscription starts the audio lane; once audio came, a new subscription starts
  // from the newest audio the source has, which is at least what was heard.
  const auto first = guest.request(R"({"type":"subscribe_audio"})");
  ASSERT_EQ(type_of(first), "audio_description") << json::value_to_json(first);
  ASSERT_TRUE(await_binary([&] { return !audio.empty(); })) << ::testing::PrintToString(knobcaster.events());
  EXPECT_EQ(audio.back().instance.to_string(), uuid("instance"));
  const auto again = guest.request(R"({"type":"subscribe_audio"})");
  ASSERT_EQ(type_of(again), "audio_description") << json::value_to_json(again);
  const auto* after_audio = again.find("after") ? again.find("after")->if_unsigned() : nullptr;
  ASSERT_NE(after_audio, nullptr) << json::value_to_json(again);
  EXPECT_GE(*after_audio, audio.back().sequence) << "the source's newest audio, at least what was heard";
  EXPECT_GT(*after_audio, 0U);

  knobcaster.process().write_stdin("{\"type\":\"stop\"}\n");
  EXPECT_EQ(knobcaster.process().wait_for_exit(20s), 0) << knobcaster.process().stderr_text();
  EXPECT_TRUE(host->ask("gui 0 close").ok);
  EXPECT_TRUE(host->ask("quit").ok);
}

// The editor frames a fan-out guest got on one lane, in the order they came, and the largest
// message among them.
std::vector<remote_relay::FrameDelta> lane_frames(const std::filesystem::path& folder, std::int64_t conn,
                                                  std::size_t& largest) {
  char prefix[8];
  std::snprintf(prefix, sizeof prefix, "%03lld-", static_cast<long long>(conn));
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    if (entry.path().filename().string().starts_with(prefix)) files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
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
std::optional<std::vector<std::uint8_t>> composed_canvas(const std::vector<remote_relay::FrameDelta>& frames) {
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

// The whole chain with the editor, in fan-out mode over a media lane: Brindlex shares its nested
// ZamGate (in brindlex-native-host, its editor mirrored with input) and its editor is open in the
// host's window; the controller, reading the daemon, starts knobcaster on the shared instance's
// catalogue with native media; the npm "ws" relay over TLS grants
// fan-out and a lane and keeps every lane message as its guests get them. The guest's canvas,
// composed from the saved deltas (decoded with libpng), equals the editor as an independent
// observer of its mirror captures it; frames come at most every 50 ms and no message passes
// 262,240 bytes; the guest acknowledges a frame of the shared stream and drags the Attack knob
// with native_input, and the daemon (read by the controller) announces the new value; the shared
// Opus stream decodes (libopus) to the host's output.
TEST_F(Publication, AGuestInFanOutModeWatchesAndDrivesTheSharedEditorOverTheMediaLane) {
  auto shared = start_shared_editor();
  ASSERT_TRUE(shared);
  auto& [daemon, host, process_id, mirror, identity] = *shared;
  const auto uuid = [&](std::string_view name) { return native_media::uuid_member(mirror, {"identity", name})->to_string(); };

  const auto saved = home_.path() / "guest-media";
  std::filesystem::create_directories(saved);
  TlsRelay relay(home_.path(), {"--grant", "x-brindlex-media-fanout=1", "--grant", "x-brindlex-media-lane=1", "--grant",
                                "x-brindlex-audio-window=1", "--grant", "x-brindlex-audio-opus=1", "--lane", "1",
                                "--hex-limit", "0", "--save-media", saved.string()});
  auto environment = this->environment();
  environment["BRINDLEX_RELAY_TEST_ROOT_FILE"] = relay.root_file().string();
  // The controller: the daemon's view of the shared instance, and knobcaster as its child.
  const std::string relay_session = "5c1d2e3f-4a5b-4c6d-8e7f-8091a2b3c4d8";
  LineProgram controller(BRINDLEX_NODE_EXECUTABLE,
                         {BRINDLEX_DAEMON_CONTROLLER, std::to_string(port_), BRINDLEX_KNOBCASTER,
                          relay.url("/sessions/" + relay_session + "/publisher"), uuid("instance"), "-"},
                         environment, "event ");
  std::mutex controller_use;  // the keeper's "alive" and the test's questions, one at a time
  const auto announced_attack = [&]() -> std::optional<std::pair<std::string, double>> {
    const std::lock_guard lock(controller_use);
    const auto listed = controller.ask("parameters", 30s);
    for (const auto& line : listed.data) {
      const auto words = words_of(line);
      if (words.size() >= 4 && words[2] != "undefined" && line.ends_with(" Attack")) {
        return std::pair{words[1], std::stod(words[2])};
      }
    }
    return std::nullopt;
  };
  std::optional<std::pair<std::string, double>> attack_before;
  for (const auto deadline = std::chrono::steady_clock::now() + 20s;
       !attack_before && std::chrono::steady_clock::now() < deadline;) {
    attack_before = announced_attack();
    if (!attack_before) std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(attack_before) << "the daemon announced the shared ZamGate's Attack";

  ASSERT_TRUE(controller.ask("media " + std::to_string(process_id) + " " + runtime_dir().string()).ok);
  const auto started = controller.ask("start " + attack_before->first, 30s);
  ASSERT_TRUE(started.ok) << started.text << controller.process().stderr_text();
  ASSERT_TRUE(controller.wait_for_event_starting("line {\"catalogue\":true", 20s))
      << ::testing::PrintToString(controller.events()) << controller.process().stderr_text();
  const std::string runtime = words_of(controller.ask("runtime").text).at(0);

  // The member may read and write, view and drive the editor and listen (permissions 0, 1, 4, 5, 6).
  const std::string peer = "6ba7b851-9dad-41d1-80b4-00c04fd430c8";
  const std::string grant = R"({"session":")" + relay_session + R"(","member":"6ba7b852-9dad-41d1-80b4-00c04fd430c8",)"
                            R"("source":")" + uuid("source") + R"(","instance":")" + uuid("instance") + R"(","runtime":")" +
                            runtime + R"(","permissions":115,"lifetime_ms":2000})";
  std::optional<std::int64_t> lane;
  std::size_t largest_on_relay = 0;
  std::vector<std::chrono::steady_clock::time_point> lane_arrivals;
  // Replies in order; the relay's other events between them are looked at on the way.
  const auto look = [&](const json::Value& event) {
    if (event.find("event") == nullptr) return;
    const std::string kind = *event.find("event")->if_string();
    const auto conn = static_cast<std::int64_t>(*event.find("conn")->if_unsigned());
    if (kind == "upgrade" && *event.find("lane")->if_bool() && *event.find("granted")->if_bool() && !lane) lane = conn;
    if (kind == "binary" && lane && conn == *lane) lane_arrivals.push_back(std::chrono::steady_clock::now());
    if (kind == "binary" && conn == 0) largest_on_relay = std::max<std::size_t>(largest_on_relay, *event.find("bytes")->if_unsigned());
    if (kind == "text" && conn == 0) largest_on_relay = std::max(largest_on_relay, event.find("text")->if_string()->size());
  };
  RelayGuest guest{relay, peer, grant, "6ba7b853-9dad-41d1-80b4-", look};
  const auto watch = [&](const std::function<bool()>& done, std::chrono::milliseconds limit) {
    for (const auto deadline = std::chrono::steady_clock::now() + limit; !done() && std::chrono::steady_clock::now() < deadline;) {
      if (const auto event = relay.next("", 100ms); !event.is_null()) look(event);
    }
    return done();
  };
  ASSERT_TRUE(watch([&] { return lane.has_value(); }, 20s)) << "knobcaster opened a media lane";
  guest.join("6ba7b854-9dad-41d1-80b4-00c04fd430c8");
  ASSERT_EQ(type_of(guest.reply()), "ok");
  std::atomic<bool> alive{true};
  std::thread keeper([&] {
    while (alive.load()) {
      {
        const std::lock_guard lock(controller_use);
        (void)controller.ask("alive");
      }
      guest.renew();
      std::this_thread::sleep_for(400ms);
    }
  });
  struct Stop {
    std::atomic<bool>& alive;
    std::thread& keeper;
    ~Stop() {
      alive = false;
      if (keeper.joinable()) keeper.join();
    }
  } stop{alive, keeper};

  std::size_t largest_on_lane = 0;
  ASSERT_EQ(type_of(guest.request(R"({"type":"subscribe","max_width":1600})")), "ok");
  ASSERT_EQ(type_of(guest.request(R"({"type":"subscribe_opus_window","stream":"6ba7b855-9dad-41d1-80b4-00c04fd430c8"})")),
            "audio_window_description");
  std::vector<remote_relay::FrameDelta> frames;
  ASSERT_TRUE(watch([&] { return !(frames = lane_frames(saved, *lane, largest_on_lane)).empty(); }, 30s))
      << "the shared stream's frames reached the lane" << ::testing::PrintToString(controller.events());
  EXPECT_EQ(frames.front().width, kSharedEditorWidth);
  EXPECT_EQ(frames.front().height, kSharedEditorHeight);
  EXPECT_EQ(frames.front().base, 0U) << "the stream starts with a full frame";

  // The guest's canvas against the editor as an independent observer of its mirror sees it.
  const auto observed_file = home_.path() / "observed.rgba";
  test_support::SpawnedProgram observer({BRINDLEX_NODE_EXECUTABLE, BRINDLEX_MIRROR_FRAME_OBSERVER,
                                         *mirror.find("url")->if_string(), observed_file.string()},
                                        test_support::SpawnedProgram::Input::pipe);
  ASSERT_TRUE(observer.started());
  double share = 0;
  for (const auto deadline = std::chrono::steady_clock::now() + 20s; share < 1.0 && std::chrono::steady_clock::now() < deadline;) {
    watch([] { return false; }, 100ms);
    ASSERT_TRUE(observer.write_line("take"));
    const auto line = observer.read_line(5s);
    ASSERT_TRUE(line);
    ASSERT_FALSE(line->starts_with("error")) << *line;
    if (*line == "none") continue;
    watch([] { return false; }, 100ms);  // whatever the editor showed by the capture has reached the lane
    frames = lane_frames(saved, *lane, largest_on_lane);
    const auto canvas = composed_canvas(frames);
    ASSERT_TRUE(canvas) << "a tile that does not decode";
    share = same_colour_share(*canvas, file_bytes(observed_file));
  }
  EXPECT_EQ(share, 1.0) << "the guest's canvas is the editor's picture, pixel for pixel";

  // The guest acknowledges the newest frame of the shared stream and drags the Attack knob up by
  // 40 of the editor's 107 pixels on it.
  const auto acknowledge_newest = [&] {
    frames = lane_frames(saved, *lane, largest_on_lane);
    const auto acked = guest.request(R"({"type":"frame_ack","sequence":)" + std::to_string(frames.back().sequence) +
                               R"(,"geometry":)" + std::to_string(frames.back().geometry) + R"(,"max_width":1600})");
    return type_of(acked) == "ok" ? std::optional(frames.back()) : std::nullopt;
  };
  ASSERT_TRUE(acknowledge_newest());
  ASSERT_EQ(type_of(guest.request(R"({"type":"acquire"})")), "ok");
  const double x = 50.0 / (kSharedEditorWidth - 1);
  const double y = 66.0 / (kSharedEditorHeight - 1);
  const double rise = 40.0 / (kSharedEditorHeight - 1);
  std::vector<std::pair<std::string, double>> drag{{"down", y}};
  for (int step = 1; step <= 4; ++step) drag.emplace_back("move", y - rise * step / 4);
  drag.emplace_back("up", y - rise);
  std::uint64_t input_sequence = 0;
  for (const auto& [phase, at] : drag) {
    const auto seen = acknowledge_newest();
    ASSERT_TRUE(seen);
    const auto answer = guest.request(R"({"type":"native_input","sequence":)" + std::to_string(++input_sequence) +
                                R"(,"geometry":)" + std::to_string(seen->geometry) + R"(,"frame":)" +
                                std::to_string(seen->sequence) + R"(,"event":{"kind":"pointer","phase":")" + phase +
                                R"(","x":)" + std::to_string(x) + R"(,"y":)" + std::to_string(at) + R"(,"button":0}})");
    ASSERT_EQ(type_of(answer), "ok") << phase << " " << json::value_to_json(answer);
    std::this_thread::sleep_for(40ms);
  }
  std::optional<std::pair<std::string, double>> attack_after = attack_before;
  for (const auto deadline = std::chrono::steady_clock::now() + 20s;
       attack_after && std::abs(attack_after->second - attack_before->second) < 1e-9 &&
       std::chrono::steady_clock::now() < deadline;) {
    watch([] { return false; }, 100ms);
    attack_after = announced_attack();
  }
  ASSERT_TRUE(attack_after);
  EXPECT_GT(attack_after->second, attack_before->second) << "the daemon announced the knob the guest turned";

  // The shared editor's audio, decoded: the host's output within the codec's tolerance.
  const double output_rms = steady_output_rms(*host);
  ASSERT_GT(output_rms, 0.05) << "the input's sine comes through the gate";
  watch([&] { return lane_audio(saved, *lane).windows.size() >= 25; }, 10s);
  const auto heard = lane_audio(saved, *lane);
  EXPECT_EQ(heard.unreadable, 0U);
  ASSERT_GE(heard.windows.size(), 25U) << "the shared Opus stream reached the lane";
  for (const auto& window : heard.windows) EXPECT_LE(window.audio.age, 200000U);
  const auto decoded = decode_lane(heard.windows);
  EXPECT_EQ(decoded.resets_without_gap, 0U) << "the encoder resets only at gaps";
  EXPECT_NEAR(decoded.rms, output_rms, 0.05 * output_rms) << "the host's output, within the codec's tolerance";

  // Pacing and size over the whole run: frames at most every 50 ms of the time they came in.
  frames = lane_frames(saved, *lane, largest_on_lane);
  ASSERT_GE(lane_arrivals.size(), 2U);
  const auto span = std::chrono::duration_cast<std::chrono::milliseconds>(lane_arrivals.back() - lane_arrivals.front());
  EXPECT_LE(frames.size(), static_cast<std::size_t>(span.count() / 50) + 2) << "at most a frame every 50 ms";
  EXPECT_GE(frames.size(), 2U) << "the drag was seen in new frames";
  EXPECT_LE(largest_on_lane, 262240U);
  EXPECT_LE(largest_on_relay, 262240U);

  alive = false;
  keeper.join();
  ASSERT_TRUE(controller.ask("stop").ok);
  const auto exit = controller.wait_for_event_starting("exit ", 20s);
  ASSERT_TRUE(exit);
  EXPECT_EQ(controller.events()[*exit], "exit 0 \"\"");
  EXPECT_TRUE(host->ask("gui 0 close").ok);
  EXPECT_TRUE(host->ask("quit").ok);
}

}  // namespace
}  // namespace brindlex::e2e
