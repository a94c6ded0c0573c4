/*
 * Checks how guest replies become mirror messages: audio leaves as a binary record, the other
 * replies tried here as JSON text. The audio test encodes a chunk, reads the payload back with the
 * relay's decoder, then spoils one field at a time to see the encoder refuse it. The text test
 * pins the exact bytes of a short reply and tries both sides of the size limit.
 */
#include <gtest/gtest.h>

#include <string>

#include "brindlex/plugin_host/outbound/mirror_message.hpp"

namespace brindlex::plugin_host::outbound {
namespace {

namespace rr = remote_relay;

OutboundAudioChunk chunk(std::size_t samples = 9600) {
  OutboundAudioChunk out;
  // By default the samples run from -4000 to 5599, covering both signs; the unsigned subtraction
  // wraps below 4000 and the cast to 16 bits brings back the negative value.
  for (std::size_t index = 0; index < samples; ++index) out.samples.push_back(static_cast<std::int16_t>(index - 4000));
  out.tag_a.fill(0xa1);
  out.tag_b.fill(0xb2);
  out.cursor = 12;
  out.start_frame = 96000;
  out.latency_us = 200000;
  return out;
}

TEST(MirrorMessage, AudioChunksBecomeQxa4Records) {
  const auto message = guest_reply_encode_message(outbound_chunk_audio_reply(chunk())).value();
  EXPECT_EQ(message.kind, rr::MessageKind::binary);
  // 9,600 samples of two bytes make 19,200, which leaves 76 bytes for the rest of the record.
  EXPECT_EQ(message.payload.size(), 19276U);
  EXPECT_EQ(message.payload.substr(0, 4), "QXA4");
  // What the mirror's client reads back: the chunk's tags, cursor, start and latency.
  const auto read = rr::guest_reply_message_decode(rr::MessageKind::binary, message.payload).value();
  const auto& record = std::get<rr::guest_reply::Audio>(read).record;
  EXPECT_EQ(record.instance.bytes(), chunk().tag_a);
  EXPECT_EQ(record.runtime.bytes(), chunk().tag_b);
  EXPECT_EQ(record.sequence, 12U);
  EXPECT_EQ(record.position, 96000U);
  EXPECT_EQ(record.age, 200000U);
  EXPECT_EQ(record.samples, chunk().samples);

  auto untagged = chunk();
  untagged.tag_a.fill(0);
  EXPECT_FALSE(guest_reply_encode_message(outbound_chunk_audio_reply(untagged)).has_value());
  auto late = chunk();
  // One above the 200,000 that passed earlier, so this pins the exact limit.
  late.latency_us = 200001;
  EXPECT_FALSE(guest_reply_encode_message(outbound_chunk_audio_reply(late)).has_value());
  EXPECT_FALSE(guest_reply_encode_json_text(outbound_chunk_audio_reply(chunk())).has_value())
      << "a media reply is never written as JSON";
}

TEST(MirrorMessage, OtherRepliesAreJsonTextWithinTheBound) {
  const auto ok = guest_reply_encode_message(rr::guest_reply::Ok{}).value();
  EXPECT_EQ(ok.kind, rr::MessageKind::text);
  EXPECT_EQ(ok.payload, R"({"type":"ok"})");

  // A reply whose text is exactly 32,768 bytes, and one byte more.
  const std::string head = R"({"type":"joined","member":"00000000-0000-0000-0000-000000000000","resume_token":")";
  const auto joined = [&](std::size_t bytes) {
    // The head takes 81 bytes and the closing quote and brace 2, so 32,768 gives a token of 32,685
    // letters. The letter needs no escape and counts as one byte.
    return rr::GuestReply{rr::guest_reply::Joined{base::Uuid{}, std::string(bytes - head.size() - 2, 'a')}};
  };
  const auto at_bound = guest_reply_encode_message(joined(32768));
  ASSERT_TRUE(at_bound.has_value());
  EXPECT_EQ(at_bound->payload.size(), 32768U);
  EXPECT_EQ(at_bound->kind, rr::MessageKind::text);
  EXPECT_FALSE(guest_reply_encode_message(joined(32769)).has_value());
}

}  // namespace
}  // namespace brindlex::plugin_host::outbound
