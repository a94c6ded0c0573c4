// The lane workers and the owned editor against an independent endpoint (the npm "ws" package).

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "brindlex/json/value.hpp"
#include "brindlex/native_media/native_media.hpp"
#include "brindlex/test_support/eventually.hpp"
#include "brindlex/test_support/spawned_program.hpp"
#include "brindlex/test_support/temporary_folder.hpp"
#include "editor_identity_fixture.hpp"

namespace brindlex::native_media {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::uint32_t kPid = kEditorProcessId;
constexpr const char* kSource = kEditorSource;
constexpr const char* kInstance = kEditorInstance;
constexpr const char* kRuntime = kEditorRuntime;
constexpr const char* kAudioSource = "61000000-0000-4000-8000-000000000001";
// Handed to the endpoint program and also placed in the URL's fragment; the tests expect it back
// in the auth message.
const std::string kToken(64, 'c');

// The container_instance is kInstance whatever instance is passed, so a caller can change the
// instance alone.
std::string identity_json(const char* source, const char* instance) {
  return R"({"container_instance":")" + std::string(kInstance) + R"(","instance":")" + instance +
         R"(","process_id":4242,"runtime":")" + kRuntime + R"(","source":")" + source + R"(","standalone":false})";
}

// Writes two lowercase digits per byte, high half first: 0x1f gives "1f". Binary audio records
// travel to the endpoint program as arguments, which cannot hold zero bytes, hence the text form.
std::string hex(const std::vector<std::uint8_t>& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (const std::uint8_t b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

// Runtime::put uses this one name, so a second record in the same folder needs a name of its own.
const std::string kRecordName = "00000001-0000-4000-8000-000000000000_aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee.json";

// Runs the endpoint program and reads its log, one JSON event per line. The log is consumed in
// order: an event skipped while looking for another is gone, so a test must ask for events in the
// order they happen.
class Endpoint {
 public:
  Endpoint(const std::string& scenario, const std::string& identity, std::vector<std::string> extra = {}) {
    std::vector<std::string> argv{BRINDLEX_NODE_EXECUTABLE, BRINDLEX_FAKE_ENDPOINT, scenario, kToken, identity};
    argv.insert(argv.end(), extra.begin(), extra.end());
    program_.emplace(argv);
    // The first line has to announce the port. If it does not come or has no port, port() stays 0,
    // which the tests check before going on.
    auto line = program_->read_line(30s);
    if (!line) return;
    auto event = json::parse_value(*line);
    if (event && event->find("port") != nullptr) port_ = static_cast<int>(*event->find("port")->if_unsigned());
  }
  [[nodiscard]] int port() const { return port_; }
  // The port is known only once the program runs, so records that carry this URL have to be built
  // after the Endpoint.
  [[nodiscard]] std::string url() const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/#" + kToken;
  }
  // The next event line, skipping the others; none after the net's time-out.
  std::optional<json::Value> next(std::string_view event) {
    // The 20 seconds apply to each line, not to the whole search.
    while (auto line = program_->read_line(20s)) {
      auto value = json::parse_value(*line);
      if (value && value->find("event") != nullptr && *value->find("event") == json::Value(event)) return *value;
    }
    return std::nullopt;
  }
  // Gives the message exactly as text, so expected strings in the tests depend on member order and
  // spacing, not just on equal JSON.
  std::optional<std::string> next_text() {
    auto event = next("text");
    if (!event) return std::nullopt;
    return *event->find("text")->if_string();
  }

 private:
  std::optional<test_support::SpawnedProgram> program_;
  int port_ = 0;
};

struct Runtime {
  test_support::TemporaryFolder folder{"native-media-e2e"};
  void put(std::string_view name, const std::string& content) {
    const fs::path path = folder.path() / std::string(name);
    fs::create_directories(path);
    test_support::write_file_content(path / kRecordName, content);
  }
};

// Both URLs lead to the same endpoint program, so one record serves the image lane, which watches,
// and the owned editor, which sends input.
std::string mirror_record(const Endpoint& endpoint) {
  return R"({"schema_version":1,"identity":)" + identity_json(kSource, kInstance) + R"(,"observer_url":")" +
         endpoint.url() + R"(","control_url":")" + endpoint.url() + R"(","read_only":false,"isolated_ui":true})";
}

