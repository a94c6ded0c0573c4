// A publication with the real programs around it (publication_fixture.hpp): a guest in fan-out mode
// over the media lane, and the native media client on the shared editor.
#include <gtest/gtest.h>

#include "publication_fixture.hpp"

namespace brindlex::e2e {
namespace {

using namespace publication;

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
  auto environment = this->environment(relay.root_file());
  const std::string relay_session = "5c1d2e3f-4a5b-4c6d-8e7f-8091a2b3c4d7";
  LineProgram controller(BRINDLEX_NODE_EXECUTABLE,
                         {BRINDLEX_DAEMON_CONTROLLER, std::to_string(port_), BRINDLEX_KNOBCASTER,
                          relay.url("/sessions/" + relay_session + "/publisher"), instance, "-"},
                         environment, "event ");
  std::string gain_id;  // ZamEQ2's master gain as the daemon announced it
  LineProgram::Answer listed;
  (void)eventually(
      [&] {
        listed = controller.ask("parameters", 30s);
        if (!listed.ok) return true;
        for (const auto& line : listed.data) {
          const auto words = words_of(line);
          if (words.size() >= 4 && words[2] != "undefined" && line.ends_with(" Master Gain")) gain_id = words[1];
        }
        return !gain_id.empty();
      },
      20s, 50ms);
  ASSERT_TRUE(listed.ok) << listed.text;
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
    return eventually(
        [&] {
          if (until()) return true;
        const auto event = relay.next_event(50ms);
        if (event.is_null() || event.find("event") == nullptr) return false;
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
          return until();
        },
        limit);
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
  const bool heard = watch([&] { return saved_lane_messages(saved, first_lane).size() >= 40; }, 30s);
  double output_rms = 0;
  {
    const std::lock_guard lock(host_use);
    if (const auto level = host_level(*host)) output_rms = level->output_rms;
  }
  if (!heard) stop_keeper();
  ASSERT_TRUE(heard) << "the shared Opus stream reached the lane: " << saved_lane_messages(saved, first_lane).size()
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
  const bool heard_again = back && watch([&] { return saved_lane_messages(saved, granted_lanes[1]).size() >= 20; }, 20s);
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
  // One look at the status for both lanes: between two looks a lane can be inside its next message
  // ("audio_decode", "image_decode"), which it shows as its phase until that message is taken.
  json::Value status;
  const auto phase = [&](std::string_view lane) { return native_media::member_at(status, {lane, "phase"}); };
  std::optional<remote_relay::FrameDelta> delta;
  (void)eventually(
      [&] {
        delta = (*media)->editor_frame(0, 1600);
        status = (*media)->status();
        return delta && phase("video") == json::Value("receiving") && phase("audio") == json::Value("receiving");
      },
      60s, 20ms);
  ASSERT_TRUE(delta) << json::value_to_json(status) << host->process().stderr_text();
  EXPECT_EQ(phase("video"), json::Value("receiving")) << json::value_to_json(status);
  EXPECT_EQ(phase("audio"), json::Value("receiving")) << json::value_to_json(status);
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
  std::string failed;  // what stopped the comparison before its limit
  (void)eventually(
      [&] {
        if (!observer.write_line("take")) failed = "the observer takes no command";
        const auto line = failed.empty() ? observer.read_line(5s) : std::optional<std::string>{};
        if (failed.empty() && !line) failed = "the observer answered nothing";
        if (failed.empty() && line->starts_with("error")) failed = *line;
        if (!failed.empty()) return true;
        if (*line == "none") return false;
        EXPECT_EQ(*line, "frame " + std::to_string(kSharedEditorWidth) + " " + std::to_string(kSharedEditorHeight));
        delta = (*media)->editor_frame(0, 1600);
        const auto picture = delta ? picture_of(*delta) : std::optional<std::vector<std::uint8_t>>{};
        if (!picture) {
          failed = delta ? "a tile that does not decode" : "no frame of the editor";
          return true;
        }
        share = same_colour_share(*picture, file_bytes(observed_file));
        return share >= 0.99;
      },
      20s, 100ms);
  ASSERT_EQ(failed, "");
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
  (void)eventually(
      [&] {
        after = attack_value();
        return std::abs(after - before) >= 1e-9;
      },
      20s, 50ms);
  EXPECT_GT(after, before) << "the drag turned the knob up: the parameter rose";
  (*media)->stop_workers();
  EXPECT_TRUE(host->ask("gui 0 close").ok);
  EXPECT_TRUE(host->ask("quit").ok);
}

}  // namespace
}  // namespace brindlex::e2e
