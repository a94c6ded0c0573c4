// The pushes of values, audio and frames from a publisher connected to the npm "ws" relay, with a
// scripted local side and scripted native media (guest_arms_fixture.hpp); what the pushes send is read
// back from the relay.
#include <gtest/gtest.h>

#include "guest_arms_fixture.hpp"

namespace brindlex::remote_relay {
namespace {

using namespace guest_arms;

PcmAudioRecord block_of(std::uint64_t sequence, std::size_t samples) {
  return {kIdentity.instance, kIdentity.runtime, sequence, sequence * 480, 1000, std::vector<std::int16_t>(samples, 100)};
}

// A full frame of one 1×1 tile.
FrameDelta frame_of(std::uint32_t geometry, std::uint32_t sequence) {
  const std::vector<std::uint8_t> pixel{10, 20, 30, 255};
  FrameDelta delta;
  delta.tiles.push_back({png_encode_rgba(pixel, 1, 1).value(), 0, 0, 1, 1});
  delta.sequence = sequence;
  delta.geometry = geometry;
  delta.width = delta.height = delta.source_width = delta.source_height = 1;
  return delta;
}

class RelayPushes : public GuestArms {
 protected:
  // What the relay received since the last call, up to a marker pong sent now: "<peer> <reply>"
  // for replies (the peer's number, or "nil"), "drop <peer>" for drops.
  std::vector<std::string> received() {
    auto marker = encode_relay_text(from_publisher::Pong{});
    EXPECT_FALSE(relay_socket_send(publisher_->connection.socket, *marker));
    std::vector<std::string> seen;
    for (;;) {
      const auto event = relay_->next(10s);
      if (event.is_null()) {
        ADD_FAILURE() << "no marker";
        return seen;
      }
      const auto kind = NodeRelay::text_of(event, "event");
      base::Result<FromPublisher, RelayError> message = std::unexpected(RelayError{});
      if (kind == "text") {
        message = publisher_message_decode(MessageKind::text, NodeRelay::text_of(event, "text"));
      } else if (kind == "binary") {
        const auto bytes = base::hex_decode(NodeRelay::text_of(event, "hex")).value_or(std::vector<std::uint8_t>{});
        message = publisher_message_decode(MessageKind::binary, std::string(bytes.begin(), bytes.end()));
      } else {
        continue;
      }
      if (!message) {
        ADD_FAILURE() << "an unreadable message";
        continue;
      }
      if (std::holds_alternative<from_publisher::Pong>(*message)) return seen;
      if (const auto* drop = std::get_if<from_publisher::DropPeer>(&*message)) {
        seen.push_back("drop " + name_of(drop->peer));
        continue;
      }
      const auto& reply = std::get<from_publisher::Reply>(*message);
      replies.push_back(reply.reply);
      seen.push_back(name_of(reply.peer) + " " + reply_name(reply.reply));
    }
  }
  static std::string name_of(const base::Uuid& peer) {
    if (peer.is_nil()) return "nil";
    return std::to_string(peer.bytes()[15]);
  }
  static std::string reply_name(const GuestReply& reply) {
    if (std::holds_alternative<guest_reply::Audio>(reply)) return "audio";
    if (const auto* window = std::get_if<guest_reply::AudioWindow>(&reply)) {
      return window->record.packets ? "opus" : "pcm";
    }
    if (std::holds_alternative<guest_reply::Update>(reply)) return "update";
    return kind_of(reply);
  }
  void rewind_values(std::uint32_t peer, std::chrono::milliseconds pace, std::chrono::milliseconds text) {
    auto& values = *publisher_->peers.at(numbered(peer)).values;
    values.last_push = PublisherClock::now() - pace;
    values.last_text_at = PublisherClock::now() - text;
  }
  std::vector<GuestReply> replies;
};

TEST_F(RelayPushes, Values) {
  open();
  side_.held = make_catalogue();
  side_.fresh = {{parameter(1), state_of(parameter(1), 0.25)}};
  service(1, kRead | kWrite);
  service(2, kRead);
  ASSERT_EQ(ask(1, guest_request::SubscribeValues{revision(), {parameter(2), parameter(1)}}), "ok");
  ASSERT_EQ(ask(2, guest_request::SubscribeValues{revision(), {parameter(1), parameter(2)}}), "ok");
  ASSERT_TRUE(relay_push_values(*publisher_, side_));
  ASSERT_EQ(side_.interest.size(), 1u);
  EXPECT_EQ(side_.interest[0], (std::vector<base::Uuid>{parameter(1), parameter(2)})) << "sorted, without repeats";
  EXPECT_EQ(received(), (std::vector<std::string>{"1 source_update", "2 source_update"}));
  ASSERT_EQ(replies.size(), 2u);
  const auto& update = std::get<guest_reply::SourceUpdate>(replies[0]);
  EXPECT_EQ(update.revision, revision()) << "the catalogue's own revision";
  ASSERT_EQ(update.values.size(), 1u) << "parameter 2 has no fresh value";
  EXPECT_TRUE(update.values[0].writable());
  EXPECT_FALSE(std::get<guest_reply::SourceUpdate>(replies[1]).values[0].writable()) << "peer 2 may not write";

  // Each step below moves peer 1's clocks and holds peer 2 as just served, so that a slow step on a
  // loaded machine does not make peer 2 due as well.
  const auto peer_1_due = [&](std::chrono::milliseconds pace, std::chrono::milliseconds text) {
    rewind_values(1, pace, text);
    rewind_values(2, 0ms, 0ms);
  };
  ASSERT_TRUE(relay_push_values(*publisher_, side_));
  EXPECT_TRUE(received().empty()) << "within 50 ms";
  peer_1_due(60ms, 900ms);
  ASSERT_TRUE(relay_push_values(*publisher_, side_));
  EXPECT_TRUE(received().empty()) << "the same text within a second";
  peer_1_due(60ms, 1000ms);
  ASSERT_TRUE(relay_push_values(*publisher_, side_));
  EXPECT_EQ(received(), (std::vector<std::string>{"1 source_update"})) << "the same text after a second";
  side_.fresh.at(parameter(1)) = state_of(parameter(1), 0.5);
  peer_1_due(60ms, 0ms);
  ASSERT_TRUE(relay_push_values(*publisher_, side_));
  EXPECT_EQ(received(), (std::vector<std::string>{"1 source_update"})) << "a change after 50 ms";

  side_.available = false;
  peer_1_due(60ms, 0ms);
  replies.clear();
  ASSERT_TRUE(relay_push_values(*publisher_, side_));
  EXPECT_EQ(received(), (std::vector<std::string>{"1 source_update"}));
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_FALSE(std::get<guest_reply::SourceUpdate>(replies[0]).available);
  EXPECT_TRUE(std::get<guest_reply::SourceUpdate>(replies[0]).values.empty());
  EXPECT_EQ(side_.interest.size(), 6u) << "interest is handed on at every push";
}

TEST_F(RelayPushes, InterestLeavesOutLapsedMembersAndHoldsAtMost1024) {
  open();
  side_.held = make_catalogue();
  // Members for a second: joining eight peers takes a while on a loaded machine.
  for (std::uint32_t peer = 1; peer <= 8; ++peer) {
    service(peer, kRead, true, 1000);
    std::vector<base::Uuid> own;
    for (std::uint32_t index = 0; index < 128; ++index) own.push_back(numbered(peer * 1000 + index));
    ASSERT_EQ(ask(peer, guest_request::SubscribeValues{numbered(9), own}), "ok");
  }
  ASSERT_TRUE(relay_push_values(*publisher_, side_));
  EXPECT_EQ(side_.interest.back().size(), 1024u);
  std::this_thread::sleep_for(1100ms);  // every member lapsed
  service(9, kRead);
  ASSERT_EQ(ask(9, guest_request::SubscribeValues{numbered(9), {numbered(1000)}}), "ok");
  ASSERT_TRUE(relay_push_values(*publisher_, side_));
  EXPECT_EQ(side_.interest.back(), (std::vector<base::Uuid>{numbered(1000)})) << "only the current member's";
}

TEST_F(RelayPushes, AudioPerPeer) {
  open();
  service(1, kListen, true, 100);
  ASSERT_EQ(ask(1, guest_request::SubscribeAudio{}), "audio_description");
  media_.block = block_of(78, 960);
  ASSERT_TRUE(relay_push_audio(*publisher_, side_));
  EXPECT_EQ(received(), (std::vector<std::string>{"1 audio"}));
  EXPECT_EQ(media_.log, (std::vector<std::string>{"after 77", "audio on"}));
  media_.log.clear();
  ASSERT_TRUE(relay_push_audio(*publisher_, side_));
  EXPECT_TRUE(received().empty()) << "one chunk in flight";
  EXPECT_EQ(media_.log, (std::vector<std::string>{"audio on"})) << "a chunk under a second in flight keeps capture";
  publisher_->peers.at(numbered(1)).audio.in_flight->sent_at -= 1s;
  media_.log.clear();
  ASSERT_TRUE(relay_push_audio(*publisher_, side_));
  EXPECT_EQ(media_.log, (std::vector<std::string>{"audio off"}));

  std::this_thread::sleep_for(200ms);  // the member lapsed: it no longer holds audio_listen
  ASSERT_TRUE(relay_push_audio(*publisher_, side_));
  EXPECT_EQ(received(), (std::vector<std::string>{"drop 1"}));
  EXPECT_FALSE(publisher_->peers.contains(numbered(1)));
}

TEST_F(RelayPushes, AudioBlockChecks) {
  open({"x-brindlex-audio-window", "x-brindlex-audio-opus", "x-brindlex-media-fanout"});
  service(1, kListen);
  ASSERT_EQ(ask(1, guest_request::SubscribeOpusWindow{numbered(50)}), "audio_window_description");
  auto& shared = publisher_->fanout_audio;
  media_.block = block_of(78, 480);
  ASSERT_TRUE(relay_push_audio(*publisher_, side_)) << "a 10 ms block with an Opus subscriber";
  EXPECT_EQ(shared.opus_cursor, 78u);
  EXPECT_EQ(shared.common_cursor, 78u);
  EXPECT_TRUE(received().empty()) << "nothing Opus can carry";
  media_.block = block_of(79, 1920);
  ASSERT_TRUE(relay_push_audio(*publisher_, side_));
  EXPECT_EQ(received(), (std::vector<std::string>{"nil opus"}));
  EXPECT_EQ(shared.common_cursor, 79u);

  shared.audio_opus = false;  // the relay's demand
  media_.log.clear();
  ASSERT_TRUE(relay_push_audio(*publisher_, side_));
  EXPECT_EQ(media_.log, (std::vector<std::string>{"audio off"})) << "nobody demands what the subscribers take";

  shared.audio_opus = true;
  media_.block = block_of(80, 9602);
  EXPECT_FALSE(relay_push_audio(*publisher_, side_)) << "9,602 samples end the publication";
}

TEST_F(RelayPushes, AudioFanoutClasses) {
  open({"x-brindlex-audio-window", "x-brindlex-media-fanout"});
  service(1, kListen);
  service(2, kListen);
  ASSERT_EQ(ask(1, guest_request::SubscribeAudioWindow{numbered(50)}), "audio_window_description");
  ASSERT_EQ(ask(2, guest_request::SubscribeAudio{}), "audio_description");
  media_.block = block_of(78, 960);
  ASSERT_TRUE(relay_push_audio(*publisher_, side_));
  EXPECT_EQ(received(), (std::vector<std::string>{"nil pcm", "nil audio"}));
  ASSERT_TRUE(relay_push_audio(*publisher_, side_));
  EXPECT_TRUE(received().empty()) << "every class has the block";
  EXPECT_EQ(media_.log.back(), "after 78");
}

TEST_F(RelayPushes, FramesPerPeer) {
  open();
  service(1, kView);
  ASSERT_EQ(ask(1, guest_request::Subscribe{800}), "ok");
  media_.frame = frame_of(8, 3);
  ASSERT_TRUE(frame_delta_is_valid(*media_.frame));
  ASSERT_TRUE(relay_push_frames(*publisher_, side_));
  EXPECT_EQ(received(), (std::vector<std::string>{"1 update"}));
  EXPECT_EQ(media_.log, (std::vector<std::string>{"frame 0 800"}));
  auto& stream = publisher_->peers.at(numbered(1)).editor;
  stream.last_frame_at = PublisherClock::now() - 1s;
  ASSERT_TRUE(relay_push_frames(*publisher_, side_));
  EXPECT_TRUE(received().empty()) << "one frame in flight";
  ASSERT_EQ(ask(1, guest_request::FrameAck{3, 8, 800}), "ok");
  ASSERT_TRUE(relay_push_frames(*publisher_, side_));
  EXPECT_TRUE(received().empty()) << "within 50 ms of the last";
  stream.last_frame_at = PublisherClock::now() - 1s;
  ASSERT_TRUE(relay_push_frames(*publisher_, side_));
  EXPECT_TRUE(received().empty()) << "the frame it holds";
  EXPECT_EQ(media_.log.back(), "frame 3 800");
  EXPECT_EQ(ask(1, guest_request::NativeInput{1, 8, 3, native_event::Pointer{PointerPhase::move, 0.5, 0.5, 0}}),
            "denied")
      << "seen, but no lease";
  media_.frame->geometry = 7;
  stream.last_frame_at = PublisherClock::now() - 1s;
  ASSERT_TRUE(relay_push_frames(*publisher_, side_));
  EXPECT_TRUE(received().empty()) << "a frame of an older geometry";
}

// The loop's pause ends when the pace lets the next frame go: 50 ms after a peer's last frame once
// its frame in flight is acknowledged, never while one is in flight; in fan-out mode 50 ms after
// the shared stream's last frame.
TEST_F(RelayPushes, NextFrameDue) {
  open();
  EXPECT_EQ(relay_next_frame_due(*publisher_), std::nullopt) << "nobody watches";
  service(1, kView);
  ASSERT_EQ(ask(1, guest_request::Subscribe{800}), "ok");
  auto& stream = publisher_->peers.at(numbered(1)).editor;
  EXPECT_EQ(relay_next_frame_due(*publisher_), *stream.last_frame_at + 50ms);
  media_.frame = frame_of(8, 3);
  ASSERT_TRUE(relay_push_frames(*publisher_, side_));
  EXPECT_EQ(received(), (std::vector<std::string>{"1 update"}));
  EXPECT_EQ(relay_next_frame_due(*publisher_), std::nullopt) << "one frame in flight";
  ASSERT_EQ(ask(1, guest_request::FrameAck{3, 8, 800}), "ok");
  const auto due = relay_next_frame_due(*publisher_);
  ASSERT_TRUE(due);
  EXPECT_EQ(*due, *stream.last_frame_at + 50ms);
  EXPECT_GT(*due, PublisherClock::now() - 1s) << "paced from the frame just sent";
}

TEST_F(RelayPushes, NextSharedFrameDue) {
  open({"x-brindlex-media-fanout"});
  service(1, kView);
  EXPECT_EQ(relay_next_frame_due(*publisher_), std::nullopt) << "not subscribed";
  ASSERT_EQ(ask(1, guest_request::Subscribe{640}), "ok");
  media_.frame = frame_of(8, 3);
  ASSERT_TRUE(relay_push_frames(*publisher_, side_));
  EXPECT_EQ(received(), (std::vector<std::string>{"nil update"}));
  EXPECT_EQ(relay_next_frame_due(*publisher_), publisher_->frame_history.last_frame_time + 50ms);
}

TEST_F(RelayPushes, SharedFramesRefusedByTheUplinkAreOfferedAgain) {
  open({"x-brindlex-media-fanout", "x-brindlex-media-lane"});  // the lane never opens: the uplink refuses
  ASSERT_NE(publisher_->connection.uplink, nullptr);
  service(1, kView);
  ASSERT_EQ(ask(1, guest_request::Subscribe{640}), "ok");
  media_.frame = frame_of(8, 3);
  for (int push = 0; push < 2; ++push) {
    publisher_->frame_history.last_frame_time = PublisherClock::now() - 1s;
    ASSERT_TRUE(relay_push_frames(*publisher_, side_));
    EXPECT_EQ(publisher_->frame_history.current, (FrameName{0, 0})) << "nothing recorded";
  }
  EXPECT_EQ(media_.log, (std::vector<std::string>{"frame 0 640", "frame 0 640"})) << "offered again";
}

// A live media lane whose frame queue holds a frame that its socket cannot take: the relay stops
// reading the lane until the queue stays full. A frame the push offers then is refused and nothing
// is recorded; once the relay reads again, a later push offers the same frame and the lane carries it.
class FullFrameQueue : public RelayPushes, public ::testing::WithParamInterface<bool> {
 protected:
  static constexpr int kLane = 1;  // the lane's connection at the relay, after the publisher's

