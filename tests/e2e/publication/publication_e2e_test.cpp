// A publication with the real programs around it: brindlex-daemon in a temporary runtime
// directory, the headless host rendering Brindlex.clap with a zam-plugins effect nested, the npm
// "ws" relay over TLS, and a controller that reads the daemon as a real one does. The native media
// client runs in this process against Brindlex's own media endpoint.
#include <gtest/gtest.h>

#include "publication_fixture.hpp"

namespace brindlex::e2e {
namespace {

using namespace publication;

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
  (void)eventually(
      [&] {
        status = (*media)->status();
        // While a record is decoded the phase says so for a moment: wait for it to receive again.
        const auto* received = audio_member("received").if_unsigned();
        return received != nullptr && *received >= 20 && audio_member("phase") == json::Value("receiving");
      },
      30s, 20ms);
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
  auto environment = this->environment(relay.root_file());
  LineProgram controller(BRINDLEX_NODE_EXECUTABLE,
                         {BRINDLEX_DAEMON_CONTROLLER, std::to_string(port_), BRINDLEX_KNOBCASTER, relay.url(), brindlex,
                          kGainParameter},
                         environment, "event ");
  // The instance registers on its own time; the controller starts knobcaster once the daemon has
  // announced the instance's manifest and the gain's value.
  LineProgram::Answer started;
  (void)eventually(
      [&] {
        started = controller.ask("start", 30s);
        return started.ok || !started.text.starts_with("the daemon announced no");
      },
      20s, 50ms);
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
  auto environment = this->environment(relay.root_file());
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
  (void)eventually(
      [&] {
        auto records = native_media::read_native_media_records(place, native_media::kMirrorsFolder);
        if (!records || records->empty()) return false;
        mirror = std::move(records->front());
        return true;
      },
      30s, 20ms);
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
  // The status the wait ended on: a later look can find the lane inside its next frame ("image_decode").
  json::Value seen;
  (void)eventually(
      [&] {
        seen = (*media)->status();
        return native_media::member_at(seen, {"video", "phase"}) == json::Value("receiving");
      },
      30s, 20ms);
  ASSERT_EQ(native_media::member_at(seen, {"video", "phase"}), json::Value("receiving")) << json::value_to_json(seen);
  // Past the mirror's 2 s client time-out, the lane's heartbeats keep the first session standing.
  std::this_thread::sleep_for(2500ms);
  EXPECT_EQ(video("attempts"), json::Value(std::uint64_t{1})) << json::value_to_json((*media)->status());
  EXPECT_TRUE(host->ask("quit").ok);
}

}  // namespace
}  // namespace brindlex::e2e
