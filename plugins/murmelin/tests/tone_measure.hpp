#pragma once
// The frequency of one partial of a test's output, finer than any bin.

#include <cmath>
#include <cstddef>
#include <numbers>
#include <vector>

namespace brindlex::murmelin::testing {

// The frequency of the strongest partial within 60 cents of `near`, by a fine scan of a
// Hann-windowed DFT over samples [from, from + length), refined by a parabola.
inline double measured_hz(const std::vector<float>& x, std::size_t from, std::size_t length, double near, double rate) {
  const auto power = [&](double hz) {
    double re = 0, im = 0;
    for (std::size_t n = 0; n < length; ++n) {
      const double w = 0.5 - 0.5 * std::cos(2 * std::numbers::pi * n / (length - 1));
      const double a = -2 * std::numbers::pi * hz * n / rate;
      re += w * x[from + n] * std::cos(a);
      im += w * x[from + n] * std::sin(a);
    }
    return re * re + im * im;
  };
  constexpr double kStep = 1.0;  // cents
  double best_cents = -60;
  double best = -1;
  for (double cents = -60; cents <= 60; cents += kStep) {
    const double p = power(near * std::exp2(cents / 1200));
    if (p > best) {
      best = p;
      best_cents = cents;
    }
  }
  const double below = power(near * std::exp2((best_cents - kStep) / 1200));
  const double above = power(near * std::exp2((best_cents + kStep) / 1200));
  const double denominator = below - 2 * best + above;
  const double refined = denominator != 0 ? best_cents + 0.5 * kStep * (below - above) / denominator : best_cents;
  return near * std::exp2(refined / 1200);
}

}  // namespace brindlex::murmelin::testing
