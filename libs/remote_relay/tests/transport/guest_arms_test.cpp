// The dispatcher's parameter, editor and audio arms, on a publisher connected to the npm "ws" relay,
// with a scripted local side and scripted native media (guest_arms_fixture.hpp). Requests are handed
// to the dispatcher as the poll hands them.
#include <gtest/gtest.h>

#include "guest_arms_fixture.hpp"

namespace brindlex::remote_relay {
namespace {

using namespace guest_arms;

TEST_F(GuestArms, SubscribeValues) {
  open();
  side_.held = make_catalogue();
  service(1, kRead);
  service(2, kRead, false);
  std::vector<base::Uuid> ids;
  for (std::uint32_t number = 1; number <= 129; ++number) ids.push_back(parameter(number));
  const auto first = [&](std::size_t count) { return std::vector<base::Uuid>(ids.begin(), ids.begin() + count); };
  std::vector<base::Uuid> repeated = first(3);
  repeated.push_back(parameter(2));
  std::vector<base::Uuid> unreadable = first(2);
  unreadable.push_back(parameter(130));
  struct Case {
    const char* name;
    std::uint32_t peer;
    guest_request::SubscribeValues request;
    const char* reply;
  };
  for (const auto& c : std::vector<Case>{
           {"129 ids", 1, {revision(), ids}, "denied"},
           {"a repeated id", 1, {revision(), repeated}, "denied"},
           {"an unreadable id", 1, {revision(), unreadable}, "denied"},
           {"128 readable ids", 1, {revision(), first(128)}, "ok"},
           {"a stale revision, ids unchecked", 1, {numbered(9), {numbered(1), numbered(2)}}, "ok"},
           {"a peer without control", 2, {revision(), first(1)}, "denied"},
       }) {
    EXPECT_EQ(ask(c.peer, c.request), c.reply) << c.name;
  }
  EXPECT_EQ(publisher_->peers.at(numbered(1)).values->parameters, (std::vector<base::Uuid>{numbered(1), numbered(2)}))
      << "the last subscription replaced the first";
  EXPECT_EQ(ask(2, guest_request::UnsubscribeValues{}), "denied");
  EXPECT_EQ(ask(1, guest_request::UnsubscribeValues{}), "ok");
  EXPECT_FALSE(publisher_->peers.at(numbered(1)).values);
  side_.held.reset();
  EXPECT_EQ(ask(1, guest_request::SubscribeValues{numbered(9), first(1)}), "denied") << "no catalogue";
}

TEST_F(GuestArms, SubscriptionsTogetherHoldAtMost1024Ids) {
  open();
  side_.held = make_catalogue();
  // Eight members whose service lapses at once, each subscribed to 128 ids of its own. Their second
  // leaves time to join all eight on a loaded machine.
  for (std::uint32_t peer = 1; peer <= 8; ++peer) {
    service(peer, kRead, true, 1000);
    std::vector<base::Uuid> own;
    for (std::uint32_t index = 0; index < 128; ++index) own.push_back(numbered(peer * 1000 + index));
    ASSERT_EQ(ask(peer, guest_request::SubscribeValues{numbered(9), own}), "ok") << peer;
  }
  std::this_thread::sleep_for(1100ms);  // the members lapsed; their peers keep their subscriptions
  service(9, kRead);
  EXPECT_EQ(ask(9, guest_request::SubscribeValues{numbered(9), {numbered(424242)}}), "denied") << "1,025 ids";
  EXPECT_EQ(ask(9, guest_request::SubscribeValues{numbered(9), {numbered(1000)}}), "ok") << "already in the union";
}

TEST_F(GuestArms, CatalogueAndValues) {
  open();
  service(1, kRead | kWrite);
  service(2, kRead);
  EXPECT_EQ(ask(1, guest_request::SourceCatalogue{std::nullopt, 0}), "source_unavailable") << "no catalogue";
  side_.held = make_catalogue();
  const auto first_page = reply(1, guest_request::SourceCatalogue{std::nullopt, 0});
  ASSERT_TRUE(std::holds_alternative<guest_reply::SourceCatalogue>(first_page));
  const auto& page = std::get<guest_reply::SourceCatalogue>(first_page).page;
  EXPECT_EQ(page.cursor, 0u);
  EXPECT_EQ(page.next, 16u);
  EXPECT_EQ(page.revision, revision());
  EXPECT_EQ(ask(1, guest_request::SourceCatalogue{std::nullopt, 16}), "denied") << "only page 0 without a revision";
  EXPECT_EQ(ask(1, guest_request::SourceCatalogue{revision(), 16}), "source_catalogue");
  const auto changed = reply(1, guest_request::SourceCatalogue{numbered(9), 0});
  ASSERT_TRUE(std::holds_alternative<guest_reply::CatalogueChanged>(changed));
  EXPECT_EQ(std::get<guest_reply::CatalogueChanged>(changed).revision, revision());

  // Page 0: parameter 3 has no fresh value and is left out.
  side_.fresh = {{parameter(1), state_of(parameter(1), 0.25)}, {parameter(2), state_of(parameter(2), 0.5)}};
  for (const auto& [peer, writable] : std::vector<std::pair<std::uint32_t, bool>>{{1, true}, {2, false}}) {
    side_.log.clear();
    const auto values = reply(peer, guest_request::SourceValues{revision(), 0});
    ASSERT_TRUE(std::holds_alternative<guest_reply::SourceValues>(values)) << kind_of(values);
    const auto& states = std::get<guest_reply::SourceValues>(values).values;
    ASSERT_EQ(states.size(), 2u);
    EXPECT_EQ(states[0].parameter(), parameter(1));
    EXPECT_EQ(states[1].value(), 0.5);
    EXPECT_EQ(states[0].writable(), writable) << peer;
    EXPECT_EQ(side_.log, (std::vector<std::string>{"read 16"}));
  }
  EXPECT_EQ(ask(1, guest_request::SourceValues{numbered(9), 0}), "catalogue_changed");
  side_.silent = true;
  EXPECT_EQ(ask(1, guest_request::SourceValues{revision(), 0}), "source_unavailable") << "a silent controller";
  side_.silent = false;
  side_.available = false;
  EXPECT_EQ(ask(1, guest_request::SourceValues{revision(), 0}), "source_unavailable");
}

TEST_F(GuestArms, SetSourceParameter) {
  open();
  side_.held = make_catalogue();
  side_.fresh = {{parameter(1), state_of(parameter(1), 0.25)}, {parameter(129), state_of(parameter(129), 0.5, false)}};
  guest(1);
  EXPECT_EQ(ask(1, set_source(1, 0.5)), "denied") << "without the lease";
  EXPECT_EQ(side_.log, (std::vector<std::string>{"read 1"})) << "the lease is checked after the read";
  ASSERT_EQ(ask(1, guest_request::Acquire{}), "ok");
  side_.log.clear();
  struct Case {
    const char* name;
    guest_request::SetSourceParameter request;
    const char* reply;
  };
  for (const auto& c : std::vector<Case>{
           {"1.0000001", set_source(2, 1.0000001), "denied"},
           {"a negative value", set_source(2, -0.25), "denied"},
           {"NaN", set_source(2, std::numeric_limits<double>::quiet_NaN()), "denied"},
           {"readable, not writable", set_source(2, 0.5, 129), "denied"},
           {"another runtime", {revision(), 2, numbered(3), parameter(1), 0.5}, "denied"},
       }) {
    EXPECT_EQ(ask(1, c.request), c.reply) << c.name;
  }
  EXPECT_TRUE(side_.log.empty()) << "nothing reached the controller";
  EXPECT_EQ(ask(1, set_source(5, 1.0)), "ok");
  EXPECT_EQ(side_.log, (std::vector<std::string>{"read 1", "set 1 1.000000"}));
  EXPECT_EQ(ask(1, set_source(5, 0.5)), "denied") << "a sequence that does not rise";
  EXPECT_EQ(ask(1, set_source(6, 0.5, 2)), "source_unavailable") << "no fresh value after the read";
  side_.silent = true;
  EXPECT_EQ(ask(1, set_source(7, 0.5)), "source_unavailable") << "a silent controller";
}

TEST_F(GuestArms, ChangesUnderAnotherMembersLease) {
  open();
  side_.held = make_catalogue();
  side_.fresh = {{parameter(1), state_of(parameter(1), 0.25)}};
  side_.published = state_of(parameter(1), 0.25);
  guest(1);
  guest(2);
  ASSERT_EQ(ask(1, guest_request::Acquire{}), "ok");
  std::this_thread::sleep_for(2100ms);  // the lease lapses unused
  ASSERT_EQ(ask(2, guest_request::Acquire{}), "ok");
  EXPECT_EQ(ask(1, set_source(1, 0.5)), "input_unavailable control_busy");
  EXPECT_EQ(ask(1, guest_request::SetParameter{2, kIdentity.runtime, parameter(1), 0.5}),
            "input_unavailable control_busy");
  EXPECT_EQ(ask(2, guest_request::SetParameter{1, kIdentity.runtime, parameter(1), 0.5}), "ok");
}

TEST_F(GuestArms, PublishedParameter) {
  open();
  service(1, kRead | kWrite);
  service(2, kRead);
  EXPECT_EQ(ask(1, guest_request::ParameterState{}), "denied") << "not observed within 500 ms";
  side_.published = state_of(parameter(1), 0.75);
  for (const auto& [peer, writable] : std::vector<std::pair<std::uint32_t, bool>>{{1, true}, {2, false}}) {
    const auto answer = reply(peer, guest_request::ParameterState{});
    ASSERT_TRUE(std::holds_alternative<guest_reply::ParameterState>(answer));
    EXPECT_EQ(std::get<guest_reply::ParameterState>(answer).state.writable(), writable);
  }
  side_.published = ParameterState::make(kIdentity.source, kIdentity.instance, numbered(3), parameter(1), "Gain", 0.75,
                                         true)
                        .value();
  EXPECT_EQ(ask(1, guest_request::ParameterState{}), "denied") << "another runtime";
}

TEST_F(GuestArms, EditorStreamAndAcknowledgements) {
  open();
  service(1, kView);
  service(2, kView);
  service(3, kRead);
  for (const auto& [width, expected] : std::vector<std::pair<std::uint32_t, const char*>>{
           {319, "denied"}, {1601, "denied"}, {320, "ok"}}) {
    EXPECT_EQ(ask(1, guest_request::Subscribe{width}), expected) << width;
  }
  EXPECT_EQ(ask(2, guest_request::Subscribe{1600}), "ok");
  EXPECT_EQ(ask(2, guest_request::Subscribe{1600}), "denied") << "a second subscribe";
  EXPECT_EQ(ask(3, guest_request::Subscribe{800}), "denied") << "without mirror_view";
  EXPECT_TRUE(peers_watching_editor(publisher_->peers));
  EXPECT_EQ(ask(1, guest_request::EditorFrame{0, 1600}), "ok");
  EXPECT_EQ(ask(1, guest_request::View{}), "media");
  EXPECT_EQ(ask(1, guest_request::Describe{}), "identity");

  // Without fan-out an acknowledgement names the frame in flight.
  auto& stream = publisher_->peers.at(numbered(1)).editor;
  EXPECT_EQ(ask(1, guest_request::FrameAck{4, 8, 640}), "denied") << "nothing in flight";
  stream.in_flight = {8, 5};
  stream.in_flight_at = PublisherClock::now();
  EXPECT_EQ(ask(1, guest_request::FrameAck{4, 8, 640}), "denied") << "another frame";
  EXPECT_EQ(ask(1, guest_request::FrameAck{5, 8, 640}), "ok");
  EXPECT_EQ(stream.last_acked, 5u);
  EXPECT_EQ(stream.max_width, 640u);
  EXPECT_TRUE(stream.latest.sent_at);
  EXPECT_FALSE(stream.in_flight_at);
  EXPECT_EQ(ask(1, guest_request::FrameAck{0, 0, 700}), "ok") << "a reset";
  EXPECT_EQ(stream.last_acked, 0u);
  EXPECT_FALSE(stream.latest.sent_at);
  EXPECT_FALSE(stream.samples[0].sent_at);

  EXPECT_EQ(ask(1, guest_request::PauseEditor{true}), "ok");
  EXPECT_TRUE(peers_watching_editor(publisher_->peers)) << "peer 2 still watches";
  EXPECT_EQ(ask(2, guest_request::PauseEditor{true}), "ok");
  EXPECT_FALSE(peers_watching_editor(publisher_->peers));
  EXPECT_EQ(ask(3, guest_request::PauseEditor{true}), "denied");
}

TEST(EditorStreamSamples, FramesSeenWithin750Ms) {
  const auto now = PublisherClock::time_point{} + std::chrono::hours(1);
  EditorStream stream;
  stream.latest = {8, 5, now - 750ms};
  editor_stream_append_sample(stream, {8, 4, now - 100ms});
  editor_stream_append_sample(stream, {8, 3, std::nullopt});
  EXPECT_TRUE(editor_stream_seen_frame(stream, 8, 5, now)) << "exactly 750 ms";
  EXPECT_FALSE(editor_stream_seen_frame(stream, 8, 5, now + std::chrono::nanoseconds(1)));
  EXPECT_TRUE(editor_stream_seen_frame(stream, 8, 4, now)) << "a sample of the ring";
  EXPECT_FALSE(editor_stream_seen_frame(stream, 8, 3, now)) << "acknowledged while paused";
  EXPECT_FALSE(editor_stream_seen_frame(stream, 7, 4, now)) << "another geometry";
  stream.latest = {8, 0, now};
  EXPECT_FALSE(editor_stream_seen_frame(stream, 8, 0, now)) << "frame 0 never matches";
  for (std::uint32_t sequence = 10; sequence < 10 + EditorStream::kSamples; ++sequence) {
    editor_stream_append_sample(stream, {8, sequence, now});
  }
  EXPECT_FALSE(editor_stream_seen_frame(stream, 8, 4, now)) << "the ring forgot it";
  EXPECT_EQ(stream.next_sample, 2u);
}

TEST_F(GuestArms, NativeInput) {
  open();
  guest(1);
  ASSERT_EQ(ask(1, guest_request::Subscribe{800}), "ok");
  auto& record = publisher_->peers.at(numbered(1));
  const NativeEvent press = native_event::Pointer{PointerPhase::down, 0.5, 0.5, 0};
  auto seen = [&](std::chrono::milliseconds ago, std::uint32_t geometry = 8) {
    record.editor.latest = {geometry, 5, PublisherClock::now() - ago};
  };
  EXPECT_EQ(ask(1, guest_request::NativeInput{1, 8, 5, press}), "denied") << "no frame acknowledged";
  seen(700ms);
  EXPECT_EQ(ask(1, guest_request::NativeInput{1, 8, 5, press}), "denied") << "without the lease";
  uint64_t sequence = 1;
  struct Case {
    const char* name;
    NativeEvent event;
  };
  for (const auto& c : std::vector<Case>{
           {"wheel delta 1,201", native_event::Wheel{0.5, 0.5, 1201}},
           {"key 65", native_event::Key{65, true}},
           {"257-byte text", native_event::Text{std::string(257, 'a')}},
       }) {
    ASSERT_EQ(ask(1, guest_request::Acquire{}), "ok");
    seen(100ms);
    EXPECT_EQ(ask(1, guest_request::NativeInput{++sequence, 8, 5, c.event}), "denied") << c.name;
  }
  seen(700ms);
  EXPECT_EQ(ask(1, guest_request::NativeInput{++sequence, 8, 5, press}), "ok");
  EXPECT_EQ(media_.log, (std::vector<std::string>{"input 8"}));
  EXPECT_TRUE(record.lease_held);

  struct Changed {
    const char* name;
    std::chrono::milliseconds ago;
    std::uint32_t geometry;
  };
  for (const auto& c : std::vector<Changed>{{"sent 800 ms ago", 800ms, 8}, {"geometry 7 of generation 8", 100ms, 7}}) {
    ASSERT_EQ(ask(1, guest_request::Acquire{}), "ok");
    seen(c.ago, c.geometry);
    side_.log.clear();
    EXPECT_EQ(ask(1, guest_request::NativeInput{++sequence, c.geometry, 5, press}), "input_unavailable image_changed")
        << c.name;
    EXPECT_FALSE(record.lease_held) << c.name;
    EXPECT_EQ(side_.log, (std::vector<std::string>{"cancel"})) << c.name;
    auto& session = publisher_->connection.session;
    EXPECT_FALSE(*sa::session_owner_lease(session, relay_monotonic_now())) << "the lease is gone: " << c.name;
  }
  EXPECT_EQ(media_.log.size(), 1u) << "nothing more reached the editor";

  ASSERT_EQ(ask(1, guest_request::Acquire{}), "ok");
  EXPECT_EQ(ask(1, guest_request::Input{++sequence, 1.0, 0.0}), "ok");
  EXPECT_EQ(ask(1, guest_request::Input{++sequence, 1.5, 0.0}), "denied");
}

TEST_F(GuestArms, AudioSubscriptions) {
  open({"x-brindlex-audio-window"});
  service(1, kListen);
  service(2, kListen);
  service(3, kRead);
  EXPECT_EQ(ask(1, guest_request::SubscribeOpusWindow{numbered(50)}), "denied") << "the relay has no Opus";
  EXPECT_EQ(ask(1, guest_request::SubscribeAudioWindow{base::Uuid{}}), "denied") << "a nil stream";
  EXPECT_EQ(ask(3, guest_request::SubscribeAudio{}), "denied") << "without audio_listen";
  EXPECT_EQ(ask(3, guest_request::UnsubscribeAudio{}), "ok");
  EXPECT_EQ(ask(3, guest_request::Listen{}), "denied");
  EXPECT_EQ(ask(1, guest_request::Listen{}), "media");

  const auto window = reply(1, guest_request::SubscribeAudioWindow{numbered(50)});
  ASSERT_TRUE(std::holds_alternative<guest_reply::AudioWindowDescription>(window));
  EXPECT_EQ(std::get<guest_reply::AudioWindowDescription>(window).after, 77u);
  EXPECT_EQ(ask(1, guest_request::AudioAck{78}), "denied") << "audio_ack on a window subscription";
  EXPECT_EQ(ask(1, guest_request::AudioWindowAck{numbered(50), 1, 90, false}), "denied") << "not in flight";
  EXPECT_EQ(ask(1, guest_request::AudioWindowAck{numbered(50), 1, 77, false}), "ok") << "already acknowledged";

  const auto legacy = reply(2, guest_request::SubscribeAudio{});
  ASSERT_TRUE(std::holds_alternative<guest_reply::AudioDescription>(legacy));
  EXPECT_EQ(std::get<guest_reply::AudioDescription>(legacy),
            (guest_reply::AudioDescription{true, "pcm_s16le", 48000, 2, 77, std::nullopt}));
  EXPECT_EQ(ask(2, guest_request::AudioWindowAck{numbered(50), 1, 90, false}), "ok") << "ignored on a legacy one";
  auto& audio = publisher_->peers.at(numbered(2)).audio;
  EXPECT_EQ(ask(2, guest_request::AudioAck{77}), "ok") << "a repeated acknowledgement";
  EXPECT_EQ(ask(2, guest_request::AudioAck{80}), "denied") << "nothing in flight";
  audio.in_flight = AudioChunkInFlight{80, PublisherClock::now()};
  EXPECT_EQ(ask(2, guest_request::AudioAck{79}), "denied") << "another chunk";
  EXPECT_EQ(ask(2, guest_request::AudioAck{80}), "ok");
  EXPECT_EQ(audio.after, 80u);
  EXPECT_FALSE(audio.in_flight);
  EXPECT_EQ(ask(2, guest_request::UnsubscribeAudio{}), "ok");
  EXPECT_FALSE(audio.active);
  EXPECT_EQ(ask(2, guest_request::AudioAck{81}), "ok") << "no subscription";

  side_.media = nullptr;
  EXPECT_EQ(ask(1, guest_request::SubscribeAudio{}), "denied") << "no native media";
  EXPECT_EQ(ask(1, guest_request::Listen{}), "media") << "listen is not gated";
}

TEST_F(GuestArms, FanoutAudioTakeover) {
  open({"x-brindlex-audio-window", "x-brindlex-audio-opus", "x-brindlex-media-fanout"});
  service(1, kListen);
  service(2, kListen);
  auto& shared = publisher_->fanout_audio;
  const auto epoch = shared.epoch;
  ASSERT_EQ(ask(1, guest_request::SubscribeOpusWindow{numbered(50)}), "audio_window_description");
  EXPECT_EQ(shared.epoch, epoch + 1) << "the first subscriber starts the shared stream";
  EXPECT_EQ(shared.common_cursor, 77u);
  EXPECT_TRUE(shared.encoder);
  EXPECT_TRUE(shared.audio_opus);
  EXPECT_FALSE(publisher_->peers.at(numbered(1)).audio.encoder) << "no encoder of its own";
  media_.position = 90;
  const auto joined = reply(2, guest_request::SubscribeAudioWindow{numbered(51)});
  ASSERT_TRUE(std::holds_alternative<guest_reply::AudioWindowDescription>(joined));
  EXPECT_EQ(std::get<guest_reply::AudioWindowDescription>(joined).after, 90u);
  EXPECT_EQ(shared.epoch, epoch + 1) << "a guest joining a running stream changes nothing shared";
  EXPECT_EQ(shared.common_cursor, 77u);
  EXPECT_TRUE(shared.audio_pcm);
}


TEST_F(GuestArms, MidiAdmission) {
  open();
  service(1, kRead | kWrite);
  const std::string pattern =
      R"({"schema":"brindlex-midi-pattern/2","bpm":120,"steps":16,"notes":[{"pitch":60,"step":0.5,"length":1,"velocity":100,"channel":2}]})";
  auto play = [&](std::uint64_t sequence) {
    return guest_request::MidiPattern{
        kIdentity.runtime, midi_command_decode(R"({"playback":")" + numbered(70).to_string() + R"(","sequence":)" +
                                               std::to_string(sequence) + R"(,"action":"play","pattern":)" + pattern + "}")
                               .value()};
  };
  const guest_request::MidiBank list{
      kIdentity.runtime,
      midi_bank_command_decode(R"({"action":"list","request":")" + numbered(71).to_string() + R"(","query":"","page":0})")
          .value()};
  auto pattern_state = [&](const GuestRequest& request) {
    const auto answer = reply(1, request);
    return std::holds_alternative<guest_reply::MidiPatternState>(answer)
               ? std::get<guest_reply::MidiPatternState>(answer)
               : guest_reply::MidiPatternState{{}, MidiPlaybackState::busy, {}};
  };
  // Without a catalogue everything is unavailable and nothing reaches the controller.
  EXPECT_EQ(pattern_state(play(1)).state, MidiPlaybackState::unavailable);
  const auto bank = reply(1, list);
  ASSERT_TRUE(std::holds_alternative<guest_reply::MidiBankState>(bank));
  EXPECT_TRUE(std::holds_alternative<bank_reply::Unavailable>(std::get<guest_reply::MidiBankState>(bank).result));
  EXPECT_TRUE(side_.log.empty());

  side_.held = make_catalogue();
  side_.clock = plugin_bridge::PlaybackClock{1, 9, 0, 0, 131072, 120, true, 10};
  const auto playing = pattern_state(play(1));
  EXPECT_EQ(playing.state, MidiPlaybackState::playing);
  EXPECT_EQ(playing.clock, side_.clock);
  side_.clock->age_ms = 2000;
  EXPECT_FALSE(pattern_state(play(2)).clock) << "an invalid clock is left out";
  EXPECT_EQ(ask(1, guest_request::MidiPattern{kIdentity.runtime, MidiCommand{numbered(70), 0, MidiPlaybackAction::status, std::nullopt, std::nullopt}}), "denied")
      << "a command that does not pass its check";
  EXPECT_EQ(ask(1, list), "midi_bank_state");
  EXPECT_EQ(side_.log, (std::vector<std::string>{"midi_pattern", "midi_pattern", "midi_bank", "answered"}));

  // An answer that the guest may not see is refused and stays unhanded, so the table keeps it.
  service(2, kRead);
  side_.bank_answer = midi_bank_reply_decode(
                          R"({"status":"renamed","entry":{"id":"0123456789abcdef0123456789abcdef","title":"t","createdAt":1,"bpm":120,"noteCount":1}})")
                          .value();
  side_.log.clear();
  EXPECT_EQ(ask(2, list), "denied");
  EXPECT_EQ(side_.log, (std::vector<std::string>{"midi_bank"}));
  EXPECT_EQ(ask(1, list), "midi_bank_state");
  EXPECT_EQ(side_.log, (std::vector<std::string>{"midi_bank", "midi_bank", "answered"}));
}

}  // namespace
}  // namespace brindlex::remote_relay