bool wait_for(const std::function<bool()>& condition) {
  return test_support::eventually(condition, 20s, 5ms);
}

// Returns a copy taken under the state's mutex, since the lane's worker may be changing the
// original. Two calls may see different moments; take one copy when several members must agree.
LaneStatus lane_status(NativeMedia& media, Lane lane) {
  std::lock_guard lock(media.shared().state.mutex);
  return media.shared().state.lane(lane);
}

class NativeMediaEndpoint : public ::testing::Test {
 protected:
  // Skipping in SetUp also keeps the test body from running, so no test tries to start a missing
  // program.
  void SetUp() override {
    if (!test_support::is_executable(BRINDLEX_NODE_EXECUTABLE)) GTEST_SKIP() << "node is not installed";
  }
  // A failed start is recorded here and gives null; the caller's ASSERT_TRUE then ends the test
  // before the pointer is used.
  std::unique_ptr<NativeMedia> start() {
    auto media = NativeMedia::start({runtime.folder.path().string(), kPid}, sample_editor_identity());
    EXPECT_TRUE(media);
    return media ? std::move(*media) : nullptr;
  }
  Runtime runtime;
};

TEST_F(NativeMediaEndpoint, ImageLaneAuthenticatesCapturesAndAcknowledgesEachImage) {
  Endpoint endpoint("images", identity_json(kSource, kInstance));
  ASSERT_NE(endpoint.port(), 0);
  runtime.put("daw-mirrors", mirror_record(endpoint));
  auto media = start();
  ASSERT_TRUE(media);
  media->set_image_enabled(true);
  auto upgrade = endpoint.next("upgrade");
  ASSERT_TRUE(upgrade);
  EXPECT_EQ(*upgrade->find("path"), json::Value("/media"));
  EXPECT_EQ(*upgrade->find("origin"), json::Value("http://127.0.0.1:" + std::to_string(endpoint.port())));
  EXPECT_EQ(endpoint.next_text(), R"({"token":")" + kToken + R"(","type":"auth"})");
  EXPECT_EQ(endpoint.next_text(), R"({"enabled":true,"type":"capture"})");
  // The gaps are deliberate input: sequences need to grow, not to be consecutive, and the
  // acknowledgement repeats the image's own number rather than a count.
  for (const char* sequence : {"1", "3", "7"}) {
    auto text = endpoint.next_text();
    while (text == R"({"type":"heartbeat"})") text = endpoint.next_text();
    EXPECT_EQ(text, std::string(R"({"sequence":)") + sequence + R"(,"type":"ack"})");
  }
  // The endpoint's log and the lane's counters are updated by different parties, so the count is
  // waited for, not assumed from the last acknowledgement.
  ASSERT_TRUE(wait_for([&] { return lane_status(*media, Lane::image).received == 3; }));
  const LaneStatus status = lane_status(*media, Lane::image);
  EXPECT_EQ(status.encoded, 3u);
  EXPECT_STREQ(status.phase, "receiving");
  // One geometry for the session, one for the first revision, one for the third image's new revision.
  EXPECT_EQ(media->generation(), 3u);
  auto delta = media->editor_frame(0, 1600);
  ASSERT_TRUE(delta);
  EXPECT_EQ(delta->width, 8u);

  // Off: the session closes and the frame goes.
  media->set_image_enabled(false);
  EXPECT_TRUE(endpoint.next("close"));
  EXPECT_EQ(media->generation(), 0u);
  EXPECT_FALSE(media->editor_frame(0, 1600));
}

