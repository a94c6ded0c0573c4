// The pushes of values and audio from a publisher connected to the npm "ws" relay, with a scripted local
// side and scripted native media (guest_arms_fixture.hpp); what the pushes send is read back from the relay.
#include <gtest/gtest.h>

#include "guest_arms_fixture.hpp"

namespace brindlex::remote_relay {
namespace {

using namespace guest_arms;

// Follows one subscription by two peers through the value push's pacing: at least 50 ms between
// updates to a peer, and a full second before unchanged text is repeated. Rewinding the peers'
// clocks stands in for waiting.
TEST_F(RelayPushes, Values) {
  open();
  side_.held = make_catalogue();
  // Parameter 2 gets no fresh value although both peers ask for it, so an update must leave it
  // out.
  side_.fresh = {{parameter(1), state_of(parameter(1), 0.25)}};
  // The peers differ only in the write right, which decides the writable flag each one sees for
  // the same parameter.
  service(1, kRead | kWrite);
  service(2, kRead);
  // The two lists name the same parameters in opposite orders, so the merged interest below shows
  // both the sorting and the removal of repeats.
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
    // The first amount ages the 50 ms pace and the second the one-second repeat limit. With 60 and
    // 900 ms the pace has passed but the repeat limit has not, so nothing is sent; 60 and 1000 ms
    // satisfies both.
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
  // New text needs only the pace to have passed, so the repeat clock is left where it is in the
  // next step.
  side_.fresh.at(parameter(1)) = state_of(parameter(1), 0.5);
  peer_1_due(60ms, 0ms);
  ASSERT_TRUE(relay_push_values(*publisher_, side_));
  EXPECT_EQ(received(), (std::vector<std::string>{"1 source_update"})) << "a change after 50 ms";

  // Losing the source changes the text, so the update goes out after 60 ms without waiting for the
  // repeat limit, and it carries no values.
  side_.available = false;
  peer_1_due(60ms, 0ms);
  // Emptied so that replies[0] is the update from the coming push and not one from an earlier
  // step.
  replies.clear();
  ASSERT_TRUE(relay_push_values(*publisher_, side_));
  EXPECT_EQ(received(), (std::vector<std::string>{"1 source_update"}));
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_FALSE(std::get<guest_reply::SourceUpdate>(replies[0]).available);
  EXPECT_TRUE(std::get<guest_reply::SourceUpdate>(replies[0]).values.empty());
  // Six pushes were made above, including two that sent nothing; the local side must hear of the
  // interest even when no peer is due.
  EXPECT_EQ(side_.interest.size(), 6u) << "interest is handed on at every push";
}

TEST_F(RelayPushes, InterestLeavesOutLapsedMembersAndHoldsAtMost1024) {
  open();
  side_.held = make_catalogue();
  // Members for a second: joining eight peers takes a while on a loaded machine.
  for (std::uint32_t peer = 1; peer <= 8; ++peer) {
    service(peer, kRead, true, 1000);
    std::vector<base::Uuid> own;
    // Each peer gets its own range, 1000 to 1127 for peer 1 and 2000 to 2127 for peer 2, so no ids
    // merge and 8 x 128 gives exactly 1024.
    for (std::uint32_t index = 0; index < 128; ++index) own.push_back(numbered(peer * 1000 + index));
    ASSERT_EQ(ask(peer, guest_request::SubscribeValues{numbered(9), own}), "ok");
  }
  ASSERT_TRUE(relay_push_values(*publisher_, side_));
  EXPECT_EQ(side_.interest.back().size(), 1024u);
  // Past the 1000 ms membership given above, so the eight lists must vanish from the interest
  // although the peers never unsubscribed.
  clock_->advance(1100ms);  // every member lapsed
  service(9, kRead);
  ASSERT_EQ(ask(9, guest_request::SubscribeValues{numbered(9), {numbered(1000)}}), "ok");
  ASSERT_TRUE(relay_push_values(*publisher_, side_));
  EXPECT_EQ(side_.interest.back(), (std::vector<base::Uuid>{numbered(1000)})) << "only the current member's";
}

// Follows one listener without fan-out: one chunk at a time, capture kept on only while that chunk
// is recent, and removal once the membership lapses.
TEST_F(RelayPushes, AudioPerPeer) {
  open();
  service(1, kListen, true, 100);
  ASSERT_EQ(ask(1, guest_request::SubscribeAudio{}), "audio_description");
  media_.block = block_of(78, 960);
  ASSERT_TRUE(relay_push_audio(*publisher_, side_));
  EXPECT_EQ(received(), (std::vector<std::string>{"1 audio"}));
  // The push asks the media for what follows block 77, receives 78, and then states that capture
  // is wanted.
  EXPECT_EQ(media_.log, (std::vector<std::string>{"after 77", "audio on"}));
  media_.log.clear();
  ASSERT_TRUE(relay_push_audio(*publisher_, side_));
  EXPECT_TRUE(received().empty()) << "one chunk in flight";
  // No "after" entry this time: while a chunk is unacknowledged the push does not even ask for
  // another block.
  EXPECT_EQ(media_.log, (std::vector<std::string>{"audio on"})) << "a chunk under a second in flight keeps capture";
  // Ages the chunk to a full second, from which point a listener that does not acknowledge no
  // longer keeps capture running.
  publisher_->peers.at(numbered(1)).audio.in_flight->sent_at -= 1s;
  media_.log.clear();
  ASSERT_TRUE(relay_push_audio(*publisher_, side_));
  EXPECT_EQ(media_.log, (std::vector<std::string>{"audio off"}));

  // 200 ms exceeds the 100 ms membership. The push itself notices the lapse and drops the peer,
  // yet still succeeds, because one departing listener does not end the publication.
  clock_->advance(200ms);  // the member lapsed: it no longer holds audio_listen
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
  // The cursors move past a block that could not be sent, so the next push asks for a newer one
  // instead of meeting the same block again.
  EXPECT_EQ(shared.opus_cursor, 78u);
  EXPECT_EQ(shared.common_cursor, 78u);
  EXPECT_TRUE(received().empty()) << "nothing Opus can carry";
  media_.block = block_of(79, 1920);
  ASSERT_TRUE(relay_push_audio(*publisher_, side_));
  // The entry names nil where a push to a single peer shows its number: with fan-out one message
  // serves the whole class.
  EXPECT_EQ(received(), (std::vector<std::string>{"nil opus"}));
  EXPECT_EQ(shared.common_cursor, 79u);

  // The peer is still subscribed, but with fan-out the relay's demand decides as well; without it
  // capture is turned off and no block is fetched.
  shared.audio_opus = false;  // the relay's demand
  media_.log.clear();
  ASSERT_TRUE(relay_push_audio(*publisher_, side_));
  EXPECT_EQ(media_.log, (std::vector<std::string>{"audio off"})) << "nobody demands what the subscribers take";

  shared.audio_opus = true;
  media_.block = block_of(80, 9602);
  // An oversized block makes the push return false, unlike the short block above, which was passed
  // over with a successful return.
  EXPECT_FALSE(relay_push_audio(*publisher_, side_)) << "9,602 samples end the publication";
}

// Two peers take the same block in different forms, and each form is sent once. The second push
// asks for what follows 78, since both classes have already moved past that block.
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

}  // namespace
}  // namespace brindlex::remote_relay
