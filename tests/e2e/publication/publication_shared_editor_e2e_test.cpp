// A publication with the real programs around it (publication_fixture.hpp): a guest watching, driving
// and hearing the shared editor through the relay.
#include <gtest/gtest.h>

#include "publication_fixture.hpp"

namespace brindlex::e2e {
namespace {

using namespace publication;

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
  auto environment = this->environment(relay.root_file());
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
    const auto bytes = base::hex_decode(*event.find("hex")->if_string(), base::HexCase::either).value_or(std::vector<std::uint8_t>{});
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
    return eventually(
        [&] {
          if (done()) return true;
          if (const auto event = relay.next("binary", 1s); !event.is_null()) take_binary(event);
          return done();
        },
        30s);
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
  (void)eventually(
      [&] {
        after = attack_value();
        return std::abs(after - before) >= 1e-9;
      },
      20s, 50ms);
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

}  // namespace
}  // namespace brindlex::e2e
