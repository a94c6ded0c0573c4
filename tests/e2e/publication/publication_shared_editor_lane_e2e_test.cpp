// A publication with the real programs around it (publication_fixture.hpp): a guest in fan-out mode
// watching and driving the shared editor over the media lane.
#include <gtest/gtest.h>

#include "publication_fixture.hpp"

namespace brindlex::e2e {
namespace {

using namespace publication;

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
  auto environment = this->environment(relay.root_file());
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
  (void)eventually(
      [&] {
        attack_before = announced_attack();
        return attack_before.has_value();
      },
      20s, 50ms);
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
    return eventually(
        [&] {
          if (done()) return true;
          if (const auto event = relay.next("", 100ms); !event.is_null()) look(event);
          return done();
        },
        limit);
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
  std::string failed;  // what stopped the comparison before its limit
  (void)eventually([&] {
    watch([] { return false; }, 100ms);
    if (!observer.write_line("take")) failed = "the observer takes no command";
    const auto line = failed.empty() ? observer.read_line(5s) : std::optional<std::string>{};
    if (failed.empty() && !line) failed = "the observer answered nothing";
    if (failed.empty() && line->starts_with("error")) failed = *line;
    if (!failed.empty()) return true;
    if (*line == "none") return false;
    watch([] { return false; }, 100ms);  // whatever the editor showed by the capture has reached the lane
    frames = lane_frames(saved, *lane, largest_on_lane);
    const auto canvas = composed_canvas(frames);
    if (!canvas) {
      failed = "a tile that does not decode";
      return true;
    }
    share = same_colour_share(*canvas, file_bytes(observed_file));
    return share >= 1.0;
  }, 20s);
  ASSERT_EQ(failed, "");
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
  (void)eventually(
      [&] {
        watch([] { return false; }, 100ms);
        attack_after = announced_attack();
        return !attack_after || std::abs(attack_after->second - attack_before->second) >= 1e-9;
      },
      20s);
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
