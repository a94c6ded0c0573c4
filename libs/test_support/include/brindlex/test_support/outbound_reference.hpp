#pragma once
// A double-precision reference of the outbound converter: the same windowed-sinc kernel (256
// phases of 64 taps at a cutoff of 0.46 of the lower Nyquist rate, each phase scaled to unit gain)
// computed and applied in double precision, from input frame 0 of a fresh stream to 48 kHz,
// then rounded to 16-bit samples. A converter built in single precision lies within one step of it.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <vector>

namespace brindlex::test_support {

// Interleaved 16-bit stereo at 48 kHz: every output frame whose 32 frames of look-ahead arrived.
inline std::vector<std::int16_t> outbound_reference(std::uint32_t input_rate, const std::vector<float>& left,
                                                    const std::vector<float>& right) {
  const double cutoff = 0.46 * std::min(1.0, 48000.0 / input_rate);
  std::vector<double> kernel(256 * 64);
  for (int phase = 0; phase < 256; ++phase) {
    double sum = 0;
    for (int tap = 0; tap < 64; ++tap) {
      const double d = tap - 31 - phase / 256.0;
      const double sinc =
          std::fabs(d) < 1e-9 ? 2 * cutoff : std::sin(2 * std::numbers::pi * cutoff * d) / (std::numbers::pi * d);
      kernel[phase * 64 + tap] = (0.5 + 0.5 * std::cos(std::numbers::pi * d / 32)) * sinc;
      sum += kernel[phase * 64 + tap];
    }
    for (int tap = 0; tap < 64; ++tap) kernel[phase * 64 + tap] /= sum;
  }
  auto at = [](const std::vector<float>& x, std::int64_t i) {
    return i < 0 || !std::isfinite(x[static_cast<std::size_t>(i)]) ? 0.0 : static_cast<double>(x[static_cast<std::size_t>(i)]);
  };
  auto sample = [](double v) { return static_cast<std::int16_t>(std::round(std::clamp(v, -1.0, 1.0) * 32767)); };
  std::vector<std::int16_t> out;
  double position = 0;
  for (std::int64_t index = 0; index < static_cast<std::int64_t>(left.size()); ++index) {
    while (static_cast<double>(index) >= std::floor(position) + 32) {
      const auto whole = static_cast<std::int64_t>(std::floor(position));
      const int phase = std::min(static_cast<int>(std::floor((position - std::trunc(position)) * 256)), 255);
      double l = 0;
      double r = 0;
      for (int tap = 0; tap < 64; ++tap) {
        l += kernel[phase * 64 + tap] * at(left, whole - 31 + tap);
        r += kernel[phase * 64 + tap] * at(right, whole - 31 + tap);
      }
      out.push_back(sample(l));
      out.push_back(sample(r));
      position += input_rate / 48000.0;
    }
  }
  return out;
}

}  // namespace brindlex::test_support