// Runs one endpoint scenario per ending condition and checks three things in turn: the connection
// closes, the lane tries again, and the count of received images is the one reached before the
// end.
TEST_F(NativeMediaEndpoint, EverySessionEndingCondition) {
  struct Case {
    const char* scenario;
    std::uint64_t received;  // before the session ends
  };
  for (const Case c : {Case{"repeated_sequence", 2}, Case{"too_wide", 1}, Case{"ping", 1}, Case{"long_text", 1},
                       Case{"unknown_type", 1}}) {
    // Declared before the endpoint and the media, so it is destroyed last and the folder outlives
    // both.
    Runtime own;
    Endpoint endpoint(c.scenario, identity_json(kSource, kInstance));
    ASSERT_NE(endpoint.port(), 0) << c.scenario;
    own.put("daw-mirrors", mirror_record(endpoint));
    auto media = NativeMedia::start({own.folder.path().string(), kPid}, sample_editor_identity());
    ASSERT_TRUE(media);
    (*media)->set_image_enabled(true);
    // The endpoint sees the session end without our being switched off, and a second attempt follows.
    ASSERT_TRUE(endpoint.next("close")) << c.scenario;
    ASSERT_TRUE(wait_for([&] { return lane_status(**media, Lane::image).attempts >= 2; })) << c.scenario;
    // Read after the second attempt has begun, so the count must carry over from the ended session
    // instead of starting again at 0.
    EXPECT_EQ(lane_status(**media, Lane::image).received, c.received) << c.scenario;
  }
}

// A mirror that takes input says read_only false on its observer link too: the image lane takes
// that link while it admits no input itself ("input_only" false), and ends the session otherwise.
TEST_F(NativeMediaEndpoint, TheImageLaneTakesAWritableMirrorsObserverLinkOnlyWhenItAdmitsNoInput) {
  for (const auto& [scenario, takes] : {std::pair{"input_observer", true}, std::pair{"input_link", false}}) {
    Runtime own;
    Endpoint endpoint(scenario, identity_json(kSource, kInstance));
    ASSERT_NE(endpoint.port(), 0) << scenario;
    own.put("daw-mirrors", mirror_record(endpoint));
    auto media = NativeMedia::start({own.folder.path().string(), kPid}, sample_editor_identity());
    ASSERT_TRUE(media);
    (*media)->set_image_enabled(true);
    // Sent in both scenarios: the record's read_only false does not stop the lane from connecting,
    // and the decision falls only after authentication.
    EXPECT_EQ(endpoint.next_text(), R"({"token":")" + kToken + R"(","type":"auth"})") << scenario;
    if (takes) {
      EXPECT_EQ(endpoint.next_text(), R"({"enabled":true,"type":"capture"})");
      ASSERT_TRUE(wait_for([&] { return lane_status(**media, Lane::image).received == 1; }));
      EXPECT_TRUE((*media)->editor_frame(0, 1600));
    } else {
      ASSERT_TRUE(endpoint.next("close")) << "ended before capture";
      ASSERT_TRUE(wait_for([&] { return lane_status(**media, Lane::image).attempts >= 2; }));
      // Still 0 once a second attempt has started, so no image was taken over the refused link.
      EXPECT_EQ(lane_status(**media, Lane::image).received, 0u);
    }
  }
}

TEST_F(NativeMediaEndpoint, AFullSizeImagePasses) {
  Endpoint endpoint("large", identity_json(kSource, kInstance));
  ASSERT_NE(endpoint.port(), 0);
  runtime.put("daw-mirrors", mirror_record(endpoint));
  auto media = start();
  ASSERT_TRUE(media);
  media->set_image_enabled(true);
  ASSERT_TRUE(wait_for([&] { return lane_status(*media, Lane::image).received == 1; }));
  // A session ended over the image's size would be followed by another attempt, so 1 shows that
  // the image went through on the first connection.
  EXPECT_EQ(lane_status(*media, Lane::image).attempts, 1u);
  EXPECT_EQ(lane_status(*media, Lane::image).encoded, 1u);
}

