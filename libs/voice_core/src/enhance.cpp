/*
 * Conditions a region of recorded voice in place, one step per function, with enhance_region
 * fixing the order. EnhanceMode::clean stops after offset removal and edge fades; the other modes
 * go on through gate, de-esser and compressor, and improve adds presence and saturation. Loudness
 * is set last because the steps before it change the level. Filters and envelopes start from zero
 * on each call, so a region has to be passed whole, not in blocks. The sample rate is a divisor
 * and must be positive.
 */
#include "brindlex/voice_core/enhance.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace brindlex::voice_core {

namespace {
constexpr float kTwoPi = 2.0f * std::numbers::pi_v<float>;
constexpr float kPeakCeiling = 0.8912509f;
}  // namespace

void block_dc(std::span<float> samples, float sr) noexcept {
  // At 48000 Hz this is about 0.9915: a constant offset passes at first and then decays towards
  // zero.
  const float a = std::exp(-kTwoPi * 65.0f / sr);
  float previous_in = 0;
  float previous_out = 0;
  for (float& sample : samples) {
    const float out = a * previous_out + sample - previous_in;
    previous_in = sample;
    previous_out = out;
    sample = out;
  }
}

void fade_edges(std::span<float> samples, float sr) noexcept {
  const std::size_t length = samples.size();
  // Six milliseconds at each end, about 288 samples at 48000 Hz, but no more than half the region,
  // so the two fades do not overlap.
  const std::size_t fade = std::max<std::size_t>(1, std::min(length / 2, static_cast<std::size_t>(0.006f * sr)));
  for (std::size_t i = 0; i < fade && i < length; ++i) {
    const float gain = 0.5f - 0.5f * std::cos(std::numbers::pi_v<float> * static_cast<float>(i) / static_cast<float>(fade));
    samples[i] *= gain;
    // For one sample the two ends are the same sample: fade it once.
    if (length - 1 - i != i) samples[length - 1 - i] *= gain;
  }
}

void soft_gate(std::span<float> samples, float level_db) noexcept {
  // The reference lies 30 dB below the region's level, held between -72 and -45 dB. A level of -20
  // dB gives -50 dB, about 0.0032.
  const float reference = std::pow(10.0f, std::clamp(level_db - 30.0f, -72.0f, -45.0f) / 20.0f);
  float envelope = 0;
  for (float& sample : samples) {
    envelope = 0.995f * envelope + 0.005f * std::fabs(sample);
    // Full gain is reached once the envelope is 1.5 times the reference. The floor of 0.18 becomes
    // about 0.086 after the smooth curve below, so quiet parts are lowered but not muted.
    const float f = std::clamp((envelope - 0.5f * reference) / std::max(reference, 1e-8f), 0.18f, 1.0f);
    sample *= f * f * (3.0f - 2.0f * f);
  }
}

void de_ess(std::span<float> samples, float sr, float strength) noexcept {
  const float split = std::exp(-kTwoPi * std::min(0.4f * sr, 5800.0f) / sr);
  const float rise = std::exp(-1.0f / (0.0015f * sr));
  const float fall = std::exp(-1.0f / (0.055f * sr));
  float low = 0;
  float envelope = 0;
  for (float& sample : samples) {
    low = split * low + (1.0f - split) * sample;
    // The high band is what the low-pass leaves over, so with a gain of 1 the two add up to the
    // input again.
    const float high = sample - low;
    const float magnitude = std::fabs(high);
    const float k = magnitude > envelope ? rise : fall;
    envelope = k * envelope + (1.0f - k) * magnitude;
    // With strength 0.65 and an envelope of 0.1 the high band is scaled by 1 / 2.17, about 0.46.
    const float gain = std::clamp(1.0f / (1.0f + 18.0f * strength * envelope), 0.35f, 1.0f);
    sample = gain * high + low;
  }
}

void compress(std::span<float> samples, float sr, float threshold, float ratio) noexcept {
  const float attack = std::exp(-1.0f / (0.006f * sr));
  const float release = std::exp(-1.0f / (0.09f * sr));
  float envelope = 0;
  for (float& sample : samples) {
    const float magnitude = std::fabs(sample);
    const float k = magnitude > envelope ? attack : release;
    envelope = (1.0f - k) * magnitude + k * envelope;
    // Only the part above the threshold is divided by the ratio. With envelope 0.5, threshold 0.1
    // and ratio 2.2 the target is about 0.282, a gain of about 0.56.
    if (envelope > threshold) sample *= (threshold + (envelope - threshold) / ratio) / std::max(envelope, 1e-8f);
  }
}

void lift_presence(std::span<float> samples, float sr) noexcept {
  const float c1 = std::exp(-kTwoPi * 2800.0f / sr);
  const float c2 = std::exp(-kTwoPi * std::min(0.42f * sr, 9000.0f) / sr);
  float l1 = 0;
  float l2 = 0;
  for (float& sample : samples) {
    l1 = (1.0f - c1) * sample + c1 * l1;
    l2 = (1.0f - c2) * sample + c2 * l2;
    // Adds back part of what each low-pass removed, so low tones hardly change and the highest
    // rise by up to 16 percent.
    sample = sample + 0.1f * (sample - l1) + 0.06f * (sample - l2);
  }
}

void saturate(std::span<float> samples) noexcept {
  // The divisor is tanh(1.15), so an input of 1 still gives 1 while small samples grow about 1.4
  // times.
  for (float& sample : samples) sample = std::tanh(1.15f * sample) / 0.8177541f;
}

void normalise_loudness(std::span<float> samples, float rms_target) noexcept {
  if (samples.empty()) return;
  double energy = 0;
  float peak = 0;
  for (float sample : samples) {
    energy += static_cast<double>(sample) * sample;
    peak = std::max(peak, std::fabs(sample));
  }
  const auto rms = static_cast<float>(std::sqrt(energy / static_cast<double>(samples.size())));
  // The smaller gain wins: RMS 0.05 and peak 0.5 with a target of 0.141 allow 2.8 for loudness but
  // 1.78 for the peak. The upper bound of 8 keeps near silence from being raised without limit.
  const float gain = std::clamp(std::min(rms_target / std::max(rms, 1e-8f), kPeakCeiling / std::max(peak, 1e-8f)), 0.25f, 8.0f);
  for (float& sample : samples) sample *= gain;
}

void enhance_region(std::span<float> samples, float sr, EnhanceMode mode, float level_db) noexcept {
  if (samples.empty()) return;
  block_dc(samples, sr);
  // Fading after the offset is removed leaves the first and last sample at exactly zero; the
  // filter run afterwards would move the end again.
  fade_edges(samples, sr);
  if (mode == EnhanceMode::clean) return;
  const bool improve = mode == EnhanceMode::improve;
  soft_gate(samples, level_db);
  de_ess(samples, sr, improve ? 0.65f : 0.35f);
  compress(samples, sr, improve ? 0.063095726f : 0.1f, improve ? 3.2f : 2.2f);
  if (!improve) {
    normalise_loudness(samples, 0.11220185f);
    return;
  }
  lift_presence(samples, sr);
  saturate(samples);
  normalise_loudness(samples, 0.14125374f);
}

}  // namespace brindlex::voice_core
