#include "brindlex/voice_core/pitch.hpp"

#include <algorithm>
#include <cmath>
#include <complex>

#include "brindlex/voice_core/complex_fft.hpp"
#include "brindlex/voice_core/lag_differences.hpp"

namespace brindlex::voice_core {

namespace {

std::size_t next_power_of_two(std::size_t value) noexcept {
  std::size_t power = 1;
  while (power < value) power <<= 1;
  return power;
}

float level_of(double energy, std::size_t count) noexcept {
  const float rms = count == 0 ? 0.0f : std::sqrt(static_cast<float>(energy) / static_cast<float>(count));
  return 20.0f * std::log10(std::max(rms, 1e-9f));
}

// How many lags the live tracker sums before it looks for a dip among them: the kernel's width.
constexpr std::size_t kLagsAtATime = 8;

// The cumulative mean normalised difference from d(first..last) in place, `sum` holding the sum of
// d(1..first - 1) on the way in and of d(1..last) on the way out.
void normalise(std::vector<float>& d, std::size_t first, std::size_t last, float& sum) noexcept {
  for (std::size_t tau = first; tau <= last; ++tau) {
    sum += d[tau];
    d[tau] = sum > 1e-12f ? d[tau] * static_cast<float>(tau) / sum : 1.0f;
  }
}

// The cumulative mean normalised difference from d(1..tau_max) in place; d'(0) = 1.
void normalise(std::vector<float>& d, std::size_t longest) noexcept {
  float sum = 0;
  d[0] = 1;
  normalise(d, 1, longest, sum);
}

// tau' around a chosen lag by a parabola through its neighbours.
float refine(const std::vector<float>& d, std::size_t tau) noexcept {
  const float den = 2.0f * (2.0f * d[tau] - d[tau + 1] - d[tau - 1]);
  if (std::fabs(den) < 1e-12f) return static_cast<float>(tau);
  return static_cast<float>(tau) + (d[tau + 1] - d[tau - 1]) / den;
}

// frame[i] = the mean of the D ring samples from (start + D × i) mod L, oldest first, for every i;
// returns the frame's sum for its mean, added in frame order as a pass of its own would. The ring
// is read without a division per sample, and only the one group that straddles its end looks for
// the wrap sample by sample. kD is D when it is known here (3 at 44.1 and 48 kHz: the compiler
// then unrolls each group), 0 when it comes in `runtime_d`.
template <std::size_t kD>
float decimate(const std::vector<float>& ring, std::size_t start, std::vector<float>& frame, std::size_t runtime_d = kD) noexcept {
  const std::size_t length = ring.size();
  const std::size_t d = kD != 0 ? kD : runtime_d;
  const float inverse_d = 1.0f / static_cast<float>(d);
  std::size_t at = start;
  float total = 0;
  for (float& value : frame) {
    float sum = 0;
    if (at + d <= length) {
      const float* group = ring.data() + at;
#pragma GCC unroll 4
      for (std::size_t k = 0; k < d; ++k) sum += group[k];
      at += d;
      if (at == length) at = 0;
    } else {
      for (std::size_t k = 0; k < d; ++k) {
        sum += ring[at];
        if (++at == length) at = 0;
      }
    }
    value = sum * inverse_d;
    total += value;
  }
  return total;
}

}  // namespace

float midi_of(float f0_hz) noexcept { return 12.0f * std::log2(f0_hz / 440.0f) + 69.0f; }

OfflinePitchSettings OfflinePitchSettings::for_rate(float sr) noexcept {
  OfflinePitchSettings s;
  s.window = std::clamp<std::size_t>(next_power_of_two(static_cast<std::size_t>(std::round(0.085f * sr))), 1024, 16384);
  s.transform = next_power_of_two(2 * s.window - 1);
  s.hop = std::max<std::size_t>(1, static_cast<std::size_t>(std::round(0.01f * sr)));
  s.shortest_lag = std::max<std::size_t>(2, static_cast<std::size_t>(std::floor(sr / 1100.0f)));
  s.longest_lag = std::min<std::size_t>(s.window - 2, static_cast<std::size_t>(std::ceil(sr / 55.0f)));
  return s;
}

std::optional<std::vector<PitchFrame>> track_pitch(std::span<const float> samples, float sr, const AnalysisHooks& hooks) {
  const OfflinePitchSettings s = OfflinePitchSettings::for_rate(sr);
  std::vector<PitchFrame> frames;
  if (samples.size() < s.window) return frames;
  const std::size_t count = (samples.size() - s.window) / s.hop + 1;
  frames.reserve(count);
  const std::size_t n = s.window;
  const ComplexFft fft(s.transform);
  std::vector<std::complex<float>> buffer(s.transform);
  std::vector<std::complex<float>> spectrum(s.transform);
  std::vector<float> x(n);
  std::vector<float> energy(n + 1);
  std::vector<float> d(s.longest_lag + 2, 1.0f);
  const auto scale = static_cast<float>(s.transform);

  for (std::size_t t = 0; t < count; ++t) {
    if (t % 8 == 0 && hooks.is_stale && hooks.is_stale()) return std::nullopt;
    const std::span<const float> frame = samples.subspan(t * s.hop, n);
    double mean_sum = 0;
    for (float v : frame) mean_sum += v;
    const auto mean = static_cast<float>(mean_sum / static_cast<double>(n));
    energy[0] = 0;
    for (std::size_t j = 0; j < n; ++j) {
      x[j] = frame[j] - mean;
      energy[j + 1] = energy[j] + x[j] * x[j];
    }
    for (std::size_t j = 0; j < s.transform; ++j) buffer[j] = {j < n ? x[j] : 0.0f, 0.0f};
    fft.forward(buffer.data(), spectrum.data());
    for (std::complex<float>& bin : spectrum) bin = {std::norm(bin), 0.0f};
    fft.inverse(spectrum.data(), buffer.data());

    PitchFrame result;
    result.position = t * s.hop + n / 2;
    result.level_db = level_of(energy[n], n);
    const float total = energy[n];
    for (std::size_t tau = 1; tau <= s.longest_lag; ++tau) {
      d[tau] = std::max(0.0f, total - energy[tau] + energy[n - tau] - 2.0f * buffer[tau].real() / scale);
    }
    normalise(d, s.longest_lag);

    const float threshold = result.level_db > -30.0f ? 0.18f : 0.14f;
    std::optional<std::size_t> chosen;
    for (std::size_t tau = s.shortest_lag; tau < s.longest_lag; ++tau) {
      if (d[tau] < threshold && d[tau] <= d[tau + 1]) {
        chosen = tau;
        break;
      }
    }
    if (!chosen && s.shortest_lag <= s.longest_lag) {
      std::size_t best = s.shortest_lag;
      for (std::size_t tau = s.shortest_lag + 1; tau <= s.longest_lag; ++tau) {
        if (d[tau] < d[best]) best = tau;
      }
      if (d[best] < 0.32f) chosen = best;
    }
    if (chosen) {
      const std::size_t tau = *chosen;
      const float refined = tau >= 1 && tau + 1 <= s.longest_lag ? refine(d, tau) : static_cast<float>(tau);
      const float f0 = sr / refined;
      result.confidence = std::clamp(1.0f - d[tau], 0.0f, 1.0f);
      if (std::isfinite(f0) && f0 >= 55.0f && f0 <= 1100.0f && result.confidence >= 0.55f && result.level_db > -62.0f) {
        result.f0_hz = f0;
        result.midi = midi_of(f0);
        result.voiced = 1;
      }
    }
    frames.push_back(result);
    if (t % 8 == 0 || t + 1 == count) {
      if (hooks.report_progress) hooks.report_progress(0.3f * static_cast<float>(t + 1) / static_cast<float>(count));
    }
  }
  repair_octave_jumps(frames);
  return frames;
}

void repair_octave_jumps(std::vector<PitchFrame>& frames) noexcept {
  if (frames.size() < 3) return;
  for (std::size_t i = 1; i + 1 < frames.size(); ++i) {
    const PitchFrame& before = frames[i - 1];
    PitchFrame& middle = frames[i];
    const PitchFrame& after = frames[i + 1];
    if (before.voiced == 0 || middle.voiced == 0 || after.voiced == 0) continue;
    const float deviation = middle.midi - (before.midi + after.midi) / 2.0f;
    if (std::fabs(std::fabs(deviation) - 12.0f) < 0.8f && std::fabs(before.midi - after.midi) < 1.0f) {
      middle.midi -= 12.0f * (deviation > 0 ? 1.0f : -1.0f);
      middle.f0_hz = 440.0f * std::exp2((middle.midi - 69.0f) / 12.0f);
      middle.confidence *= 0.9f;
    }
  }
}

LivePitchTracker::LivePitchTracker(float sr)
    : ring_(std::clamp<std::size_t>(static_cast<std::size_t>(std::round(0.06f * sr)), 512, 32768), 0.0f),
      decimation_(std::clamp<std::size_t>(static_cast<std::size_t>(std::ceil(sr / 16000.0f)), 1, 32)),
      frame_(ring_.size() / decimation_, 0.0f),
      longest_lag_(static_cast<std::size_t>(std::ceil((sr / static_cast<float>(decimation_)) / 55.0f))),
      hop_(static_cast<std::size_t>(0.01f * sr)),
      sample_rate_(sr),
      kernel_(widest_lag_kernel()) {
  cmnd_.assign(longest_lag_ + 2, 1.0f);
}

// real-time
const PitchFrame& LivePitchTracker::update(std::uint64_t written) noexcept {
  pending_ += written;
  if (pending_ >= hop_ && filled_ >= ring_.size()) {
    pending_ %= std::max<std::size_t>(hop_, 1);
    analyse();
    analysed_ = true;
  }
  return latest_;
}

// real-time
void LivePitchTracker::analyse() noexcept {
  const std::size_t length = ring_.size();
  const std::size_t m = frame_.size();
  // The frame from the oldest sample on, at the write position, and its sum.
  const std::size_t oldest = write_index_ % length;
  float mean = decimation_ == 3 ? decimate<3>(ring_, oldest, frame_) : decimate<0>(ring_, oldest, frame_, decimation_);
  PitchFrame result;
  if (m == 0) {
    result.level_db = -180;
  } else {
    mean /= static_cast<float>(m);
    double energy = 0;
    for (float v : frame_) energy += static_cast<double>((v - mean) * (v - mean));
    result.level_db = level_of(energy, m);
  }
  const float decimated_rate = sample_rate_ / static_cast<float>(decimation_);
  const std::size_t shortest = std::max<std::size_t>(2, static_cast<std::size_t>(std::floor(decimated_rate / 1100.0f)));
  const std::size_t longest = std::min<std::size_t>(m >= 2 ? m - 2 : 0, longest_lag_);
  if (shortest >= longest || result.level_db < -62.0f) {
    latest_ = result;
    return;
  }
  // The lags are summed a few at a time and searched for the dip as they come: the search stops at
  // the first dip, and nothing reads a lag beyond the one after it, so those are never summed.
  std::fill(cmnd_.begin(), cmnd_.end(), 1.0f);
  float sum = 0;
  std::size_t j = shortest;
  for (std::size_t first = 1; first <= longest && j < longest; first += kLagsAtATime) {
    const std::size_t last = std::min(first + kLagsAtATime - 1, longest);
    lag_differences(kernel_, frame_, first, last, cmnd_.data() + first);
    normalise(cmnd_, first, last, sum);
    // A dip at j is known once j + 1 is.
    for (; j < longest && j + 1 <= last; ++j) {
      if (cmnd_[j] < 0.2f && cmnd_[j] <= cmnd_[j + 1]) {
        const float refined = refine(cmnd_, j);
        result.confidence = std::clamp(1.0f - cmnd_[j], 0.0f, 1.0f);
        const float f0 = decimated_rate / refined;
        if (result.confidence >= 0.55f && f0 >= 55.0f && f0 <= 1100.0f) {
          result.f0_hz = f0;
          result.midi = midi_of(f0);
          result.voiced = 1;
        }
        latest_ = result;
        return;
      }
    }
  }
  latest_ = result;
}

}  // namespace brindlex::voice_core
