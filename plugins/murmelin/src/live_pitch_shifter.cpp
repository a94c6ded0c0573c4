/*
 * Shifts the pitch of several channels in overlapping spectral blocks, and stretches time when
 * input and output counts differ. process asks ShortTimeTransform for each output sample; when one
 * is not ready, spectrumStep analyses input through HalfBinRealFft, spectralProcessing chooses new
 * output phases, and the result is overlap-added into a ring. Positions count from the start of
 * the current call, so the rings and previous_offset_ are moved on at its end. configure sizes and
 * allocates the buffers and has to come before process; reset clears the running signal state.
 */
#include "brindlex/murmelin/live_pitch_shifter.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>

namespace brindlex::murmelin {

namespace {

// Serves both as the energy below which input counts as silent and as the guard against dividing
// by zero.
constexpr float kTiny = 1e-15f;

// Sizes up to 31 that make fast transforms; 32 stands in where none below it does.
constexpr std::array<bool, 32> kFastSizes{true,  true,  true,  true,  true,  false, true,  false, true,  true,  false,
                                          false, true,  false, false, false, true,  false, true,  false, false, false,
                                          false, false, true,  false, false, false, false, false, false, false};

// Smallest listed size times a power of two that is reached by halving n, rounding up, so the
// result is at least n. For 70: 35, then 18 with p = 4, giving 72. For 100: 50, then 25, which
// moves up to 32 and gives 128.
int fast_size(int n) noexcept {
  int p = 1;
  while (n >= 32) {
    n = (n + 1) / 2;
    p *= 2;
  }
  while (n < 32 && !kFastSizes[static_cast<std::size_t>(n)]) ++n;
  return p * n;
}

int round_half_away(float x) noexcept { return static_cast<int>(std::lround(x)); }

Complex lerp(Complex a, Complex b, float f) noexcept { return a + (b - a) * f; }

}  // namespace

// The result is even, as the real transform works on half as many complex values. A block of 140
// gives 2 * fast_size(70) = 144.
int fastFftSize(int block_length) noexcept { return 2 * fast_size((std::max(block_length, 1) + 1) / 2); }

// Sums the power series, each term made from the one before. For x = 2 the terms are 1, 1, 0.25,
// 0.0278 and 0.0017; the next, 0.00007, ends the loop at about 2.2795.
double besselI0(double x) noexcept {
  const double quarter = x * x / 4.0;
  double term = 1.0;
  double sum = 1.0;
  for (int m = 1; m < 1000; ++m) {
    term *= quarter / (static_cast<double>(m) * m);
    // Written as a negation so that a NaN term ends the loop too.
    if (!(term > 1e-4)) break;
    sum += term;
  }
  return sum;
}

// ---- ChannelRing ----------------------------------------------------------------------------------

void ChannelRing::assign(int channels, int stride) {
  channels_ = std::max(channels, 0);
  stride_ = std::max(stride, 0);
  std::size_t size = 1;
  while (size < static_cast<std::size_t>(channels_) * static_cast<std::size_t>(stride_)) size <<= 1;
  storage_.assign(size, 0.0f);
  mask_ = static_cast<int>(size - 1);
  position_ = 0;
}

void ChannelRing::clear() noexcept { std::fill(storage_.begin(), storage_.end(), 0.0f); }

// ---- HalfBinRealFft -------------------------------------------------------------------------------

void HalfBinRealFft::resize(int size) {
  size = std::max(2, size - size % 2);
  if (size == size_) return;
  size_ = size;
  const int half = size / 2;
  pre_.resize(static_cast<std::size_t>(half));
  for (int n = 0; n < half; ++n) {
    const double a = -2.0 * std::numbers::pi * n / size;
    pre_[static_cast<std::size_t>(n)] = {static_cast<float>(std::cos(a)), static_cast<float>(std::sin(a))};
  }
  // A quarter of the size is enough, because the factor for the mirrored bin is the conjugate of
  // the one for bin k.
  post_.resize(static_cast<std::size_t>(size / 4 + 1));
  for (int k = 0; k <= size / 4; ++k) {
    const double a = -2.0 * std::numbers::pi * (k + 0.5) / size;
    post_[static_cast<std::size_t>(k)] = {static_cast<float>(std::sin(a)), static_cast<float>(-std::cos(a))};
  }
  a_.assign(static_cast<std::size_t>(half), {});
  b_.assign(static_cast<std::size_t>(half), {});
  fft_.resize(static_cast<std::size_t>(half));
}

// Pairs the samples into half as many complex values, turned by a half bin so that the complex
// transform's bins fall at k + 0.5; bin k and bin M - 1 - k then separate the even and odd halves.
void HalfBinRealFft::forward(const float* time, Complex* bins) noexcept {
  const int half = size_ / 2;
  for (int m = 0; m < half; ++m) a_[static_cast<std::size_t>(m)] = Complex(time[2 * m], time[2 * m + 1]) * pre_[static_cast<std::size_t>(m)];
  fft_.forward(a_.data(), b_.data());
  for (int k = 0; 2 * k <= half - 1; ++k) {
    const int mirror = half - 1 - k;
    const Complex z = b_[static_cast<std::size_t>(k)];
    const Complex zm = std::conj(b_[static_cast<std::size_t>(mirror)]);
    const Complex t = post_[static_cast<std::size_t>(k)];
    bins[k] = 0.5f * ((z + zm) + t * (z - zm));
    // With an odd half the middle bin is its own mirror and is already done: for size 6, k = 1
    // pairs with 1.
    if (mirror != k) {
      const Complex w = b_[static_cast<std::size_t>(mirror)];
      const Complex wm = std::conj(b_[static_cast<std::size_t>(k)]);
      bins[mirror] = 0.5f * ((w + wm) + std::conj(t) * (w - wm));
    }
  }
}

// Undoes forward except for scale: there is no 0.5 here and the complex inverse is not normalised,
// so a round trip multiplies by size_. synthesise divides that out.
void HalfBinRealFft::inverse(const Complex* bins, float* time) noexcept {
  const int half = size_ / 2;
  for (int k = 0; 2 * k <= half - 1; ++k) {
    const int mirror = half - 1 - k;
    const Complex x = bins[k];
    const Complex xm = std::conj(bins[mirror]);
    const Complex t = post_[static_cast<std::size_t>(k)];
    a_[static_cast<std::size_t>(k)] = (x + xm) + std::conj(t) * (x - xm);
    if (mirror != k) {
      const Complex y = bins[mirror];
      const Complex ym = std::conj(bins[k]);
      a_[static_cast<std::size_t>(mirror)] = (y + ym) + t * (y - ym);
    }
  }
  fft_.inverse(a_.data(), b_.data());
  for (int m = 0; m < half; ++m) {
    const Complex v = b_[static_cast<std::size_t>(m)] * std::conj(pre_[static_cast<std::size_t>(m)]);
    time[2 * m] = v.real();
    time[2 * m + 1] = v.imag();
  }
}

// ---- ShortTimeTransform ---------------------------------------------------------------------------

void ShortTimeTransform::resize(int channels, int block_length, int interval) {
  channels = std::max(channels, 0);
  block_length = std::max(block_length, 1);
  interval = std::max(interval, 1);
  // A block needs block_length places, and one interval more lets synthesise clear the places
  // ahead without touching the block being added.
  output_.assign(channels, block_length + interval);
  size_ = fastFftSize(block_length);
  channels_ = channels;
  block_ = block_length;
  interval_ = interval;
  // Nothing is ready yet, so the first block is made at position 0.
  valid_until_ = -1;
  setWindow(rotate_);
  spectra_.assign(static_cast<std::size_t>(channels) * static_cast<std::size_t>(size_ / 2), {});
  synthesis_.resize(static_cast<std::size_t>(size_));
}

// Builds a Kaiser window for the present block, interval and transform size, so resize must set
// those first. With rotate, time zero lies in the middle of the block.
void ShortTimeTransform::setWindow(bool rotate) {
  rotate_ = rotate;
  offset_ = rotate ? block_ / 2 : 0;
  fft_.resize(size_);
  window_.assign(static_cast<std::size_t>(size_), 0.0f);
  time_.assign(static_cast<std::size_t>(size_), 0.0f);
  const double bandwidth = static_cast<double>(block_) / interval_;
  double widened = bandwidth + 8.0 / ((bandwidth + 3.0) * (bandwidth + 3.0)) + 0.25 * std::max(3.0 - bandwidth, 0.0);
  // At 2 the root below is zero and the window flat; anything smaller would make the root's
  // argument negative. A block of four intervals gives 4 + 8/49 = 4.163 and a beta of about 5.74.
  widened = std::max(widened, 2.0);
  const double beta = std::numbers::pi * std::sqrt(widened * widened / 4.0 - 1.0);
  const double scale = besselI0(beta);
  std::vector<double> w(static_cast<std::size_t>(block_));
  for (int i = 0; i < block_; ++i) {
    // Takes the middle of each sample, so the window is symmetric: 4 samples give -0.75, -0.25,
    // 0.25 and 0.75.
    const double r = (2.0 * i + 1.0) / block_ - 1.0;
    w[static_cast<std::size_t>(i)] = besselI0(beta * std::sqrt(std::max(0.0, 1.0 - r * r))) / scale;
  }
  // Normalised so that the squared window summed over all hops is 1 at every sample.
  for (int k = 0; k < interval_ && k < block_; ++k) {
    double sum = 0;
    for (int j = k; j < block_; j += interval_) sum += w[static_cast<std::size_t>(j)] * w[static_cast<std::size_t>(j)];
    const double norm = sum > 0 ? std::sqrt(sum) : 1.0;
    for (int j = k; j < block_; j += interval_) window_[static_cast<std::size_t>(j)] = static_cast<float>(w[static_cast<std::size_t>(j)] / norm);
  }
}

void ShortTimeTransform::reset() noexcept {
  output_.clear();
  std::fill(spectra_.begin(), spectra_.end(), Complex{});
  valid_until_ = -1;
}

// real-time
void ShortTimeTransform::analyse(int channel, const float* samples) noexcept {
  std::fill(time_.begin(), time_.end(), 0.0f);
  // Centred on time zero; the wrapped part changes sign, the half-bin transform being antiperiodic.
  for (int i = 0; i < block_; ++i) {
    const float v = samples[i] * window_[static_cast<std::size_t>(i)];
    if (i >= offset_) {
      time_[static_cast<std::size_t>(i - offset_)] = v;
    } else {
      time_[static_cast<std::size_t>(i + size_ - offset_)] = -v;
    }
  }
  fft_.forward(time_.data(), spectrum(channel));
}

// real-time
void ShortTimeTransform::synthesise(int channel, int p) noexcept {
  // The next block reaches one interval further than this one. Those ring places still hold
  // samples from an earlier lap and must be zero before anything is added to them.
  for (int k = p + block_; k < p + block_ + interval_; ++k) output_.at(channel, k) = 0.0f;
  fft_.inverse(spectrum(channel), synthesis_.data());
  const float scale = 1.0f / static_cast<float>(size_);
  // Reverses the rotation and sign change of analyse and applies the window a second time, which
  // is why the window is normalised by its square.
  for (int k = 0; k < block_; ++k) {
    const float w = window_[static_cast<std::size_t>(k)] * scale;
    const float v = k >= offset_ ? synthesis_[static_cast<std::size_t>(k - offset_)] * w
                                 : -synthesis_[static_cast<std::size_t>(k + size_ - offset_)] * w;
    output_.at(channel, p + k) += v;
  }
}

// real-time
void ShortTimeTransform::ensureValid(int index, SpectrumStep spectrum_step, void* context) noexcept {
  while (valid_until_ < index) {
    const int p = valid_until_ + 1;
    spectrum_step(context, p);
    for (int c = 0; c < channels_; ++c) synthesise(c, p);
    valid_until_ += interval_;
  }
}

// ---- LivePitchShifter -----------------------------------------------------------------------------

LivePitchShifter::LivePitchShifter(std::uint32_t seed) : random_(seed) { transform_.resize(0, 1, 1); }

// Allocates, so it does not belong on the audio thread. previous_offset_ and silence_counter_ keep
// their values here; reset sets them.
void LivePitchShifter::configure(int channels, int block_length, int interval) {
  channels_ = std::max(channels, 0);
  // Chosen before resize, which rebuilds the window for the new sizes with this setting.
  transform_.setWindow(true);
  transform_.resize(channels_, block_length, interval);
  bands_ = transform_.transformSize() / 2;
  const int w = transform_.blockLength();
  const int i = transform_.interval();
  // The furthest read back is the earlier block in spectrumStep, which starts one block and one
  // interval before the call.
  history_.assign(channels_, w + i + 1);
  analysis_.assign(static_cast<std::size_t>(transform_.transformSize()), 0.0f);
  const auto records = static_cast<std::size_t>(channels_) * static_cast<std::size_t>(bands_);
  states_.assign(records, BandState{});
  peaks_.clear();
  // Two peaks have at least one band between them that is not part of a peak, so this room
  // suffices and findPeaks need not allocate.
  peaks_.reserve(static_cast<std::size_t>(bands_ / 2 + 1));
  energy_.assign(static_cast<std::size_t>(bands_), 0.0f);
  smoothed_.assign(static_cast<std::size_t>(bands_), 0.0f);
  map_.assign(static_cast<std::size_t>(bands_), BandMapPoint{});
  mapped_advance_.assign(static_cast<std::size_t>(bands_), Complex{});
  predictions_.resize(records);
}

void LivePitchShifter::reset() noexcept {
  transform_.reset();
  history_.clear();
  previous_offset_ = -1;
  std::fill(states_.begin(), states_.end(), BandState{});
  // Starts as if the silence had already lasted long enough, so silent input right after a reset
  // passes straight through.
  silence_counter_ = 2 * transform_.blockLength();
}

// real-time
void LivePitchShifter::setPitchFactor(float factor, float limit) noexcept {
  factor_ = factor;
  limit_ = limit > 0 ? limit / std::sqrt(factor) : 1.0f;
}

int LivePitchShifter::longVerticalStep() const noexcept {
  return round_half_away(static_cast<float>(transform_.transformSize()) / static_cast<float>(transform_.interval()));
}

// Exact float comparison works here because the identity map is written with exactly these values.
bool LivePitchShifter::usesIdentityMap() const noexcept {
  for (int b = 0; b < bands_; ++b) {
    const BandMapPoint& point = map_[static_cast<std::size_t>(b)];
    if (point.input != static_cast<float>(b) || point.gradient != 1.0f) return false;
  }
  return true;
}

// real-time
void LivePitchShifter::storeHistory(const float* const* in, int in_count) noexcept {
  const int keep = transform_.blockLength() + transform_.interval();
  for (int c = 0; c < channels_; ++c) {
    for (int k = std::max(0, in_count - keep); k < in_count; ++k) history_.at(c, k) = in[c][k];
  }
}

// real-time
void LivePitchShifter::gather(int channel, int start, const float* const* in) noexcept {
  const int w = transform_.blockLength();
  for (int j = 0; j < w; ++j) {
    const int at = start + j;
    analysis_[static_cast<std::size_t>(j)] = at < 0 ? history_.at(channel, at) : in[channel][at];
  }
  transform_.analyse(channel, analysis_.data());
}

// real-time
void LivePitchShifter::process(const float* const* in, int in_count, float* const* out, int out_count) noexcept {
  float energy = 0;
  for (int c = 0; c < channels_; ++c) {
    for (int i = 0; i < in_count; ++i) energy += in[c][i] * in[c][i];
  }
  if (energy < kTiny) {
    // Pass-through waits for two blocks of silence so that the overlapping tail can ring out. With
    // block 4096 and calls of 512, 16 silent calls are counted and the 17th passes through. A call
    // without input adds nothing to the count.
    if (silence_counter_ >= 2 * transform_.blockLength()) {
      // Silent pass-through: the input itself, without latency.
      if (silence_latch_) {
        silence_latch_ = false;
        // The latch limits this clearing to once per silence; old phases must not colour the next
        // sound.
        std::fill(states_.begin(), states_.end(), BandState{});
      }
      for (int c = 0; c < channels_; ++c) {
        for (int i = 0; i < out_count; ++i) out[c][i] = in_count > 0 ? in[c][i % in_count] : 0.0f;
      }
      storeHistory(in, in_count);
      history_.advance(in_count);
      return;
    }
    silence_counter_ += in_count;
  } else {
    silence_latch_ = true;
    silence_counter_ = 0;
  }
  struct Context {
    LivePitchShifter* self;
    const float* const* in;
    int in_count, out_count;
  } context{this, in, in_count, out_count};
  // Captures nothing, so it converts to a plain function pointer; the call's data travels through
  // the context instead.
  const ShortTimeTransform::SpectrumStep step = [](void* opaque, int p) noexcept {
    auto* c = static_cast<Context*>(opaque);
    c->self->spectrumStep(p, c->in, c->in_count, c->out_count);
  };
  for (int i = 0; i < out_count; ++i) {
    transform_.ensureValid(i, step, &context);
    for (int c = 0; c < channels_; ++c) out[c][i] = transform_.output(c, i);
  }
  storeHistory(in, in_count);
  history_.advance(in_count);
  transform_.advance(out_count);
  // Re-expresses the last block start for the next call, whose input begins in_count samples
  // later: -300 becomes -812 after 512 samples.
  previous_offset_ -= in_count;
}

// real-time
void LivePitchShifter::spectrumStep(int p, const float* const* in, int in_count, int out_count) noexcept {
  const int w = transform_.blockLength();
  const int interval = transform_.interval();
  const float position = out_count > 0 ? static_cast<float>(in_count) * static_cast<float>(p) / static_cast<float>(out_count) : 0.0f;
  const int q = round_half_away(position) - w;
  const int d = q - previous_offset_;
  previous_offset_ = q;
  if (d > 0) {
    for (int c = 0; c < channels_; ++c) {
      gather(c, q, in);
      const Complex* spectrum = transform_.spectrum(c);
      for (int b = 0; b < bands_; ++b) band(c, b).input = spectrum[b];
      // The phase comparison needs two blocks exactly one interval apart. When the input moved by
      // that much, the last spectrum serves; otherwise the earlier block is analysed too. The
      // input must be copied out first, as gather overwrites the same spectrum.
      if (d != interval) {
        gather(c, q - interval, in);
        for (int b = 0; b < bands_; ++b) band(c, b).previous_input = spectrum[b];
      }
    }
  }
  // Amount of stretch: an interval of 256 with an input advance of 128 gives 2. Without an advance
  // the old bands are used again and the divisor is 1.
  const float time_factor = static_cast<float>(interval) / static_cast<float>(std::max(1, d));
  spectralProcessing(d > 0, time_factor);
  for (int c = 0; c < channels_; ++c) {
    Complex* spectrum = transform_.spectrum(c);
    for (int b = 0; b < bands_; ++b) spectrum[b] = band(c, b).output;
  }
}

// real-time
float LivePitchShifter::draw(float time_factor) noexcept {
  const std::uint32_t v = random_();
  const float r = static_cast<float>(v >> 8) * (1.0f / 16777216.0f);
  const float low = 4.0f - time_factor;
  return low + r * (time_factor - low);
}

// real-time
void LivePitchShifter::spectralProcessing(bool new_spectrum, float time_factor) noexcept {
  const int size = transform_.transformSize();
  const int interval = transform_.interval();
  const int v_step = longVerticalStep();
  const float t = std::max(time_factor, 0.5f);
  const bool random = t > 2.0f;

  if (new_spectrum) {
    // Each band's output advances by its own band's phase over one interval.
    const double step = 2.0 * std::numbers::pi * interval / size;
    const Complex stride(static_cast<float>(std::cos(step)), static_cast<float>(std::sin(step)));
    for (int c = 0; c < channels_; ++c) {
      Complex rotation(static_cast<float>(std::cos(0.5 * step)), static_cast<float>(std::sin(0.5 * step)));
      for (int b = 0; b < bands_; ++b) {
        BandState& state = band(c, b);
        state.output *= rotation;
        rotation *= stride;
      }
    }
  }

  if (factor_ == 1.0f) {
    // findPeaks otherwise fills input_energy; it is skipped here, so the energies are set
    // directly.
    for (BandState& state : states_) state.input_energy = std::norm(state.input);
    for (int b = 0; b < bands_; ++b) map_[static_cast<std::size_t>(b)] = {static_cast<float>(b), 1.0f};
  } else {
    findPeaks();
    mapOutput();
  }

  // The previous input is turned by the advance of the mapped (fractional) input band itself:
  // turning each band by its own advance and then interpolating between two bands whose turns
  // differ by 2 pi I / N bends the measured phase, and a shifted tone came out tens of cents off.
  const float advance = 2.0f * std::numbers::pi_v<float> * static_cast<float>(interval) / static_cast<float>(size);
  for (int b = 0; b < bands_; ++b) mapped_advance_[static_cast<std::size_t>(b)] = std::polar(1.0f, (map_[static_cast<std::size_t>(b)].input + 0.5f) * advance);

  // Preliminary prediction from the mapped input position.
  for (int c = 0; c < channels_; ++c) {
    const auto energy_at = [&](int b) { return b >= 0 && b < bands_ ? band(c, b).input_energy : 0.0f; };
    const auto input_at = [&](int b) { return b >= 0 && b < bands_ ? band(c, b).input : Complex{}; };
    const auto previous_at = [&](int b) { return b >= 0 && b < bands_ ? band(c, b).previous_input : Complex{}; };
    for (int b = 0; b < bands_; ++b) {
      const BandMapPoint& point = map_[static_cast<std::size_t>(b)];
      const int low = static_cast<int>(std::floor(point.input));
      const float f = point.input - static_cast<float>(low);
      BandPrediction& predicted = prediction(c, b);
      // Still the value of the previous step, as predictions_ is kept between steps; it must be
      // read before being overwritten.
      const float previous_energy = predicted.energy;
      // The gradient is how many input bands one output band covers, so spreading a region over
      // more bands lowers the energy of each. A negative gradient counts as zero.
      predicted.energy = (energy_at(low) + (energy_at(low + 1) - energy_at(low)) * f) * std::max(0.0f, point.gradient);
      predicted.input = lerp(input_at(low), input_at(low + 1), f);
      // Its angle is how far the mapped band turned beyond its expected advance. Added to the
      // output band's own advance above, it moves the sound while keeping the measured deviation.
      const Complex twist =
          predicted.input * std::conj(lerp(previous_at(low), previous_at(low + 1), f) * mapped_advance_[static_cast<std::size_t>(b)]);
      BandState& state = band(c, b);
      // The larger energy makes a changing band count for less when its neighbours consult it: at
      // gradient 1, going from energy 1 to 4 gives a twist of size 2 and a weight of 2 / 4 = 0.5.
      state.output = state.output * twist / (std::max(previous_energy, predicted.energy) + kTiny);
    }
  }

  // Vertical re-prediction, band by band upwards, led by the loudest channel.
  const auto settle = [](Complex phase, const BandPrediction& p) noexcept {
    float norm = std::norm(phase);
    if (norm <= kTiny) {
      phase = p.input;
      norm = std::norm(p.input) + kTiny;
    }
    return phase * std::sqrt(p.energy / norm);
  };
  for (int b = 0; b < bands_; ++b) {
    int main = 0;
    for (int c = 1; c < channels_; ++c) {
      if (prediction(c, b).energy > prediction(main, b).energy) main = c;
    }
    const BandPrediction& p = prediction(main, b);
    const auto sampled = [&](float y) {
      const int low = static_cast<int>(std::floor(y));
      const float f = y - static_cast<float>(low);
      const auto at = [&](int k) { return k >= 0 && k < bands_ ? band(main, k).input : Complex{}; };
      return lerp(at(low), at(low + 1), f);
    };
    const float x = map_[static_cast<std::size_t>(b)].input;
    Complex phase{};
    if (b > 0) {
      const float down = random ? draw(t) : t;
      // Each neighbour proposes a phase: its output turned by the input's phase difference across
      // the stretched distance. Bands below are already settled in this pass, those above still
      // hold their prediction over time, so the upward order matters.
      phase += band(main, b - 1).output * (p.input * std::conj(sampled(x - down)));
      if (b >= v_step) phase += band(main, b - v_step).output * (p.input * std::conj(sampled(x - static_cast<float>(v_step) * down)));
    }
    if (b < bands_ - 1) {
      const float up = random ? draw(t) : t;
      const float x1 = map_[static_cast<std::size_t>(b + 1)].input;
      phase += band(main, b + 1).output * std::conj(prediction(main, b + 1).input * std::conj(sampled(x1 - up)));
      if (b < bands_ - v_step) {
        const float xv = map_[static_cast<std::size_t>(b + v_step)].input;
        phase += band(main, b + v_step).output *
                 std::conj(prediction(main, b + v_step).input * std::conj(sampled(xv - static_cast<float>(v_step) * up)));
      }
    }
    const Complex lead = settle(phase, p);
    band(main, b).output = lead;
    // The other channels keep their input phase relative to the loudest one: 30 degrees there and
    // 75 here leaves this output 45 degrees ahead of lead.
    for (int c = 0; c < channels_; ++c) {
      if (c == main) continue;
      const BandPrediction& pc = prediction(c, b);
      band(c, b).output = settle(lead * (pc.input * std::conj(p.input)), pc);
    }
  }

  // Comes last, since the prediction above needs the older spectrum; the next step relies on it
  // when the input advances by exactly one interval.
  if (new_spectrum) {
    for (BandState& state : states_) state.previous_input = state.input;
  }
}

// real-time
void LivePitchShifter::findPeaks() noexcept {
  const int size = transform_.transformSize();
  for (int b = 0; b < bands_; ++b) {
    float sum = 0;
    for (int c = 0; c < channels_; ++c) {
      BandState& state = band(c, b);
      state.input_energy = std::norm(state.input);
      sum += state.input_energy;
    }
    energy_[static_cast<std::size_t>(b)] = sum;
  }
  std::copy(energy_.begin(), energy_.end(), smoothed_.begin());
  const float smoothing = static_cast<float>(size) / static_cast<float>(transform_.interval());
  // With a size of four intervals, k is 1 / (1 + 2) = 1/3. Running down and then up the bands
  // balances the lag of the one-sided filter.
  const float k = 1.0f / (1.0f + 0.5f * smoothing);
  float e = 0;
  for (int repeat = 0; repeat < 2; ++repeat) {
    for (int b = bands_ - 1; b >= 0; --b) {
      e += (smoothed_[static_cast<std::size_t>(b)] - e) * k;
      smoothed_[static_cast<std::size_t>(b)] = e;
    }
    for (int b = 0; b < bands_; ++b) {
      e += (smoothed_[static_cast<std::size_t>(b)] - e) * k;
      smoothed_[static_cast<std::size_t>(b)] = e;
    }
  }
  peaks_.clear();
  for (int b = 0; b < bands_;) {
    if (!(energy_[static_cast<std::size_t>(b)] > smoothed_[static_cast<std::size_t>(b)])) {
      ++b;
      continue;
    }
    double weighted = 0;
    double total = 0;
    for (; b < bands_ && energy_[static_cast<std::size_t>(b)] > smoothed_[static_cast<std::size_t>(b)]; ++b) {
      weighted += static_cast<double>(b) * energy_[static_cast<std::size_t>(b)];
      total += energy_[static_cast<std::size_t>(b)];
    }
    // Energy-weighted centre: bands 10 and 11 with energies 1 and 3 give 10.75. The total is above
    // zero because each band in the run exceeds a smoothed value that is not negative.
    const auto input = static_cast<float>(weighted / total);
    const float frequency = (input + 0.5f) / static_cast<float>(size);
    // Above the limit the distance is shifted, not scaled: with limit_ 0.05 and factor 4, 0.06
    // maps to 0.21. Below it, centre 10.75 at factor 2 becomes 11.25 * 2 - 0.5 = 22; the half
    // accounts for the half-bin offset.
    const float mapped = frequency > limit_ ? limit_ * factor_ + (frequency - limit_) : frequency * factor_;
    if (peaks_.size() < peaks_.capacity()) peaks_.push_back({input, mapped * static_cast<float>(size) - 0.5f});
  }
}

// real-time
void LivePitchShifter::mapOutput() noexcept {
  if (peaks_.empty()) {
    for (int b = 0; b < bands_; ++b) map_[static_cast<std::size_t>(b)] = {static_cast<float>(b), 1.0f};
    return;
  }
  const SpectralPeak& first = peaks_.front();
  // Below the first peak all bands share its shift. A peak moved from 10.75 to 22 makes band 20
  // read 8.75, while band 5 reads -6.25, which lies outside and yields nothing.
  for (int b = 0; b < std::min(static_cast<int>(std::ceil(first.output)), bands_); ++b) {
    map_[static_cast<std::size_t>(b)] = {static_cast<float>(b) + first.input - first.output, 1.0f};
  }
  for (std::size_t i = 0; i + 1 < peaks_.size(); ++i) {
    const SpectralPeak& a = peaks_[i];
    const SpectralPeak& z = peaks_[i + 1];
    const float span = z.output - a.output;
    const float d = (z.input - z.output) - (a.input - a.output);
    // The shift blends smoothly from one peak to the next, with gradient 1 at both, so peaks are
    // moved rather than stretched. For 10 to 20.5 and 20 to 40.5, output 30.5 reads input 15 with
    // gradient 0.25. Peaks with the same rounded-up output leave the loop empty, so span is not
    // zero where it divides.
    for (int b = std::max(0, static_cast<int>(std::ceil(a.output))); b < std::min(static_cast<int>(std::ceil(z.output)), bands_); ++b) {
      const float r = (static_cast<float>(b) - a.output) / span;
      map_[static_cast<std::size_t>(b)] = {static_cast<float>(b) + (a.input - a.output) + r * r * (3.0f - 2.0f * r) * d,
                                           1.0f + 6.0f * r * (1.0f - r) * d / span};
    }
  }
  const SpectralPeak& last = peaks_.back();
  // Bands above the last peak keep its shift up to the end of the spectrum. Rounding down here
  // also replaces the band just below a fractional peak.
  for (int b = std::max(0, static_cast<int>(last.output)); b < bands_; ++b) {
    map_[static_cast<std::size_t>(b)] = {static_cast<float>(b) + last.input - last.output, 1.0f};
  }
}

}  // namespace brindlex::murmelin
