/*
 * Feeds sine chunks to the Opus chunk encoder and tests how many packets come back, which chunks
 * are refused and when the stream is marked as reset. The encoder keeps state between calls, so
 * the order of calls within a test matters. The last test decodes the packets with libopus and
 * compares them with the source, to show that joined chunks sound continuous.
 */
#include <gtest/gtest.h>
#include <opus/opus.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "brindlex/remote_relay/opus_encoder.hpp"
#include "test_values.hpp"

namespace brindlex::remote_relay {
namespace {

using namespace test_values;

// `samples` interleaved stereo samples of a 440 Hz sine, from frame `position` on.
PcmAudioRecord sine_chunk(std::uint64_t sequence, std::uint64_t position, std::size_t samples = 9600) {
  PcmAudioRecord chunk{kRequest, kOther, sequence, position, 0, {}};
  for (std::size_t index = 0; index < samples; ++index) {
    // Dividing the index by two gives the left and right samples of a frame the same time.
    // Counting from position keeps the phase running across chunks: 9600 samples from frame 0 end
    // where a chunk at frame 4800 begins.
    const double t = static_cast<double>(position + index / 2) / 48000.0;
    chunk.samples.push_back(static_cast<std::int16_t>(std::lround(12000.0 * std::sin(2 * std::numbers::pi * 440.0 * t))));
  }
  return chunk;
}

// One packet takes 960 stereo frames, or 1920 samples, so 1920 samples give one packet and 9600
// give five.
TEST(OpusChunkEncoder, PacketsPerChunkAndRefusals) {
  auto encoder = opus_chunk_encoder_new().value();
  EXPECT_EQ(opus_chunk_encode(encoder, sine_chunk(1, 0, 1920), 1)->packets.size(), 1U);
  const auto five = opus_chunk_encode(encoder, sine_chunk(2, 960, 9600), 1).value();
  EXPECT_EQ(five.packets.size(), 5U);
  for (const auto& packet : five.packets) {
    EXPECT_GE(packet.size(), 1U);
    EXPECT_LE(packet.size(), kMaxOpusPacketBytes);
  }
  // 11520 would be six whole packets, one above the limit; the other counts are empty or not a
  // multiple of 1920.
  for (std::size_t samples : {0, 1919, 1921, 3000, 11520}) {
    EXPECT_FALSE(opus_chunk_encode(encoder, sine_chunk(3, 0, samples), 1).has_value()) << samples;
  }
  auto old = sine_chunk(3, 0, 1920);
  old.age = 200001;
  EXPECT_FALSE(opus_chunk_encode(encoder, old, 1).has_value());
  old.age = 200000;
  EXPECT_TRUE(opus_chunk_encode(encoder, old, 1).has_value());
  auto nil = sine_chunk(4, 0, 1920);
  nil.runtime = {};
  EXPECT_FALSE(opus_chunk_encode(encoder, nil, 1).has_value());
  auto unnumbered = sine_chunk(0, 0, 1920);
  EXPECT_FALSE(opus_chunk_encode(encoder, unnumbered, 1).has_value());
}

// Each chunk here lasts 4800 frames, so a stream that starts at 1000 continues at 5800 and then at
// 10600. A reset is expected wherever the start or the stream key departs from that.
TEST(OpusChunkEncoder, ContinuityResetsAndRepeats) {
  auto encoder = opus_chunk_encoder_new().value();
  const auto first = opus_chunk_encode(encoder, sine_chunk(1, 1000), 7).value();
  EXPECT_TRUE(first.reset) << "a new encoder always starts with a reset";
  const auto next = opus_chunk_encode(encoder, sine_chunk(2, 1000 + 4800), 7).value();
  EXPECT_FALSE(next.reset) << "start + 4,800 frames continues";
  EXPECT_EQ(opus_chunk_encode(encoder, sine_chunk(2, 1000 + 4800), 7).value(), next) << "a repeat is the cached result";
  // The repeat before this must not move the expected position on, or this chunk would be taken
  // for a gap.
  EXPECT_FALSE(opus_chunk_encode(encoder, sine_chunk(3, 1000 + 9600), 7)->reset) << "and the stream still continues";
  EXPECT_TRUE(opus_chunk_encode(encoder, sine_chunk(4, 1000 + 14401), 7)->reset) << "one frame late";
  // 19201 is 14401 plus 4800, so the position fits and only the change of key from 7 to 8 can
  // cause the reset.
  EXPECT_TRUE(opus_chunk_encode(encoder, sine_chunk(5, 1000 + 19201), 8)->reset) << "another stream, lined up";
  // The same chunk under another key is not a repeat.
  EXPECT_TRUE(opus_chunk_encode(encoder, sine_chunk(5, 1000 + 19201), 9)->reset);
}

TEST(OpusChunkEncoder, LibopusDecodesContinuousChunksWithoutADiscontinuity) {
  auto encoder = opus_chunk_encoder_new().value();
  int error = OPUS_OK;
  OpusDecoder* decoder = opus_decoder_create(48000, 2, &error);
  ASSERT_EQ(error, OPUS_OK);
  std::vector<float> decoded;
  std::vector<float> block(960 * 2);
  for (std::uint64_t index = 0; index < 10; ++index) {
    // Sequences start at 1 because the encoder refuses 0.
    const auto packets = opus_chunk_encode(encoder, sine_chunk(index + 1, index * 4800), 1).value();
    EXPECT_EQ(packets.reset, index == 0);
    for (const auto& packet : packets.packets) {
      const int frames = opus_decode_float(decoder, packet.data(), static_cast<opus_int32>(packet.size()), block.data(), 960, 0);
      ASSERT_EQ(frames, 960);
      decoded.insert(decoded.end(), block.begin(), block.end());
    }
  }
  opus_decoder_destroy(decoder);
  // The decoded left channel is the sine, late by the codec's delay: find the delay, then compare
  // sample by sample after the codec's start-up. A reset at a chunk join shows as a burst of error
  // there.
  const auto source = [](std::size_t frame) { return 12000.0 / 32768.0 * std::sin(2 * std::numbers::pi * 440.0 * static_cast<double>(frame) / 48000.0); };
  const std::size_t frames = decoded.size() / 2;
  std::size_t delay = 0;
  double best = 1e30;
  for (std::size_t candidate = 0; candidate < 2000; ++candidate) {
    double total = 0;
    // Skipping the first 4800 frames avoids the codec's start-up and also keeps frame - candidate
    // from wrapping below zero, as candidate stays under 2000.
    for (std::size_t frame = 4800; frame < 9600; ++frame) total += std::abs(decoded[2 * frame] - source(frame - candidate));
    if (total < best) {
      best = total;
      delay = candidate;
    }
  }
  double worst = 0;
  for (std::size_t frame = 4800; frame < frames; ++frame) {
    worst = std::max(worst, std::abs(decoded[2 * frame] - source(frame - delay)));
  }
  // The sine peaks at 12000 / 32768, about 0.37, so the tolerance is roughly a twentieth of the
  // signal.
  EXPECT_LT(worst, 0.02) << "at a delay of " << delay << " frames";
}

}  // namespace
}  // namespace brindlex::remote_relay
