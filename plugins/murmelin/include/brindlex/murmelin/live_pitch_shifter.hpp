#pragma once
// The phase-vocoder pitch shifter behind Live Auto-Tune. The input is cut into overlapping
// Kaiser-windowed blocks; each spectrum's peaks move to their new frequencies, phases are rebuilt
// from the previous output and from neighbouring bands, and the inverse blocks are added back
// together. The output lags the input by exactly one block length. Everything is sized by
// `configure`; `process`, `reset` and `setPitchFactor` never allocate.

#include <complex>
#include <cstdint>
#include <random>
#include <vector>

#include "brindlex/voice_core/complex_fft.hpp"

namespace brindlex::murmelin {

using Complex = std::complex<float>;

// The real transform size for a block length: 2 x F(ceil(W / 2)), F a product of a power of two and
// one of 1, 2, 3, 4, 6, 8, 9, 12, 16, 18, 24, 32 (so 1,920 and 1,764 give 2,048, and 320 gives 384).
[[nodiscard]] int fastFftSize(int block_length) noexcept;
// The modified Bessel function I0 by its series, for the Kaiser window.
[[nodiscard]] double besselI0(double x) noexcept;

// Several channels in one power-of-two ring, `stride` samples apart: sample k of channel c
// (relative to the position; negative is earlier) is at (c x stride + position + k) AND mask, and
// advancing the position moves every channel at once.
class ChannelRing {
 public:
  void assign(int channels, int stride);  // all zeros, position 0
  void clear() noexcept;
  [[nodiscard]] float& at(int channel, int k) noexcept {
    return storage_[static_cast<std::size_t>((channel * stride_ + position_ + k) & mask_)];
  }
  void advance(int count) noexcept { position_ = (position_ + count) & mask_; }
  [[nodiscard]] std::size_t storage_size() const noexcept { return storage_.size(); }

 private:
  std::vector<float> storage_ = std::vector<float>(1, 0.0f);
  int channels_ = 0;
  int stride_ = 0;
  int position_ = 0;
  int mask_ = 0;
};

// A real FFT of even size N whose N / 2 bins lie at half-integer frequencies:
// X[k] = sum over n of x[n] e^(-2 pi i (k + 0.5) n / N), through one complex FFT of N / 2.
class HalfBinRealFft {
 public:
  void resize(int size);
  [[nodiscard]] int size() const noexcept { return size_; }
  void forward(const float* time, Complex* bins) noexcept;  // N samples in, N / 2 bins out
  void inverse(const Complex* bins, float* time) noexcept;  // forward then inverse gives N x the input

 private:
  int size_ = 0;
  std::vector<Complex> pre_;   // e^(-2 pi i n / N), n < N / 2
  std::vector<Complex> post_;  // -i e^(-2 pi i (k + 0.5) / N), k <= N / 4
  std::vector<Complex> a_;
  std::vector<Complex> b_;
  voice_core::ComplexFft fft_;
};

// Windowing, spectra and overlap-add output of the short-time transform.
class ShortTimeTransform {
 public:
  void resize(int channels, int block_length, int interval);
  void setWindow(bool rotate);
  void reset() noexcept;
  // Synthesises output up to `index` (relative to the output position), calling `spectrum_step(p)`
  // for each new hop p first so that it fills the spectra.
  using SpectrumStep = void (*)(void* context, int p) noexcept;
  void ensureValid(int index, SpectrumStep spectrum_step, void* context) noexcept;
  // Windowed forward transform of `block_length` samples into one channel's spectrum.
  void analyse(int channel, const float* samples) noexcept;
  [[nodiscard]] float output(int channel, int index) noexcept { return output_.at(channel, index); }
  void advance(int count) noexcept {
    output_.advance(count);
    valid_until_ -= count;
  }
  [[nodiscard]] Complex* spectrum(int channel) noexcept { return spectra_.data() + static_cast<std::size_t>(channel) * (size_ / 2); }
  [[nodiscard]] const std::vector<float>& window() const noexcept { return window_; }
  [[nodiscard]] int blockLength() const noexcept { return block_; }
  [[nodiscard]] int transformSize() const noexcept { return size_; }
  [[nodiscard]] int interval() const noexcept { return interval_; }

 private:
  void synthesise(int channel, int p) noexcept;
  ChannelRing output_;
  int channels_ = 0;
  int block_ = 1;
  int size_ = 2;
  int interval_ = 1;
  int valid_until_ = -1;
  bool rotate_ = false;
  int offset_ = 0;
  std::vector<float> synthesis_;
  std::vector<Complex> spectra_;
  std::vector<float> window_;
  std::vector<float> time_;
  HalfBinRealFft fft_;
};

class LivePitchShifter {
 public:
  explicit LivePitchShifter(std::uint32_t seed);
  void configure(int channels, int block_length, int interval);
  void reset() noexcept;
  // `limit` is a fraction of the sample rate (0: none); stored divided by sqrt(factor).
  void setPitchFactor(float factor, float limit) noexcept;  // real-time
  void process(const float* const* in, int in_count, float* const* out, int out_count) noexcept;  // real-time
  [[nodiscard]] int blockLength() const noexcept { return transform_.blockLength(); }
  [[nodiscard]] int bandCount() const noexcept { return bands_; }
  [[nodiscard]] int longVerticalStep() const noexcept;  // V: the smoothing width N / I, rounded
  [[nodiscard]] float pitchFactor() const noexcept { return factor_; }
  [[nodiscard]] float tonalityLimit() const noexcept { return limit_; }
  [[nodiscard]] bool usesIdentityMap() const noexcept;  // the last spectrum's map moved nothing
  [[nodiscard]] const ShortTimeTransform& transform() const noexcept { return transform_; }

 private:
  struct BandState {
    Complex input, previous_input, output;
    float input_energy = 0;
  };
  struct BandPrediction {
    float energy = 0;
    Complex input;
  };
  struct SpectralPeak {
    float input = 0, output = 0;
  };
  struct BandMapPoint {
    float input = 0, gradient = 1;
  };
  void spectrumStep(int p, const float* const* in, int in_count, int out_count) noexcept;
  void gather(int channel, int start, const float* const* in) noexcept;
  void storeHistory(const float* const* in, int in_count) noexcept;
  void spectralProcessing(bool new_spectrum, float time_factor) noexcept;
  void findPeaks() noexcept;
  void mapOutput() noexcept;
  float draw(float time_factor) noexcept;
  BandState& band(int channel, int b) noexcept { return states_[static_cast<std::size_t>(channel * bands_ + b)]; }
  BandPrediction& prediction(int channel, int b) noexcept { return predictions_[static_cast<std::size_t>(channel * bands_ + b)]; }

  int silence_counter_ = 0;
  bool silence_latch_ = true;
  float factor_ = 1;
  float limit_ = 0.5f;
  ShortTimeTransform transform_;
  ChannelRing history_;
  int channels_ = 0;
  int bands_ = 0;
  int previous_offset_ = -1;
  std::vector<float> analysis_;
  std::vector<BandState> states_;
  std::vector<SpectralPeak> peaks_;
  std::vector<float> energy_;
  std::vector<float> smoothed_;
  std::vector<BandMapPoint> map_;
  std::vector<Complex> mapped_advance_;  // e^(i 2 pi (x + 0.5) I / N) at each band's mapped input x
  std::vector<BandPrediction> predictions_;
  std::mt19937 random_;
};

}  // namespace brindlex::murmelin
