#pragma once
// The two effects after the sampler: a band vocoder that lays the voice's spectral envelope on a
// carrier, and a small room of eight feedback combs. Both keep all their memory from creation on.

#include <array>
#include <cstdint>
#include <vector>

namespace brindlex::voice_core {

struct StereoSample {
  float left = 0;
  float right = 0;
};

struct Biquad {
  float b0 = 0, b1 = 0, b2 = 0, a1 = 0, a2 = 0, z1 = 0, z2 = 0;
  float process(float x) noexcept {  // real-time
    const float o = b0 * x + z1;
    z1 = b1 * x - a1 * o + z2;
    z2 = b2 * x - a2 * o;
    return o;
  }
};

struct VocoderSettings {
  std::uint64_t band_request = 24;
  float attack_ms = 5;
  float release_ms = 100;
  float clarity = 0.65f;
};

class Vocoder {
 public:
  static constexpr std::size_t kMaxBands = 32;
  explicit Vocoder(float sample_rate);

  // Request below 18 gives 12 bands, below 28 gives 24, else 32.
  [[nodiscard]] static std::size_t bands_for_request(std::uint64_t request) noexcept;
  [[nodiscard]] std::size_t band_count() const noexcept { return band_count_; }
  [[nodiscard]] const Biquad& band_filter(std::size_t band) const noexcept { return modulator_[band]; }
  [[nodiscard]] float band_centre(std::size_t band) const noexcept { return centres_[band]; }
  [[nodiscard]] float band_q() const noexcept { return q_; }

  // Brings the band layout up to date; nothing changes when the band count is the same.
  void configure(std::uint64_t band_request) noexcept;  // real-time
  StereoSample process(float modulator, float carrier_left, float carrier_right,
                       const VocoderSettings& settings) noexcept;  // real-time
  void clear() noexcept;  // real-time

 private:
  float sample_rate_;
  std::size_t band_count_ = 0;
  float q_ = 0;
  std::array<Biquad, kMaxBands> modulator_{};
  std::array<Biquad, kMaxBands> carrier_left_{};
  std::array<Biquad, kMaxBands> carrier_right_{};
  std::array<float, kMaxBands> envelope_{};
  std::array<float, kMaxBands> centres_{};
  float clarity_low_ = 0;
  float clarity_coefficient_;
};

class CombReverb {
 public:
  static constexpr std::size_t kLines = 8;
  explicit CombReverb(float sample_rate);

  [[nodiscard]] std::size_t line_length(std::size_t line) const noexcept { return lines_[line].size(); }
  StereoSample process(float left, float right, float amount) noexcept;  // real-time
  void clear() noexcept;  // real-time

 private:
  std::array<std::vector<float>, kLines> lines_;
  std::array<std::size_t, kLines> positions_{};
};

}  // namespace brindlex::voice_core