TEST_F(NativeMediaEndpoint, AudioLaneAcknowledgesWithTheDescribedGeneration) {
  std::vector<std::string> records;
  // Starts at 10 so that the sender's numbering cannot be confused with the receiver's own, which
  // the end of the test expects to be 2. The fourth field is 0 for the first record and 480 for
  // the second.
  for (const std::uint64_t sequence : {10, 11}) {
    remote_relay::PcmAudioRecord record{sample_editor_identity().instance, sample_editor_identity().runtime, sequence,
                                        (sequence - 10) * 480, 1000, std::vector<std::int16_t>(960, 7)};
    auto bytes = remote_relay::pcm_audio_record_encode(record);
    ASSERT_TRUE(bytes);
    records.push_back(hex(*bytes));
  }
  // The audio endpoint's record names the fixed source and the mirror's container instance.
  const std::string audio_identity = R"({"audio_only":true,"instance":")" + std::string(kInstance) +
                                     R"(","process_id":4242,"runtime":")" + kRuntime + R"(","source":")" +
                                     kAudioSource + R"(","standalone":false})";
  // The encoded records go along as extra arguments, for the program to send.
  Endpoint endpoint("audio", audio_identity, records);
  ASSERT_NE(endpoint.port(), 0);
  // The audio lane needs both records: without a bindings folder, the mirror's container_instance
  // leads to the audio record, whose instance is the same kInstance here.
  runtime.put("daw-mirrors", mirror_record(endpoint));
  runtime.put("daw-audio", R"({"schema_version":1,"read_only":true,"identity":)" + audio_identity + R"(,"url":")" +
                               endpoint.url() + "\"}");
  auto media = start();
  ASSERT_TRUE(media);
  media->set_audio_enabled(true);
  EXPECT_EQ(endpoint.next_text(), R"({"token":")" + kToken + R"(","type":"auth"})");
  EXPECT_EQ(endpoint.next_text(), R"({"enabled":true,"type":"audio"})");
  // The generation does not come from the records built above; only the sequence does. The lane
  // has to combine it from what the endpoint told it.
  EXPECT_EQ(endpoint.next_text(), R"({"generation":3,"sequence":10,"type":"audio_ack"})");
  EXPECT_EQ(endpoint.next_text(), R"({"generation":3,"sequence":11,"type":"audio_ack"})");
  ASSERT_TRUE(wait_for([&] { return media->audio_sequence() == 2; }));
  auto window = media->audio_window(0);
  ASSERT_TRUE(window);
  // Two records of 960 samples each, joined into one window.
  EXPECT_EQ(window->samples.size(), 1920u);
  EXPECT_EQ(window->instance, sample_editor_identity().instance);
  EXPECT_EQ(window->sequence, 2u);
}

// A current frame as the image lane leaves it, bound to the mirror record's identity.
void put_frame(NativeMedia& media, std::uint32_t revision, const char* instance = kInstance) {
  remote_relay::EditorFrameEncoder encoder;
  remote_relay::EditorImage image;
  image.width = 4;
  image.height = 4;
  // 4 x 4 pixels at 4 bytes each make 64.
  image.pixels.assign(64, 0x20);
  image.geometry = 1;
  image.received = MediaClock::now();
  // Encoding comes before the lock, which is then held only for the assignments.
  auto frame = encoder.encode(image, 1600);
  ASSERT_TRUE(frame);
  std::lock_guard lock(media.shared().state.mutex);
  media.shared().state.frame = std::move(*frame);
  // Stamped at the moment of installing, so the frame counts as current however long the encoding
  // took.
  media.shared().state.frame->capture_time = MediaClock::now();
  media.shared().state.frame_identity = *json::parse_value(identity_json(kSource, instance));
  media.shared().state.frame_revision = revision;
}

const remote_relay::NativeEvent kPress = remote_relay::native_event::Pointer{remote_relay::PointerPhase::down, 0.5, 0.25, 0};

