// The dispatcher's editor, input, audio and MIDI arms, on a publisher connected to the npm "ws" relay,
// with a scripted local side and scripted native media (guest_arms_fixture.hpp). Requests are handed to
// the dispatcher as the poll hands them.
#include <gtest/gtest.h>

#include "guest_arms_fixture.hpp"

namespace brindlex::remote_relay {
namespace {

using namespace guest_arms;

TEST_F(GuestArms, EditorStreamAndAcknowledgements) {
  open();
  service(1, kView);
  service(2, kView);
  service(3, kRead);
  // The accepted widths run from 320 to 1600 with both ends included: 319 and 1601 fail, 320
  // passes here and 1600 passes for peer 2. The accepted width comes last, because a subscribed
  // peer is denied another subscribe, which would hide the range check.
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
  // The in-flight pair is geometry then frame, {8, 5}, while FrameAck puts the frame first. So
  // FrameAck{4, 8, 640} names frame 4 of geometry 8 and misses, and FrameAck{5, 8, 640} matches
  // both.
  stream.in_flight = {8, 5};
  stream.in_flight_at = publisher_now(*publisher_);
  EXPECT_EQ(ask(1, guest_request::FrameAck{4, 8, 640}), "denied") << "another frame";
  EXPECT_EQ(ask(1, guest_request::FrameAck{5, 8, 640}), "ok");
  EXPECT_EQ(stream.last_acked, 5u);
  EXPECT_EQ(stream.max_width, 640u);
  // An accepted acknowledgement gives the latest frame its send time and empties the in-flight
  // time. editor_stream_seen_frame needs that time later to judge how old the guest's picture is.
  EXPECT_TRUE(stream.latest.sent_at);
  EXPECT_FALSE(stream.in_flight_at);
  // Frame 0 of geometry 0 is accepted with nothing in flight. It sets last_acked back to 0 and
  // clears the send times checked below, so the earlier picture can no longer support native
  // input.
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
  // One hour past the clock's zero leaves room to subtract ages, and a fixed instant makes the
  // edge exact: an age of 750 ms counts as seen, and 750 ms plus 1 ns doesn't.
  const auto now = base::MonotonicInstant{} + std::chrono::hours(1);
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
  // The two samples above took slots 0 and 1. A full round of kSamples more fills the rest, wraps
  // and overwrites both, so frame 4 is gone and next_sample is back at 2.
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
  // Writes frame 5 as acknowledged, with an age counted from the moment of the call. Any time that
  // passes until the next ask adds to it, so 700 ms leaves 50 ms before the 750 ms limit.
  auto seen = [&](std::chrono::milliseconds ago, std::uint32_t geometry = 8) {
    record.editor.latest = {geometry, 5, publisher_now(*publisher_) - ago};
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
  // The log is compared whole, so it shows two things: this press reached the editor, and none of
  // the refused events before it did.
  EXPECT_EQ(media_.log, (std::vector<std::string>{"input 8"}));
  EXPECT_TRUE(record.lease_held);

  struct Changed {
    const char* name;
    std::chrono::milliseconds ago;
    std::uint32_t geometry;
  };
  // The first case is too old, 800 ms against 750 ms. In the second the request and the
  // acknowledged frame agree on geometry 7 and the age is 100 ms, so it fails because the editor
  // is at generation 8.
  for (const auto& c : std::vector<Changed>{{"sent 800 ms ago", 800ms, 8}, {"geometry 7 of generation 8", 100ms, 7}}) {
    ASSERT_EQ(ask(1, guest_request::Acquire{}), "ok");
    seen(c.ago, c.geometry);
    // Cleared after Acquire, so the log holds just what the stale input causes: a cancel to the
    // local side. Such an input costs the lease as well, which is why the loop acquires it anew.
    side_.log.clear();
    EXPECT_EQ(ask(1, guest_request::NativeInput{++sequence, c.geometry, 5, press}), "input_unavailable image_changed")
        << c.name;
    EXPECT_FALSE(record.lease_held) << c.name;
    EXPECT_EQ(side_.log, (std::vector<std::string>{"cancel"})) << c.name;
    auto& session = publisher_->connection.session;
    // The star unwraps the call's result, and the lease inside must be empty. Checking the session
    // as well as lease_held shows that both records of the lease ended together.
    EXPECT_FALSE(*sa::session_owner_lease(session, publisher_session_now(*publisher_))) << "the lease is gone: " << c.name;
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
  // The subscription starts at the media's current position, here 77. An acknowledgement of 77
  // therefore repeats the start and passes, while 90 lies ahead with nothing in flight and is
  // refused.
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
  // Set by hand as the chunk being sent. It has to be matched exactly: 79 is refused although it
  // lies beyond the cursor 77, and 80 moves the cursor and empties the slot.
  audio.in_flight = AudioChunkInFlight{80, publisher_now(*publisher_)};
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
  // Copied before the first subscriber arrives, since shared is a reference and changes
  // underneath. The epoch must rise by one for the first guest and stay put for the second.
  const auto epoch = shared.epoch;
  ASSERT_EQ(ask(1, guest_request::SubscribeOpusWindow{numbered(50)}), "audio_window_description");
  EXPECT_EQ(shared.epoch, epoch + 1) << "the first subscriber starts the shared stream";
  EXPECT_EQ(shared.common_cursor, 77u);
  EXPECT_TRUE(shared.encoder);
  EXPECT_TRUE(shared.audio_opus);
  EXPECT_FALSE(publisher_->peers.at(numbered(1)).audio.encoder) << "no encoder of its own";
  // Moving the position tells the two cursors apart: the joining guest starts at 90, while the
  // shared stream keeps the cursor 77 that it was started with.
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
  // Busy is a state that no check below expects, so a reply of another type fails the state
  // comparison without std::get throwing.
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
  // Built directly, without the decoder, so that an invalid command can reach the dispatcher. The
  // log below has no entry for it, which shows that it is checked before the controller is called.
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
  // The log isn't cleared in between, so the first midi_bank belongs to the refused peer 2 and the
  // rest to peer 1, whose write permission lets it see the answer and brings the answered call.
  EXPECT_EQ(ask(1, list), "midi_bank_state");
  EXPECT_EQ(side_.log, (std::vector<std::string>{"midi_bank", "midi_bank", "answered"}));
}

}  // namespace
}  // namespace brindlex::remote_relay
