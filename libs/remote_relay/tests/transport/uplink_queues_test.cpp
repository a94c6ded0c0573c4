// The uplink's queues and byte budget, the order in which a lane takes entries, and what an entry
// becomes on the lane (audio aged by its time in the queue).
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "../test_values.hpp"
#include "brindlex/remote_relay/media_uplink.hpp"
#include "brindlex/remote_relay/relay_transport.hpp"

namespace brindlex::remote_relay {
namespace {

using namespace std::chrono_literals;
using namespace test_values;
using Kind = UplinkQueues::Taken::Kind;

const auto kNow = UplinkQueues::Clock::now();

RelayMessage sized(std::size_t bytes, char fill = 'a') { return {MessageKind::binary, std::string(bytes, fill)}; }

TEST(UplinkQueues, ByteBudgetAndCapacity) {
  UplinkQueues queues;
  // Generation 0 stands for no open lane. This offer and the next, one byte over the entry limit,
  // return before anything is reserved, so the total stays 0.
  EXPECT_FALSE(queues.offer(sized(10), 0, kNow)) << "no lane open";
  EXPECT_FALSE(queues.offer(sized(kUplinkMaxEntryBytes + 1), 1, kNow));
  EXPECT_EQ(queues.queued_bytes(), 0u);
  // 63 entries of 20,000 make 1,260,000, and 11,000 more give 1,271,000. Another 1,000 would reach
  // 1,272,000, past 1,271,808, while 808 lands exactly on the bound, which is still allowed.
  for (int entry = 0; entry < 63; ++entry) ASSERT_TRUE(queues.offer(sized(kUplinkMaxEntryBytes), 1, kNow));
  ASSERT_TRUE(queues.offer(sized(11000), 1, kNow));
  EXPECT_EQ(queues.queued_bytes(), 1271000u);
  EXPECT_FALSE(queues.offer(sized(1000), 1, kNow));
  EXPECT_EQ(queues.queued_bytes(), 1271000u) << "a refusal gives its reservation back";
  EXPECT_TRUE(queues.offer(sized(808), 1, kNow));
  EXPECT_EQ(queues.queued_bytes(), kUplinkMaxQueuedBytes);
  EXPECT_FALSE(queues.offer(sized(1), 1, kNow));

  UplinkQueues counted;
  // One-byte entries reach the entry limit long before the byte limit. The 385th passes the budget
  // check and reserves its byte before the queue is found full, so a total of 384 shows that the
  // byte was returned.
  for (std::size_t entry = 0; entry < kUplinkBulkCapacity; ++entry) ASSERT_TRUE(counted.offer(sized(1), 1, kNow));
  EXPECT_FALSE(counted.offer(sized(1), 1, kNow)) << "the queue holds 384 entries";
  EXPECT_EQ(counted.queued_bytes(), kUplinkBulkCapacity);
}

TEST(UplinkQueues, OneFrameWaits) {
  UplinkQueues queues;
  EXPECT_FALSE(queues.offer_frame(sized(5, 'f'), 0));
  EXPECT_TRUE(queues.offer_frame(sized(5, 'f'), 3));
  EXPECT_FALSE(queues.offer_frame(sized(5, 'g'), 3)) << "a second frame while one waits";
  EXPECT_EQ(queues.queued_bytes(), 0u) << "frames are not charged";
  std::size_t in_row = 0;
  const auto taken = queues.take(in_row);
  EXPECT_EQ(taken.kind, Kind::frame);
  EXPECT_EQ(taken.generation, 3u);
  EXPECT_EQ(taken.message.payload, "fffff");
  EXPECT_EQ(queues.take(in_row).kind, Kind::none);
}

TEST(UplinkQueues, FrameGoesAfterEightQueueEntries) {
  UplinkQueues queues;
  for (int entry = 0; entry < 10; ++entry) ASSERT_TRUE(queues.offer(sized(100, static_cast<char>('0' + entry)), 1, kNow));
  ASSERT_TRUE(queues.offer_frame(sized(7, 'f'), 1));
  std::vector<char> order;
  std::size_t in_row = 0;
  for (;;) {
    auto taken = queues.take(in_row);
    if (taken.kind == Kind::none) break;
    // take reads this count but never raises it; without the increment the frame would wait until
    // all ten entries had gone.
    if (taken.kind == Kind::bulk) ++in_row;  // as the lane counts what it sends
    order.push_back(taken.message.payload.front());
  }
  // Entries 0 to 7 bring the count to 8, the frame goes and sets it to 0, and 8 and 9 follow.
  EXPECT_EQ(std::string(order.begin(), order.end()), "01234567f89");
  EXPECT_EQ(queues.queued_bytes(), 0u);

  // With the queue empty a frame goes at once and the count starts again.
  ASSERT_TRUE(queues.offer_frame(sized(7, 'g'), 1));
  // 5 is below the limit of 8, so it is the empty queue that lets the frame through here.
  in_row = 5;
  EXPECT_EQ(queues.take(in_row).kind, Kind::frame);
  EXPECT_EQ(in_row, 0u);
}

TEST(UplinkQueues, DrainGivesTheBudgetBackAndCloseRefuses) {
  UplinkQueues queues;
  for (int entry = 0; entry < 100; ++entry) ASSERT_TRUE(queues.offer(sized(10000), 2, kNow));
  ASSERT_TRUE(queues.offer_frame(sized(9), 2));
  EXPECT_EQ(queues.queued_bytes(), 1000000u);
  queues.drain();
  EXPECT_EQ(queues.queued_bytes(), 0u);
  std::size_t in_row = 0;
  EXPECT_EQ(queues.take(in_row).kind, Kind::none);
  // A drain leaves the queues open; only close makes later offers fail.
  EXPECT_TRUE(queues.offer(sized(1), 3, kNow));
  queues.close();
  EXPECT_EQ(queues.queued_bytes(), 0u);
  EXPECT_FALSE(queues.offer(sized(1), 3, kNow));
  EXPECT_FALSE(queues.offer_frame(sized(1), 3));
}

PcmAudioRecord pcm(std::uint32_t age) {
  PcmAudioRecord record{kRequest, kOther, 7, 48000, age, {}};
  // The values run from -9000 to 1919 * 17 - 9000 = 23623, so each fits a signed 16-bit sample.
  for (int sample = 0; sample < 1920; ++sample) record.samples.push_back(static_cast<std::int16_t>(sample * 17 - 9000));
  return record;
}

RelayMessage queued_reply(const GuestReply& reply) { return publisher_reply_encode(kRequest, kOther, reply).value(); }

// Decodes the message again, so the age checked is the one written into the bytes. A reply that is
// neither kind of audio makes std::get throw, which fails the test.
std::uint32_t age_of(const RelayMessage& message) {
  auto reply = media_uplink_read_back(message.kind, message.payload).value();
  if (auto* audio = std::get_if<guest_reply::Audio>(&reply.reply)) return audio->record.age;
  return std::get<guest_reply::AudioWindow>(reply.reply).record.audio.age;
}

TEST(UplinkEntry, AudioAgesByItsTimeInTheQueue) {
  const GuestReply audio = guest_reply::Audio{pcm(150000)};
  const GuestReply window = guest_reply::AudioWindow{AudioWindowRecord{kOther, 4, 9, pcm(150000), std::nullopt, false}};
  struct Case {
    const char* name;
    GuestReply reply;
    std::chrono::microseconds waited;
    std::optional<std::uint32_t> age;  // nothing: dropped
  };
  // Each record starts at 150,000 us, so 40 ms gives 190,000 and 50,000 us gives exactly 200,000,
  // which is kept; one more is dropped. 2,000 hours is 7.2e12 us, more than 32 bits hold, and must
  // end as too old instead of wrapping to a smaller age.
  const std::vector<Case> cases{
      {"pcm, 40 ms", audio, 40ms, 190000},
      {"pcm, exactly at the bound", audio, 50000us, 200000},
      {"pcm, 1 us past the bound", audio, 50001us, std::nullopt},
      {"pcm, 60 ms", audio, 60ms, std::nullopt},
      {"pcm, an hour (saturates)", audio, std::chrono::hours(2000), std::nullopt},
      {"window, 40 ms", window, 40ms, 190000},
      {"window, 60 ms", window, 60ms, std::nullopt},
  };
  for (const auto& c : cases) {
    auto prepared = uplink_prepare_entry(queued_reply(c.reply), c.waited);
    ASSERT_TRUE(prepared) << c.name;
    // The outer result tells whether the entry could be read, the inner optional whether it is
    // still to be sent. A dropped record is a success with nothing inside.
    ASSERT_EQ(prepared->has_value(), c.age.has_value()) << c.name;
    if (c.age) {
      EXPECT_EQ((*prepared)->kind, MessageKind::binary) << c.name;
      EXPECT_EQ(age_of(**prepared), *c.age) << c.name;
    }
  }
}

TEST(UplinkEntry, OtherRepliesPassAndNonRepliesAreRefused) {
  // A reply without audio has no age, so five seconds of waiting must leave it equal to what was
  // queued.
  const auto ok = queued_reply(guest_reply::Ok{});
  auto prepared = uplink_prepare_entry(ok, 5s);
  ASSERT_TRUE(prepared && *prepared);
  EXPECT_EQ(**prepared, ok);
  // These must come back as errors, not as empty optionals: an error ends the lane, an empty
  // optional only skips the entry.
  for (const auto& [name, message] : std::vector<std::pair<const char*, RelayMessage>>{
           {"pong", RelayMessage{MessageKind::text, R"({"type":"pong"})"}},
           {"drop_peer", RelayMessage{MessageKind::text, R"({"type":"drop_peer","peer":")" + kRequest.to_string() + "\"}"}},
           {"not JSON", RelayMessage{MessageKind::text, "{"}},
           {"short binary", sized(75)},
       }) {
    auto refused = uplink_prepare_entry(message, 0s);
    ASSERT_FALSE(refused) << name;
    EXPECT_EQ(refused.error().kind, RelayLinkError::Kind::rejected) << name;
  }
}

}  // namespace
}  // namespace brindlex::remote_relay
