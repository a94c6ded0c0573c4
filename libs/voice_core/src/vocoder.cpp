/*
 * Processes audio one sample at a time in two independent effects. The vocoder splits a modulator
 * into bands, follows each band's level, and uses those levels to scale the same bands of a stereo
 * carrier, adding some of the modulator's highs. The reverb feeds a mono mix into eight
 * recirculating delay lines, four heard on each side. Both keep filter or delay state between
 * calls, which their clear methods reset.
 */
#include "brindlex/voice_core/vocoder.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace brindlex::voice_core {

Vocoder::Vocoder(float sample_rate)
    : sample_rate_(sample_rate),
      clarity_coefficient_(static_cast<float>(
          std::exp(-2.0 * std::numbers::pi * std::min(0.4 * sample_rate, 5500.0) / sample_rate))) {
  configure(24);
}

// Picks the nearest supported count, with midpoints going up: 17 gives 12, 18 gives 24 and 28
// gives 32.
std::size_t Vocoder::bands_for_request(std::uint64_t request) noexcept {
  if (request < 18) return 12;
  if (request < 28) return 24;
  return 32;
}

// real-time
void Vocoder::configure(std::uint64_t band_request) noexcept {
  const std::size_t n = bands_for_request(band_request);
  // process calls this for every sample, so the costly coefficient work must run only when the
  // band count changes.
  if (n == band_count_) return;
  band_count_ = n;
  const double rate = sample_rate_;
  const double base = std::min(0.42 * rate, 11500.0) / 90.0;
  const double c = std::pow(base, 1.0 / static_cast<double>(n));
  // Q follows from the ratio between adjacent centres, so more bands are narrower: at 48 kHz, 12
  // bands give about 1.2 and 24 about 2.46.
  const double q = std::clamp(1.0 / (c - 1.0 / c), 0.7, 8.0);
  q_ = static_cast<float>(q);
  for (std::size_t i = 0; i < n; ++i) {
    const double exponent = (static_cast<double>(i) + 0.5) / static_cast<double>(n);
    // Centres are spaced evenly in pitch from 90 Hz, each in the middle of its band, and are kept
    // below half the sample rate.
    const double centre = std::min(std::max(20.0, 90.0 * std::pow(base, exponent)), 0.45 * rate);
    const double w = 2.0 * std::numbers::pi * centre / rate;
    const double alpha = std::sin(w) / (2.0 * q);
    Biquad filter;
    filter.b0 = static_cast<float>(alpha / (1 + alpha));
    filter.b1 = 0;
    filter.b2 = static_cast<float>(-alpha / (1 + alpha));
    filter.a1 = static_cast<float>(-2 * std::cos(w) / (1 + alpha));
    filter.a2 = static_cast<float>((1 - alpha) / (1 + alpha));
    // All three signals share one set of coefficients, so a modulator band controls exactly the
    // matching carrier band.
    modulator_[i] = carrier_left_[i] = carrier_right_[i] = filter;
    envelope_[i] = 0;
    centres_[i] = static_cast<float>(centre);
  }
}

// real-time
StereoSample Vocoder::process(float modulator, float carrier_left, float carrier_right,
                              const VocoderSettings& settings) noexcept {
  configure(settings.band_request);
  const float k = std::clamp(settings.clarity, 0.0f, 1.0f);
  const float p = 0.82f + 0.25f * (1 - k);
  const float tilt = 0.4f * k;
  // One-pole smoothing factors: 10 ms at 48 kHz is 480 samples, giving exp(-1/480), about 0.998.
  // The minimum times keep the divisor above zero.
  const float attack = std::exp(-1.0f / (std::max(settings.attack_ms, 0.2f) * sample_rate_ * 0.001f));
  const float release = std::exp(-1.0f / (std::max(settings.release_ms, 5.0f) * sample_rate_ * 0.001f));
  const float n = static_cast<float>(band_count_);
  float left_sum = 0;
  float right_sum = 0;
  for (std::size_t i = 0; i < band_count_; ++i) {
    const float magnitude = std::fabs(modulator_[i].process(modulator));
    const float coefficient = magnitude > envelope_[i] ? attack : release;
    envelope_[i] = (1 - coefficient) * magnitude + coefficient * envelope_[i];
    // Clarity lowers the exponent from 1.07 to 0.82, lifting quiet bands relative to loud ones,
    // and tilts the weight towards higher bands.
    const float weight = std::pow(envelope_[i], p) * (0.82f + tilt * static_cast<float>(i) / n);
    left_sum += weight * carrier_left_[i].process(carrier_left);
    right_sum += weight * carrier_right_[i].process(carrier_right);
  }
  clarity_low_ = (1 - clarity_coefficient_) * modulator + clarity_coefficient_ * clarity_low_;
  // Subtracting the low-passed modulator leaves its highs, which go equally to both sides.
  const float air = k * 0.16f * (modulator - clarity_low_);
  return StereoSample{air + 3.2f / n * left_sum, air + 3.2f / n * right_sum};
}

// real-time
void Vocoder::clear() noexcept {
  // Covers the unused bands too, not just band_count_. Coefficients stay, so no reconfiguring is
  // needed.
  for (std::size_t i = 0; i < kMaxBands; ++i) {
    for (Biquad* filter : {&modulator_[i], &carrier_left_[i], &carrier_right_[i]}) filter->z1 = filter->z2 = 0;
    envelope_[i] = 0;
  }
  clarity_low_ = 0;
}

namespace {
constexpr std::array<double, CombReverb::kLines> kLineMilliseconds{31.1, 37.7, 41.1, 43.7, 32.9, 36.1, 39.7, 46.1};
}

CombReverb::CombReverb(float sample_rate) {
  for (std::size_t line = 0; line < kLines; ++line) {
    // At least one sample per line, since process reads a cell before it wraps the position.
    const auto length = static_cast<std::size_t>(std::max(1.0, std::round(kLineMilliseconds[line] * sample_rate * 0.001)));
    lines_[line].assign(length, 0.0f);
  }
}

// real-time
StereoSample CombReverb::process(float left, float right, float amount) noexcept {
  const float input = (left + right) / 2;
  std::array<float, kLines> out{};
  for (std::size_t line = 0; line < kLines; ++line) {
    float& cell = lines_[line][positions_[line]];
    out[line] = cell;
    // The old value is read before being overwritten, so the delay equals the line's length.
    // Feedback of 0.72 makes each pass quieter. Lines keep running at amount 0, so a tail is
    // already there when it is raised.
    cell = 0.72f * out[line] + input;
    if (++positions_[line] == lines_[line].size()) positions_[line] = 0;
  }
  const float a = std::clamp(amount, 0.0f, 0.45f);
  return StereoSample{(out[0] + out[1] + out[2] + out[3]) * 0.25f * a + left * (1 - a),
                      (out[4] + out[5] + out[6] + out[7]) * 0.25f * a + right * (1 - a)};
}

// real-time
void CombReverb::clear() noexcept {
  for (std::size_t line = 0; line < kLines; ++line) {
    std::fill(lines_[line].begin(), lines_[line].end(), 0.0f);
    positions_[line] = 0;
  }
}

}  // namespace brindlex::voice_core
