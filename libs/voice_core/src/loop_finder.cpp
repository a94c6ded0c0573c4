/*
 * Looks for two points in a pitched sound between which it can repeat with little audible seam.
 * search_loop steps through start points and tries a few lengths of whole pitch periods for each,
 * candidate_score rates how alike the signal is at both ends, and the highest score is kept.
 * find_loop passes that result on only if it reaches the threshold. Positions are sample indexes
 * into the whole span, while a and b bound the stretch to search.
 */
#include "brindlex/voice_core/loop_finder.hpp"

#include <algorithm>
#include <cmath>

namespace brindlex::voice_core {

namespace {

std::uint64_t to_count(double value) noexcept {
  // Written as a negated test so that NaN also gives 0. Converting a value outside the integer's
  // range would be undefined, hence the cap below.
  if (!(value > 0)) return 0;
  if (value >= 1.8e19) return UINT64_MAX;
  return static_cast<std::uint64_t>(value);
}

std::uint64_t saturating_sub(std::uint64_t a, std::uint64_t b) noexcept { return a > b ? a - b : 0; }

// Mean absolute difference of consecutive samples over [from, to).
float mean_slope(std::span<const float> x, std::uint64_t from, std::uint64_t to) noexcept {
  double sum = 0;
  std::uint64_t pairs = 0;
  for (std::uint64_t i = from; i + 1 < to; ++i, ++pairs) sum += std::fabs(x[i + 1] - x[i]);
  // With no pairs the sum is 0 and the divisor 1, so the slope is 0.
  return static_cast<float>(sum / static_cast<double>(std::max<std::uint64_t>(1, pairs)));
}

float crossing_rate(std::span<const float> window) noexcept {
  if (window.size() < 2) return 0;
  std::size_t changes = 0;
  for (std::size_t i = 0; i + 1 < window.size(); ++i) {
    if (std::signbit(window[i]) != std::signbit(window[i + 1])) ++changes;
  }
  return static_cast<float>(changes) / static_cast<float>(window.size() - 1);
}

float candidate_score(std::span<const float> x, std::uint64_t s, std::uint64_t e, std::uint64_t xf, std::uint64_t period) noexcept {
  const std::uint64_t n = x.size();
  // The window is as long as the crossfade but stays within the audio before s and after e. The
  // loop's first w samples are compared with its last w.
  const std::uint64_t w = std::max<std::uint64_t>(1, std::min({xf, s, n - e}));
  const std::span<const float> a = x.subspan(s, w);
  const std::span<const float> b = x.subspan(e - w, w);
  double mean_a = 0, mean_b = 0, energy_a = 0, energy_b = 0;
  for (std::size_t i = 0; i < w; ++i) {
    mean_a += a[i];
    mean_b += b[i];
    energy_a += static_cast<double>(a[i]) * a[i];
    energy_b += static_cast<double>(b[i]) * b[i];
  }
  mean_a /= static_cast<double>(w);
  mean_b /= static_cast<double>(w);
  double cross = 0, var_a = 0, var_b = 0;
  for (std::size_t i = 0; i < w; ++i) {
    const double da = a[i] - mean_a;
    const double db = b[i] - mean_b;
    cross += da * db;
    var_a += da * da;
    var_b += db * db;
  }
  // Correlation of the two windows. Opposite phase counts as no match, and the floor makes silent
  // windows score 0 instead of dividing by zero.
  const double rho = std::max(0.0, cross / std::max(std::sqrt(var_a * var_b), 1e-9));
  const double r_a = std::sqrt(energy_a / static_cast<double>(w));
  const double r_b = std::sqrt(energy_b / static_cast<double>(w));
  // RMS values of 0.2 and 0.1 give 0.5; equal ones give 1.
  const double loudness = 1.0 - std::fabs(r_a - r_b) / std::max({r_a, r_b, 1e-6});
  std::uint64_t v = std::min({period, s, n - e});
  if (v < 3) v = 2;
  const float slope_a = mean_slope(x, saturating_sub(s, v), s + std::min(v, n - s));
  const float slope_b = mean_slope(x, saturating_sub(e, v), std::min(n, e + v));
  const double slope = 1.0 - std::fabs(slope_a - slope_b) / (static_cast<double>(slope_a) + slope_b + 1e-6);
  const double crossings = w >= 2 ? 1.0 - std::fabs(crossing_rate(a) - crossing_rate(b)) : 1.0;
  // The weights add up to 1 and wave shape counts most. A correlation of 0.9 with the rest perfect
  // gives 0.942.
  return static_cast<float>(std::clamp(0.58 * rho + 0.2 * loudness + 0.12 * slope + 0.1 * crossings, 0.0, 1.0));
}

}  // namespace

LoopSearch search_loop(std::span<const float> x, float sr, float f0, std::uint64_t a, std::uint64_t b) noexcept {
  LoopSearch result;
  const std::uint64_t n = x.size();
  const std::uint64_t m = to_count(std::ceil(0.2 * sr));
  // m is the shortest loop, 0.2 seconds or 9600 samples at 48000 Hz. The negated range test also
  // turns away a NaN pitch, and bounds in reverse order give a length of 0.
  if (n < m || saturating_sub(b, a) < m || !(f0 >= 45.0f && f0 <= 2000.0f)) return result;
  const std::uint64_t period = std::clamp<std::uint64_t>(to_count(std::round(sr / f0)), 8, 2048);
  // Loops keep two periods away from both bounds.
  const std::uint64_t lo = a + 2 * period;
  const std::uint64_t hi = std::min(n, saturating_sub(b, 2 * period));
  if (saturating_sub(hi, lo) < m) return result;
  const std::uint64_t longest = to_count(0.65 * sr);
  // Two periods, held between 12 and 50 milliseconds. At 48000 Hz and 100 Hz pitch a period is 480
  // samples and the crossfade 960.
  const std::uint64_t xf = std::min(to_count(0.05 * sr), std::max(to_count(0.012 * sr), 2 * period));
  const std::uint64_t step = std::max({std::uint64_t{8}, to_count(0.005 * sr), period / 2});
  float best_score = 0;
  for (std::uint64_t s = lo; s + m <= hi; s += step) {
    const std::uint64_t initial = std::max(m, std::min(hi - s, longest));
    std::uint64_t k = initial / period;
    if (k == 0) k = 1;
    // Tries up to two periods shorter and longer. A period of 218 samples and 31200 available give
    // k = 143, so 141 to 145 periods are tried.
    for (std::int64_t offset = -2; offset <= 2; ++offset) {
      const std::uint64_t count = std::max<std::int64_t>(1, static_cast<std::int64_t>(k) + offset);
      const std::uint64_t length = count * period;
      const std::uint64_t e = s + length;
      // More than two crossfades long, so the windows compared at the start and the end cannot
      // overlap.
      if (length < m || length <= 2 * xf || e > hi) continue;
      const float score = candidate_score(x, s, e, xf, period);
      // Strictly greater, so the earliest of equal candidates stays and a score of 0 is not taken.
      if (score > best_score) {
        best_score = score;
        result.best = LoopPoints{s, e, std::min(xf, length / 4), score};
      }
    }
  }
  return result;
}

std::optional<LoopPoints> find_loop(std::span<const float> x, float sr, float f0, std::uint64_t a, std::uint64_t b) noexcept {
  const LoopSearch search = search_loop(x, sr, f0, a, b);
  if (search.best && search.best->loop_score >= kLoopScoreThreshold) return search.best;
  return std::nullopt;
}

}  // namespace brindlex::voice_core
