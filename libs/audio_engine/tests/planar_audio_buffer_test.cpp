/*
 * Tests the limits and the clearing of planar buffers through the public interface. Creation runs
 * from a table of sizes with the expected message for each, and prepare() is tried inside, at and
 * beyond a small bound.
 */
#include "brindlex/audio_engine/planar_audio_buffer.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

namespace brindlex::audio_engine {
namespace {

struct CreateCase {
  std::uint64_t channels;
  std::uint64_t bound;
  // The exact message expected, or nothing when creation must succeed.
  std::optional<std::string> error;
};

TEST(PlanarAudioBuffer, CreateChecksChannelsFirstThenTheBound) {
  const std::string channels = "audio channel count must be between 1 and 64";
  const std::string bound = "audio block bound must be between 1 and 8192 frames";
  // The rows {65, 0} and {65, 8193} break both limits and must report the channels, which pins the
  // order of the checks. The accepted rows are the two extremes, 1 x 1 and 64 x 8192.
  const CreateCase cases[] = {
      {1, 1, std::nullopt},  {64, 8192, std::nullopt}, {0, 512, channels},
      {65, 512, channels},   {65, 0, channels},        {65, 8193, channels},
      {2, 0, bound},         {2, 8193, bound},
  };
  for (const CreateCase& test : cases) {
    auto buffer = PlanarAudioBuffer::make(test.channels, test.bound);
    if (test.error) {
      ASSERT_FALSE(buffer.has_value()) << test.channels << " x " << test.bound;
      EXPECT_EQ(buffer.error().text(), *test.error);
    } else {
      ASSERT_TRUE(buffer.has_value()) << test.channels << " x " << test.bound;
      EXPECT_EQ(buffer->channel_count(), test.channels);
      EXPECT_EQ(buffer->block_bound(), test.bound);
      for (std::uint64_t channel = 0; channel < test.channels; ++channel) {
        ASSERT_EQ(buffer->channel(channel).size(), test.bound);
        for (float sample : buffer->channel(channel)) {
          ASSERT_EQ(sample, 0.0F);
        }
      }
    }
  }
}

TEST(PlanarAudioBuffer, PrepareZeroesOnlyTheBlockAndChecksItsLength) {
  auto buffer = PlanarAudioBuffer::make(2, 16);
  ASSERT_TRUE(buffer.has_value());
  for (std::uint64_t channel = 0; channel < 2; ++channel) {
    for (float& sample : buffer->channel(channel)) {
      // Fresh samples are already zero, so they are set to 1 to show which ones prepare() clears.
      sample = 1.0F;
    }
  }
  ASSERT_TRUE(buffer->prepare(4).has_value());
  for (std::uint64_t channel = 0; channel < 2; ++channel) {
    for (std::uint64_t frame = 0; frame < 16; ++frame) {
      EXPECT_EQ(buffer->channel(channel)[frame], frame < 4 ? 0.0F : 1.0F);
    }
  }
  // The nearest lengths outside 1 to 16, one on each side.
  for (std::uint64_t frames : {std::uint64_t{0}, std::uint64_t{17}}) {
    auto prepared = buffer->prepare(frames);
    ASSERT_FALSE(prepared.has_value()) << frames;
    EXPECT_EQ(prepared.error().text(), "audio frame count must be between 1 and 16");
  }
  // A block as long as the bound is still allowed.
  EXPECT_TRUE(buffer->prepare(16).has_value());
}

}  // namespace
}  // namespace brindlex::audio_engine