// The image lane stays off, so the messages seen here belong to the owned editor's connection. The
// first input opens it, which is why the auth, capture and focus messages come before the press.
TEST_F(NativeMediaEndpoint, OwnedEditorForwardsAPointerPress) {
  Endpoint endpoint("owned", identity_json(kSource, kInstance));
  ASSERT_NE(endpoint.port(), 0);
  runtime.put("daw-mirrors", mirror_record(endpoint));
  auto media = start();
  ASSERT_TRUE(media);
  put_frame(*media, 7);
  auto sent = media->send_input(kPress, 1);
  ASSERT_TRUE(sent) << sent.error().text();
  EXPECT_EQ(endpoint.next_text(), R"({"token":")" + kToken + R"(","type":"auth"})");
  EXPECT_EQ(endpoint.next_text(), R"({"enabled":true,"type":"capture"})");
  EXPECT_EQ(endpoint.next_text(), R"({"enabled":true,"type":"focus"})");
  // The revision 7 is the frame's, while the 1 given to send_input is the geometry and does not
  // appear in the message.
  EXPECT_EQ(endpoint.next_text(),
            R"({"event":{"button":0,"kind":"pointer","phase":"down","x":0.5,"y":0.25},"revision":7,"type":"input"})");
  EXPECT_EQ(*media->status().find("input"), json::Value("accepted"));

  // A cancel closes the connection and sends nothing.
  ASSERT_TRUE(media->send_input(remote_relay::native_event::Cancel{}, 1));
  EXPECT_TRUE(endpoint.next("close"));
  // An invalid event fails; a stale geometry fails without connecting.
  EXPECT_FALSE(media->send_input(remote_relay::native_event::Pointer{remote_relay::PointerPhase::down, 0.5, 0.5, 3}, 1));
  // The frame in place has geometry 1, so an input made for geometry 2 is turned down at the image
  // check, which is the stage the status then names.
  EXPECT_FALSE(media->send_input(kPress, 2));
  EXPECT_EQ(*media->status().find("input"), json::Value("validate_image"));
}

TEST_F(NativeMediaEndpoint, TheConnectionIsNotOpenedWithoutExactlyOneFittingPeer) {
  struct Case {
    const char* name;
    const char* scenario;
    int records;
  };
  for (const Case c : {Case{"hello read_only true", "owned_read_only", 1},
                       Case{"hello without input_only", "owned_no_input_only", 1},
                       Case{"two matching records", "owned", 2}}) {
    Runtime own;
    Endpoint endpoint(c.scenario, identity_json(kSource, kInstance));
    ASSERT_NE(endpoint.port(), 0);
    own.put("daw-mirrors", mirror_record(endpoint));
    // The second record has the same content under another name. The "owned" scenario accepts a
    // press when it has one record, so here the number of matches alone causes the refusal.
    if (c.records == 2) {
      const fs::path second = own.folder.path() / "daw-mirrors" /
                              "00000002-0000-4000-8000-000000000000_aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee.json";
      test_support::write_file_content(second, mirror_record(endpoint));
    }
    auto media = NativeMedia::start({own.folder.path().string(), kPid}, sample_editor_identity());
    ASSERT_TRUE(media);
    put_frame(**media, 7);
    EXPECT_FALSE((*media)->send_input(kPress, 1)) << c.name;
    // The status names the stage that failed: the image was accepted, and the press was not sent
    // because no connection was made.
    EXPECT_EQ(*(*media)->status().find("input"), json::Value("connect_owned_editor")) << c.name;
  }
}

