/*
 * Shifts the pitch of a waveform while keeping its length. psola_shift lets pick_pitch_marks find
 * one strong peak per period, then overlap-adds windowed grains cut around those peaks at the
 * spacing of the new pitch. Where fewer than four peaks turn up, it falls back on
 * resample_wrapped, which reads the input faster or slower instead. Input outside the accepted
 * ranges comes back as an unchanged copy.
 */
#include "brindlex/voice_core/psola.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace brindlex::voice_core {

namespace {
constexpr float kPi = std::numbers::pi_v<float>;

std::size_t to_count(float value) noexcept {
  // The negated test also catches NaN, whose conversion to an unsigned count would be undefined.
  if (!(value > 0)) return 0;
  return static_cast<std::size_t>(value);
}
}  // namespace

std::vector<std::size_t> pick_pitch_marks(std::span<const float> x, std::size_t period) {
  std::vector<std::size_t> marks;
  const std::size_t n = x.size();
  if (n == 0) return marks;
  std::size_t half_width = period / 3;
  if (half_width < 3) half_width = 2;
  std::size_t expected = period;
  // Each search is centred one period after the peak just found, so the marks follow a drifting
  // pitch: with a period of 100 and a peak at 205, the next window is 272 to 338. psola_shift
  // passes a period of at least 8, which makes each window start past the last peak.
  for (;;) {
    const std::size_t from = expected > half_width ? expected - half_width : 0;
    const std::size_t to = std::min(n - 1, expected + half_width);
    std::size_t peak = std::min(from, n - 1);
    for (std::size_t i = peak; i <= to; ++i) {
      if (std::fabs(x[i]) >= std::fabs(x[peak])) peak = i;  // the later sample wins a tie
    }
    if (marks.empty() || peak > marks.back() + period / 2) marks.push_back(peak);
    if (2 * period + peak >= n) break;
    expected = peak + period;
  }
  return marks;
}

std::vector<float> resample_wrapped(std::span<const float> x, float ratio) {
  const std::size_t n = x.size();
  std::vector<float> y(n);
  const auto length = static_cast<float>(n);
  for (std::size_t i = 0; i < n; ++i) {
    // The read position wraps, so a ratio of 2 runs through the input twice and the length stays
    // n; the 25 taps around it are clamped at the ends instead.
    const float o = std::fmod(static_cast<float>(i) * ratio, length);
    const float t = std::floor(o);
    float sum = 0;
    float weights = 0;
    for (int u = -12; u <= 12; ++u) {
      const float d = (t + static_cast<float>(u)) - o;
      const auto index = static_cast<std::size_t>(std::clamp(t + static_cast<float>(u), 0.0f, length - 1));
      const float sinc = std::fabs(d) < 1e-6f ? 1.0f : std::sin(kPi * d) / (kPi * d);
      const float weight = sinc * (0.5f + 0.5f * std::cos(kPi * d / 12.0f));
      sum += weight * x[index];
      weights += weight;
    }
    y[i] = sum / std::max(weights, 1e-6f);
  }
  return y;
}

std::vector<float> psola_shift(std::span<const float> x, float sr, float from_hz, float to_hz) {
  const std::size_t n = x.size();
  std::vector<float> source(x.begin(), x.end());
  // The minimum of 64 samples keeps the two 32-sample edge fades at the end from overlapping.
  if (n <= 63 || !std::isfinite(from_hz) || !(from_hz > 0) || !std::isfinite(to_hz) || !(to_hz > 0)) return source;
  const float ratio = to_hz / from_hz;
  if (ratio < 0.2f || ratio > 5.0f || std::fabs(ratio - 1.0f) < 0.002f) return source;

  const std::size_t period = std::clamp<std::size_t>(to_count(std::round(sr / from_hz)), 8, 2048);
  const float target_period = std::clamp(sr / to_hz, 4.0f, 4096.0f);
  std::vector<std::size_t> marks;
  if (2 * period < n) marks = pick_pitch_marks(x, period);
  if (marks.size() < 4) return resample_wrapped(x, ratio);

  // At 48 kHz, going from 200 to 250 Hz gives a period of 240, a target period of 192 and a half
  // grain of 240, so neighbouring grains overlap.
  const auto half = static_cast<std::ptrdiff_t>(
      std::max(8.0f, std::min(0.04f * sr, std::max(static_cast<float>(period), std::ceil(target_period)))));
  std::vector<float> y(n, 0.0f);
  std::vector<float> weight(n, 0.0f);
  const auto length = static_cast<std::ptrdiff_t>(n);
  const float limit = n < static_cast<std::size_t>(half) ? 0.0f : static_cast<float>(length - half);
  std::size_t below = 0;  // index of the first mark at or above the synthesis mark
  // The synthesis marks only move forward, so `below` never has to back up. The nearest source
  // mark is reused when the pitch rises, and some are skipped when it falls.
  for (float d = static_cast<float>(half); d < limit; d += target_period) {
    while (below < marks.size() && static_cast<float>(marks[below]) < d) ++below;
    std::size_t mark;
    if (below == 0) {
      mark = marks.front();
    } else if (below == marks.size()) {
      mark = marks.back();
    } else {
      const float to_lower = d - static_cast<float>(marks[below - 1]);
      const float to_upper = static_cast<float>(marks[below]) - d;
      mark = to_lower <= to_upper ? marks[below - 1] : marks[below];
    }
    const auto centre = static_cast<std::ptrdiff_t>(std::round(d));
    const auto m = static_cast<std::ptrdiff_t>(mark);
    for (std::ptrdiff_t k = -half; k <= half; ++k) {
      const std::ptrdiff_t out = centre + k;
      const std::ptrdiff_t in = m + k;
      if (out < 0 || out >= length || in < 0 || in >= length) continue;
      const float v = 0.5f - 0.5f * std::cos(2.0f * kPi * static_cast<float>(half + k) / static_cast<float>(2 * half));
      y[static_cast<std::size_t>(out)] += v * x[static_cast<std::size_t>(in)];
      weight[static_cast<std::size_t>(out)] += v;
    }
  }
  // Dividing by the summed windows evens out the overlap. Thinly covered samples lean on the
  // source: a weight of 0.125 gives an equal mix.
  for (std::size_t i = 0; i < n; ++i) {
    const float g = weight[i];
    if (g > 1e-5f) y[i] /= g;
    if (g <= 1e-5f) {
      y[i] = x[i];
    } else if (g < 0.25f) {
      const float f = std::min(1.0f, 4.0f * g);
      y[i] = (1.0f - f) * x[i] + f * y[i];
    }
  }
  for (std::size_t m = 0; m < 32; ++m) {
    const float f = static_cast<float>(m) / 32.0f;
    y[m] = f * y[m] + (1.0f - f) * x[m];
    y[n - 1 - m] = f * y[n - 1 - m] + (1.0f - f) * x[n - 1 - m];
  }
  double source_energy = 0;
  double result_energy = 0;
  for (std::size_t i = 0; i < n; ++i) {
    source_energy += static_cast<double>(x[i]) * x[i];
    result_energy += static_cast<double>(y[i]) * y[i];
  }
  const auto count = static_cast<double>(n);
  // Matches the RMS of the input within a factor of 4 either way; the floor avoids a division by
  // zero on a silent result.
  const auto gain = static_cast<float>(
      std::clamp(std::sqrt(source_energy / count) / std::max(std::sqrt(result_energy / count), 1e-7), 0.25, 4.0));
  for (float& v : y) v *= gain;
  return y;
}

}  // namespace brindlex::voice_core