  // Filler frames until one waits in the queue for 500 ms, which a flowing lane never lets happen (a
  // wait of 100 ms can be a sender thread starved on a loaded machine).
  bool fill_the_frame_queue() {
    auto& uplink = *publisher_->connection.uplink;
    const RelayMessage filler{MessageKind::binary, std::string(200000, '\x5a')};
    for (int offered = 0; offered < 400; ++offered) {
      bool queued = false;
      for (const auto until = Clock::now() + 500ms; !queued && Clock::now() < until;) {
        queued = uplink.try_send_frame(filler);
        if (!queued) std::this_thread::sleep_for(1ms);
      }
      if (!queued) return uplink.lane_generation() == 1;
    }
    return false;
  }
  // The lane's next binary message small enough to carry its bytes: the pushed frame, read back.
  std::optional<from_publisher::Reply> next_pushed_frame() {
    for (;;) {
      const auto event = relay_->next_of("binary", kLane, 10s);
      if (event.is_null()) return std::nullopt;
      const auto hex = NodeRelay::text_of(event, "hex");
      if (hex.empty()) continue;  // a filler
      const auto bytes = base::hex_decode(hex).value_or(std::vector<std::uint8_t>{});
      auto message = publisher_message_decode(MessageKind::binary, std::string(bytes.begin(), bytes.end()));
      if (!message || !std::holds_alternative<from_publisher::Reply>(*message)) return std::nullopt;
      return std::get<from_publisher::Reply>(std::move(*message));
    }
  }
};

TEST_P(FullFrameQueue, AFrameRefusedIsOfferedAgainAndLeavesOnTheLane) {
  const bool fanout = GetParam();
  std::vector<std::string> grants{"x-brindlex-media-lane"};
  if (fanout) grants.emplace_back("x-brindlex-media-fanout");
  open(grants, {"--lane", "1", "--hex-limit", "65536"});
  ASSERT_NE(publisher_->connection.uplink, nullptr);
  auto& uplink = *publisher_->connection.uplink;
  for (const auto deadline = Clock::now() + 10s; uplink.lane_generation() == 0 && Clock::now() < deadline;) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_EQ(uplink.lane_generation(), 1u) << "the lane is open";
  const auto upgrade = relay_->next_of("upgrade", kLane);
  ASSERT_NE(upgrade.find("lane"), nullptr);
  EXPECT_EQ(*upgrade.find("lane")->if_bool(), true);

  relay_->pause(kLane);
  const auto filling = Clock::now();
  ASSERT_TRUE(fill_the_frame_queue()) << "the lane's socket took every filler";
  ASSERT_LT(Clock::now() - filling, 5s) << "the lane must stay within the relay's 10 s between pings";

  service(1, kView);
  ASSERT_EQ(ask(1, guest_request::Subscribe{640}), "ok");
  media_.frame = frame_of(8, 3);
  auto& stream = publisher_->peers.at(numbered(1)).editor;
  const auto recorded = [&] {
    return fanout ? publisher_->frame_history.current == FrameName{8, 3}
                  : stream.in_flight_at.has_value() && stream.in_flight == FrameName{8, 3};
  };
  for (int push = 0; push < 2; ++push) {
    publisher_->frame_history.last_frame_time = PublisherClock::now() - 1s;
    ASSERT_TRUE(relay_push_frames(*publisher_, side_)) << "a refused offer is no failure";
    EXPECT_FALSE(recorded()) << "nothing recorded, push " << push;
    EXPECT_EQ(publisher_->frame_history.current, (FrameName{0, 0}));
    EXPECT_FALSE(stream.in_flight_at);
  }
  EXPECT_EQ(media_.log, (std::vector<std::string>{"frame 0 640", "frame 0 640"})) << "offered again";
  EXPECT_EQ(uplink.lane_generation(), 1u) << "the same lane all along";

  relay_->resume(kLane);
  for (const auto deadline = Clock::now() + 10s; !recorded() && Clock::now() < deadline;) {
    std::this_thread::sleep_for(10ms);
    publisher_->frame_history.last_frame_time = PublisherClock::now() - 1s;
    ASSERT_TRUE(relay_push_frames(*publisher_, side_));
  }
  ASSERT_TRUE(recorded()) << "the frame was taken once the lane drained";
  const auto pushed = next_pushed_frame();
  ASSERT_TRUE(pushed) << "the lane carried the frame";
  EXPECT_EQ(pushed->peer, fanout ? base::Uuid{} : numbered(1));
  EXPECT_TRUE(pushed->serial.is_nil());
  const auto* update = std::get_if<guest_reply::Update>(&pushed->reply);
  ASSERT_NE(update, nullptr);
  EXPECT_EQ(update->delta.sequence, 3u);
  EXPECT_EQ(update->delta.geometry, 8u);
  EXPECT_TRUE(received().empty()) << "nothing on the relay connection itself";
}

INSTANTIATE_TEST_SUITE_P(Modes, FullFrameQueue, ::testing::Values(true, false),
                         [](const auto& mode) { return mode.param ? "SharedStream" : "PerPeer"; });

TEST_F(RelayPushes, SharedFramesOnTheRelay) {
  open({"x-brindlex-media-fanout"});
  service(1, kView);
  ASSERT_EQ(ask(1, guest_request::Subscribe{640}), "ok");
  media_.frame = frame_of(8, 3);
  ASSERT_TRUE(relay_push_frames(*publisher_, side_));
  EXPECT_EQ(received(), (std::vector<std::string>{"nil update"}));
  EXPECT_EQ(publisher_->frame_history.current, (FrameName{8, 3}));
  ASSERT_EQ(ask(1, guest_request::FrameAck{3, 8, 640}), "ok");
  EXPECT_TRUE(publisher_->peers.at(numbered(1)).editor.latest.sent_at) << "the history knows the frame";
  ASSERT_TRUE(relay_push_frames(*publisher_, side_));
  EXPECT_TRUE(received().empty()) << "within 50 ms";
  publisher_->frame_history.last_frame_time -= 1s;
  ASSERT_TRUE(relay_push_frames(*publisher_, side_));
  EXPECT_TRUE(received().empty()) << "unchanged: refreshed, not sent";
  EXPECT_EQ(media_.log.back(), "frame 3 640");
  media_.frame->tiles.clear();
  media_.frame->sequence = 4;
  publisher_->frame_history.last_frame_time -= 1s;
  EXPECT_FALSE(relay_push_frames(*publisher_, side_)) << "an invalid frame ends the publication";
}

}  // namespace
}  // namespace brindlex::remote_relay
