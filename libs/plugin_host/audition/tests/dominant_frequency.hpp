#pragma once
// The pitch a test hears in rendered audio: the strongest bin of a real FFT over 48 kHz samples.

#include <kiss_fftr.h>

#include <cmath>
#include <cstddef>
#include <vector>

inline double dominant_frequency(const std::vector<float>& samples) {
  const int n = static_cast<int>(samples.size());
  kiss_fftr_cfg config = kiss_fftr_alloc(n, 0, nullptr, nullptr);
  std::vector<kiss_fft_cpx> spectrum(static_cast<std::size_t>(n / 2 + 1));
  kiss_fftr(config, samples.data(), spectrum.data());
  kiss_fftr_free(config);
  std::size_t best = 1;
  for (std::size_t bin = 1; bin < spectrum.size(); ++bin) {
    if (std::hypot(spectrum[bin].r, spectrum[bin].i) > std::hypot(spectrum[best].r, spectrum[best].i)) best = bin;
  }
  return static_cast<double>(best) * 48000.0 / n;
}
