#pragma once
// Planar sample buffers for one audio port: a fixed number of channels, each as long as the block
// bound, allocated once so that preparing a block never allocates.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "brindlex/base/error.hpp"

namespace brindlex::audio_engine {

inline constexpr std::uint64_t kMaximumPortChannels = 64;
inline constexpr std::uint64_t kMaximumBlockFrames = 8192;

struct AudioBufferError {
  enum class Kind { channel_count, block_bound, frame_count };
  Kind kind;
  std::uint64_t block_bound = 0;  // for frame_count: the buffer's bound

  [[nodiscard]] std::string text() const;
};

class PlanarAudioBuffer {
 public:
  // Channels 1..=64, block bound 1..=8192 frames; the channel check comes first.
  [[nodiscard]] static base::Result<PlanarAudioBuffer, AudioBufferError> make(
      std::uint64_t channels, std::uint64_t block_bound);

  // Frames 1..=bound; zeroes the first `frames` samples of every channel.
  [[nodiscard]] base::Result<void, AudioBufferError> prepare(std::uint64_t frames) noexcept;  // real-time

  [[nodiscard]] std::uint64_t channel_count() const noexcept { return channels_.size(); }
  [[nodiscard]] std::uint64_t block_bound() const noexcept { return block_bound_; }
  [[nodiscard]] std::span<float> channel(std::uint64_t index) noexcept { return channels_[index]; }
  [[nodiscard]] std::span<const float> channel(std::uint64_t index) const noexcept {
    return channels_[index];
  }
  // Stable pointers to each channel's first sample, for audio buffer tables of plugin ABIs.
  [[nodiscard]] float* channel_data(std::uint64_t index) noexcept { return channels_[index].data(); }

 private:
  PlanarAudioBuffer(std::uint64_t channels, std::uint64_t block_bound);
  std::vector<std::vector<float>> channels_;
  std::uint64_t block_bound_;
};

}  // namespace brindlex::audio_engine
