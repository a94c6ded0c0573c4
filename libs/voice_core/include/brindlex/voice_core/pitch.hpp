#pragma once
// Two pitch detectors of the YIN family. track_pitch runs offline over a whole source on the
// analysis worker, one frame every 10 ms, through the FFT; LivePitchTracker runs on the audio
// thread over the last 60 ms of the voice input, decimated towards 16 kHz.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "brindlex/voice_core/lag_differences.hpp"

namespace brindlex::voice_core {

struct PitchFrame {
  std::uint64_t position = 0;  // offline: sample index of the frame centre; live: 0
  float f0_hz = 0;
  float midi = 0;
  float confidence = 0;
  float level_db = 0;
  std::uint8_t voiced = 0;
};

// The worker's checks, asked between frames: whether the job is stale, and how far it got.
struct AnalysisHooks {
  std::function<bool()> is_stale;
  std::function<void(float)> report_progress;
};

struct OfflinePitchSettings {
  std::size_t window = 0;
  std::size_t transform = 0;
  std::size_t hop = 0;
  std::size_t shortest_lag = 0;
  std::size_t longest_lag = 0;
  static OfflinePitchSettings for_rate(float sample_rate) noexcept;
};

// The frames of a source; nothing when the job became stale, an empty list when the source is
// shorter than one window.
[[nodiscard]] std::optional<std::vector<PitchFrame>> track_pitch(std::span<const float> samples, float sample_rate,
                                                                 const AnalysisHooks& hooks = {});
// Turns an isolated octave jump between two matching neighbours back to their note.
void repair_octave_jumps(std::vector<PitchFrame>& frames) noexcept;

// 12 log2(f0 / 440) + 69.
[[nodiscard]] float midi_of(float f0_hz) noexcept;

class LivePitchTracker {
 public:
  explicit LivePitchTracker(float sample_rate);

  // The owner writes each new mono sample, then tells update how many it wrote.
  void write(float sample) noexcept;                         // real-time
  const PitchFrame& update(std::uint64_t written) noexcept;  // real-time
  [[nodiscard]] const PitchFrame& latest() const noexcept { return latest_; }

  [[nodiscard]] std::size_t ring_length() const noexcept { return ring_.size(); }
  [[nodiscard]] std::size_t decimation() const noexcept { return decimation_; }
  [[nodiscard]] std::size_t frame_length() const noexcept { return frame_.size(); }
  [[nodiscard]] std::size_t hop() const noexcept { return hop_; }
  [[nodiscard]] std::uint64_t filled() const noexcept { return filled_; }
  [[nodiscard]] bool analysed() const noexcept { return analysed_; }

 private:
  void analyse() noexcept;  // real-time

  std::vector<float> ring_;
  std::uint64_t write_index_ = 0;
  std::uint64_t filled_ = 0;
  std::uint64_t pending_ = 0;
  std::size_t decimation_;
  std::vector<float> frame_;
  std::vector<float> cmnd_;
  std::size_t longest_lag_;
  std::size_t hop_;
  PitchFrame latest_;
  bool analysed_ = false;
  float sample_rate_;
  LagKernel kernel_;
};

// Here rather than in the library's sources: it runs once a sample, and a call would cost more.
inline void LivePitchTracker::write(float sample) noexcept {
  ring_[write_index_] = sample;
  if (++write_index_ == ring_.size()) write_index_ = 0;
  if (filled_ < ring_.size()) ++filled_;
}

}  // namespace brindlex::voice_core