TEST_F(NativeMediaEndpoint, ANewFrameIdentityClosesTheOldConnection) {
  Endpoint endpoint("owned", identity_json(kSource, kInstance));
  ASSERT_NE(endpoint.port(), 0);
  runtime.put("daw-mirrors", mirror_record(endpoint));
  auto media = start();
  ASSERT_TRUE(media);
  put_frame(*media, 7);
  // Opens the connection to the first mirror, which the identity change below has to close.
  ASSERT_TRUE(media->send_input(kPress, 1));
  // Another mirror's frame: the first event fails and closes, the next tries a new connection
  // (which finds no record for that identity here).
  put_frame(*media, 7, "55555555-5555-4555-8555-555555555555");
  // Geometry and revision are as before, so only the changed identity can make this fail.
  EXPECT_FALSE(media->send_input(kPress, 1));
  EXPECT_EQ(*media->status().find("input"), json::Value("validate_image"));
  EXPECT_TRUE(endpoint.next("close"));
  EXPECT_FALSE(media->send_input(kPress, 1));
  EXPECT_EQ(*media->status().find("input"), json::Value("connect_owned_editor"));
}

TEST_F(NativeMediaEndpoint, IgnorableMessagesBeforeTheAnswer) {
  // The two scenarios lie on either side of a limit: the same press passes in the first, while in
  // the second the owned editor gives up waiting and closes the connection.
  for (const auto& [scenario, passes] : {std::pair{"owned_status7", true}, std::pair{"owned_status8", false}}) {
    Runtime own;
    Endpoint endpoint(scenario, identity_json(kSource, kInstance));
    ASSERT_NE(endpoint.port(), 0);
    own.put("daw-mirrors", mirror_record(endpoint));
    auto media = NativeMedia::start({own.folder.path().string(), kPid}, sample_editor_identity());
    ASSERT_TRUE(media);
    put_frame(**media, 7);
    EXPECT_EQ((*media)->send_input(kPress, 1).has_value(), passes) << scenario;
    if (!passes) {
      EXPECT_TRUE(endpoint.next("close")) << scenario;
      // Fails at dispatch rather than at connect, so the connection had already been made.
      EXPECT_EQ(*(*media)->status().find("input"), json::Value("dispatch_owned_editor"));
    }
  }
}

TEST_F(NativeMediaEndpoint, FramesAreServedWhileAnAcceptanceWaits) {
  Endpoint endpoint("owned_slow", identity_json(kSource, kInstance));
  ASSERT_NE(endpoint.port(), 0);
  runtime.put("daw-mirrors", mirror_record(endpoint));
  auto media = start();
  ASSERT_TRUE(media);
  put_frame(*media, 7);
  // The owned editor's connection is made first: on a loaded machine its handshake can miss the
  // deadline, which is not what this test is about, and the next input simply connects again.
  bool connected = false;
  for (int attempt = 0; attempt < 5 && !connected; ++attempt) connected = media->send_input(kPress, 1).has_value();
  ASSERT_TRUE(connected);
  // The new revision marks the input that matters: presses from the connecting loop carry 7, so
  // the log can tell them apart.
  put_frame(*media, 8);
  std::atomic<bool> done{false};
  // Declared after the media and the flag it refers to, so if an ASSERT below returns early, the
  // thread is joined before either is destroyed.
  std::jthread sender([&] {
    EXPECT_TRUE(media->send_input(kPress, 1));
    done = true;
  });
  // The endpoint holds its answer for 150 ms after it logs the input.
  std::optional<std::string> text;
  // Reads past the handshake and the presses with revision 7 until the press with revision 8 is
  // logged. From then on the sender is waiting for its answer. A time-out leaves the text empty
  // and ends the loop.
  while ((text = endpoint.next_text()) && !(text->contains("\"input\"") && text->contains("\"revision\":8"))) {
  }
  ASSERT_TRUE(text);
  EXPECT_TRUE(media->editor_frame(0, 1600));
  // If fetching the frame had to wait for the sender, the flag would already be true here. The
  // check relies on the frame arriving within the 150 ms hold.
  EXPECT_FALSE(done.load()) << "the frame waited for the owned editor";
  sender.join();
  EXPECT_TRUE(done.load());
}

}  // namespace
}  // namespace brindlex::native_media
