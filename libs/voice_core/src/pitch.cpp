#include "brindlex/voice_core/pitch.hpp"

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstring>

#include "brindlex/voice_core/complex_fft.hpp"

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

// The squared differences of the frame `f` (`m` samples) with itself at lag j, summed in four
// partial sums (every fourth term each, the rest into the first) that are added pairwise.
float difference_at(const float* f, std::size_t m, std::size_t j) noexcept {
  float s0 = 0, s1 = 0, s2 = 0, s3 = 0;
  const std::size_t terms = m - j;
  std::size_t k = 0;
  for (; k + 4 <= terms; k += 4) {
    const float a = f[k] - f[k + j], b = f[k + 1] - f[k + 1 + j], c = f[k + 2] - f[k + 2 + j], e = f[k + 3] - f[k + 3 + j];
    s0 += a * a;
    s1 += b * b;
    s2 += c * c;
    s3 += e * e;
  }
  for (; k < terms; ++k) s0 += (f[k] - f[k + j]) * (f[k] - f[k + j]);
  return (s0 + s1) + (s2 + s3);
}

// Eight lags at once, j to j + 7, one vector lane each (two vectors of four): every lane adds
// exactly the terms difference_at adds for its lag, in the same order, so the sums are the same to
// the bit; the vectors only run the lanes side by side. Needs j + 7 < m - 3.
constexpr std::size_t kLagLanes = 8;
using FourLanes = float __attribute__((vector_size(4 * sizeof(float))));

FourLanes four_at(const float* at) noexcept {
  FourLanes lanes;
  std::memcpy(&lanes, at, sizeof lanes);
  return lanes;
}

void differences_at_eight(const float* f, std::size_t m, std::size_t j, float* out) noexcept {
  FourLanes low0{}, low1{}, low2{}, low3{}, high0{}, high1{}, high2{}, high3{};
  // Every lane is still in its groups of four while the last lane (the most lagged, with the
  // fewest terms) is.
  const std::size_t shared_terms = m - j - (kLagLanes - 1);
  std::size_t k = 0;
  for (; k + 4 <= shared_terms; k += 4) {
    const float* lagged = f + k + j;
    // One term class at a time, so that one broadcast and its two differences are live at once.
    const auto add = [&](FourLanes& low, FourLanes& high, float x, const float* y) {
      const FourLanes d_low = x - four_at(y), d_high = x - four_at(y + 4);
      low += d_low * d_low;
      high += d_high * d_high;
    };
    add(low0, high0, f[k], lagged);
    add(low1, high1, f[k + 1], lagged + 1);
    add(low2, high2, f[k + 2], lagged + 2);
    add(low3, high3, f[k + 3], lagged + 3);
  }
  for (std::size_t lane = 0; lane < kLagLanes; ++lane) {
    const std::size_t lag = j + lane;
    const std::size_t terms = m - lag;
    const std::size_t in = lane % 4;
    float t0 = lane < 4 ? low0[in] : high0[in];
    float t1 = lane < 4 ? low1[in] : high1[in];
    float t2 = lane < 4 ? low2[in] : high2[in];
    float t3 = lane < 4 ? low3[in] : high3[in];
    std::size_t at = k;
    for (; at + 4 <= terms; at += 4) {
      const float a = f[at] - f[at + lag], b = f[at + 1] - f[at + 1 + lag], c = f[at + 2] - f[at + 2 + lag],
                  e = f[at + 3] - f[at + 3 + lag];
      t0 += a * a;
      t1 += b * b;
      t2 += c * c;
      t3 += e * e;
    }
    for (; at < terms; ++at) t0 += (f[at] - f[at + lag]) * (f[at] - f[at + lag]);
    out[lane] = (t0 + t1) + (t2 + t3);
  }
}

// The cumulative mean normalised difference from d(1..tau_max) in place; d'(0) = 1.
void normalise(std::vector<float>& d, std::size_t longest) noexcept {
  float sum = 0;
  d[0] = 1;
  for (std::size_t tau = 1; tau <= longest; ++tau) {
    sum += d[tau];
    d[tau] = sum > 1e-12f ? d[tau] * static_cast<float>(tau) / sum : 1.0f;
  }
}

// tau' around a chosen lag by a parabola through its neighbours.
float refine(const std::vector<float>& d, std::size_t tau) noexcept {
  const float den = 2.0f * (2.0f * d[tau] - d[tau + 1] - d[tau - 1]);
  if (std::fabs(den) < 1e-12f) return static_cast<float>(tau);
  return static_cast<float>(tau) + (d[tau + 1] - d[tau - 1]) / den;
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
      sample_rate_(sr) {
  cmnd_.assign(longest_lag_ + 2, 1.0f);
}

// real-time
void LivePitchTracker::write(float sample) noexcept {
  ring_[write_index_] = sample;
  if (++write_index_ == ring_.size()) write_index_ = 0;
  if (filled_ < ring_.size()) ++filled_;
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
  const float inverse_d = 1.0f / static_cast<float>(decimation_);
  // The ring read oldest first from the write position, wrapping once, without a division per sample.
  std::size_t at = write_index_ % length;
  for (std::size_t i = 0; i < m; ++i) {
    float sum = 0;
    for (std::size_t k = 0; k < decimation_; ++k) {
      sum += ring_[at];
      if (++at == length) at = 0;
    }
    frame_[i] = sum * inverse_d;
  }
  PitchFrame result;
  if (m == 0) {
    result.level_db = -180;
  } else {
    float mean = 0;
    for (float v : frame_) mean += v;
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
  std::fill(cmnd_.begin(), cmnd_.end(), 1.0f);
  const float* f = frame_.data();
  std::size_t lag = 1;
  for (; lag + kLagLanes - 1 <= longest && lag + kLagLanes - 1 + 3 < m; lag += kLagLanes) {
    differences_at_eight(f, m, lag, cmnd_.data() + lag);
  }
  for (; lag <= longest; ++lag) cmnd_[lag] = difference_at(f, m, lag);
  normalise(cmnd_, longest);
  for (std::size_t j = shortest; j < longest; ++j) {
    if (cmnd_[j] < 0.2f && cmnd_[j] <= cmnd_[j + 1]) {
      const float refined = refine(cmnd_, j);
      result.confidence = std::clamp(1.0f - cmnd_[j], 0.0f, 1.0f);
      const float f0 = decimated_rate / refined;
      if (result.confidence >= 0.55f && f0 >= 55.0f && f0 <= 1100.0f) {
        result.f0_hz = f0;
        result.midi = midi_of(f0);
        result.voiced = 1;
      }
      break;
    }
  }
  latest_ = result;
}

}  // namespace brindlex::voice_core
