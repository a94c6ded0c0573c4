/*
 * Checks the sizes of a port's planar buffers, builds them and clears them for each block. Both
 * size checks in make() run before the constructor allocates, so prepare() only has the frame
 * count left to check and writes into memory that already exists.
 */
#include "brindlex/audio_engine/planar_audio_buffer.hpp"

#include <algorithm>

namespace brindlex::audio_engine {

std::string AudioBufferError::text() const {
  switch (kind) {
    case Kind::channel_count:
      return "audio channel count must be between 1 and 64";
    case Kind::block_bound:
      return "audio block bound must be between 1 and 8192 frames";
    case Kind::frame_count:
      return "audio frame count must be between 1 and " + std::to_string(block_bound);
  }
  return {};
}

PlanarAudioBuffer::PlanarAudioBuffer(std::uint64_t channels, std::uint64_t block_bound)
    : channels_(channels, std::vector<float>(block_bound, 0.0F)), block_bound_(block_bound) {}

base::Result<PlanarAudioBuffer, AudioBufferError> PlanarAudioBuffer::make(std::uint64_t channels,
                                                                          std::uint64_t block_bound) {
  if (channels < 1 || channels > kMaximumPortChannels) {
    return std::unexpected(AudioBufferError{AudioBufferError::Kind::channel_count});
  }
  if (block_bound < 1 || block_bound > kMaximumBlockFrames) {
    return std::unexpected(AudioBufferError{AudioBufferError::Kind::block_bound});
  }
  // The constructor checks nothing itself; it relies on the limits above, at most 64 channels of
  // 8192 samples.
  return PlanarAudioBuffer(channels, block_bound);
}

base::Result<void, AudioBufferError> PlanarAudioBuffer::prepare(std::uint64_t frames) noexcept {
  if (frames < 1 || frames > block_bound_) {
    return std::unexpected(AudioBufferError{AudioBufferError::Kind::frame_count, block_bound_});
  }
  for (auto& samples : channels_) {
    // Samples past `frames` keep their old values: after prepare(4) with a bound of 16, samples 4
    // to 15 are untouched.
    std::fill_n(samples.begin(), frames, 0.0F);
  }
  return {};
}

}  // namespace brindlex::audio_engine
