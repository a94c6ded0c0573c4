// The pushes of editor frames, per peer and shared, from a publisher connected to the npm "ws" relay, with
// a scripted local side and scripted native media (guest_arms_fixture.hpp); what the pushes send is read
// back from the relay.
#include <gtest/gtest.h>

#include "guest_arms_fixture.hpp"
#include "brindlex/test_support/eventually.hpp"

namespace brindlex::remote_relay {
namespace {

using namespace guest_arms;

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
  stream.last_frame_at = publisher_now(*publisher_) - 1s;
  ASSERT_TRUE(relay_push_frames(*publisher_, side_));
  EXPECT_TRUE(received().empty()) << "one frame in flight";
  ASSERT_EQ(ask(1, guest_request::FrameAck{3, 8, 800}), "ok");
  ASSERT_TRUE(relay_push_frames(*publisher_, side_));
  EXPECT_TRUE(received().empty()) << "within 50 ms of the last";
  stream.last_frame_at = publisher_now(*publisher_) - 1s;
  ASSERT_TRUE(relay_push_frames(*publisher_, side_));
  EXPECT_TRUE(received().empty()) << "the frame it holds";
  EXPECT_EQ(media_.log.back(), "frame 3 800");
  EXPECT_EQ(ask(1, guest_request::NativeInput{1, 8, 3, native_event::Pointer{PointerPhase::move, 0.5, 0.5, 0}}),
            "denied")
      << "seen, but no lease";
  media_.frame->geometry = 7;
  stream.last_frame_at = publisher_now(*publisher_) - 1s;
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
  EXPECT_GT(*due, publisher_now(*publisher_) - 1s) << "paced from the frame just sent";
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
    publisher_->frame_history.last_frame_time = publisher_now(*publisher_) - 1s;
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
      if (!test_support::eventually([&] { return uplink.try_send_frame(filler); }, 500ms)) {
        return uplink.lane_generation() == 1;
      }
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
  (void)test_support::eventually([&] { return uplink.lane_generation() != 0; });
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
    publisher_->frame_history.last_frame_time = publisher_now(*publisher_) - 1s;
    ASSERT_TRUE(relay_push_frames(*publisher_, side_)) << "a refused offer is no failure";
    EXPECT_FALSE(recorded()) << "nothing recorded, push " << push;
    EXPECT_EQ(publisher_->frame_history.current, (FrameName{0, 0}));
    EXPECT_FALSE(stream.in_flight_at);
  }
  EXPECT_EQ(media_.log, (std::vector<std::string>{"frame 0 640", "frame 0 640"})) << "offered again";
  EXPECT_EQ(uplink.lane_generation(), 1u) << "the same lane all along";

  relay_->resume(kLane);
  // Each look pushes again, paced as if a second had passed since the last frame.
  (void)test_support::eventually(
      [&] {
        publisher_->frame_history.last_frame_time = publisher_now(*publisher_) - 1s;
        EXPECT_TRUE(relay_push_frames(*publisher_, side_));
        return recorded();
      },
      test_support::kEventuallyLimit, 10ms);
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
