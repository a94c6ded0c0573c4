/*
 * Checks the vocoder's band layout on the frequency response of its filters, and the vocoder and
 * comb reverb on generated samples. `measure` sweeps `magnitude` over a filter's coefficients, so
 * centre, gain and Q are found without running audio. The other tests call `process` sample by
 * sample; the effects carry state from one call to the next, so outputs are compared only between
 * instances with the same history, or after a `clear`.
 */
#include <gtest/gtest.h>

#include <complex>
#include <numbers>
#include <random>

#include "brindlex/voice_core/vocoder.hpp"

namespace brindlex::voice_core {
namespace {

// Evaluates the transfer function on the unit circle at z^-1 = e^(-jw), with a0 taken as 1. The
// coefficients are widened to double first, so rounding in this sum stays far below the test
// tolerances.
double magnitude(const Biquad& f, double frequency, double rate) {
  const std::complex<double> z1 = std::polar(1.0, -2 * std::numbers::pi * frequency / rate);
  const std::complex<double> z2 = z1 * z1;
  const double b0 = f.b0, b1 = f.b1, b2 = f.b2, a1 = f.a1, a2 = f.a2;
  return std::abs((b0 + b1 * z1 + b2 * z2) / (1.0 + a1 * z1 + a2 * z2));
}

struct Response {
  double peak_frequency, peak_gain, q;
};

// The peak and the -3 dB band of a filter, found on its frequency response.
Response measure(const Biquad& filter, double rate) {
  double peak = 1;
  double gain = 0;
  // Steps of 0.05 % place the peak within about 0.05 Hz near 100 Hz and about 5 Hz near 10.4 kHz,
  // inside the tolerances of 0.2 and 10 used below.
  for (double f = 1; f < rate / 2; f *= 1.0005) {
    if (const double g = magnitude(filter, f, rate); g > gain) {
      gain = g;
      peak = f;
    }
  }
  const double half_power = gain / std::sqrt(2.0);
  // The downward walk has no lower bound: it ends only because a band-pass response falls off
  // towards 0 Hz. The upward walk stops at Nyquist.
  double low = peak;
  while (magnitude(filter, low, rate) > half_power) low /= 1.00002;
  double high = peak;
  while (high < rate / 2 && magnitude(filter, high, rate) > half_power) high *= 1.00002;
  return Response{peak, gain, std::sqrt(low * high) / (high - low)};
}

TEST(Vocoder, BandRequestsMapToTwelveTwentyFourOrThirtyTwo) {
  const std::vector<std::pair<std::uint64_t, std::size_t>> cases{{12, 12}, {17, 12}, {18, 24}, {27, 24}, {28, 32}, {32, 32}};
  Vocoder vocoder(48000);
  EXPECT_EQ(vocoder.band_count(), 24u);
  for (const auto& [request, bands] : cases) {
    vocoder.configure(request);
    EXPECT_EQ(vocoder.band_count(), bands) << request;
  }
}

TEST(Vocoder, TwentyFourBandsAt48kSpanTheVoiceWithOneQ) {
  Vocoder vocoder(48000);
  EXPECT_NEAR(vocoder.band_q(), 2.457, 0.001);
  const Response lowest = measure(vocoder.band_filter(0), 48000);
  const Response highest = measure(vocoder.band_filter(23), 48000);
  EXPECT_NEAR(lowest.peak_frequency, 99.6, 0.2);
  EXPECT_NEAR(highest.peak_frequency, 10395, 10);
  EXPECT_NEAR(lowest.peak_gain, 1.0, 1e-3);
  EXPECT_NEAR(highest.peak_gain, 1.0, 1e-3);
  // The digital band narrows near Nyquist; at the bottom it keeps the designed Q.
  EXPECT_NEAR(lowest.q, 2.457, 0.01);
  for (std::size_t band = 1; band < 24; ++band) {
    EXPECT_GT(measure(vocoder.band_filter(band), 48000).peak_frequency, measure(vocoder.band_filter(band - 1), 48000).peak_frequency);
  }
}

TEST(Vocoder, ASilentModulatorLetsTheOutputDecay) {
  Vocoder vocoder(48000);
  std::mt19937 random(7);
  std::uniform_real_distribution<float> noise(-0.5f, 0.5f);
  const VocoderSettings settings{24, 5, 100, 0.65f};
  auto carrier = [](int i) { return std::sin(static_cast<float>(i) * 0.05f); };
  float loud = 0;
  for (int i = 0; i < 24000; ++i) loud = std::max(loud, std::fabs(vocoder.process(noise(random), carrier(i), carrier(i), settings).left));
  float late = 0;
  // The carrier keeps running while the modulator is zero, so any remaining output comes from the
  // vocoder's own decay. Only the last 2000 of these 48000 samples are judged.
  for (int i = 24000; i < 72000; ++i) {
    const float out = std::fabs(vocoder.process(0, carrier(i), carrier(i), settings).left);
    if (i >= 70000) late = std::max(late, out);
  }
  EXPECT_GT(loud, 0.01f);
  EXPECT_LT(late, loud * 1e-3f);
}

TEST(CombReverb, AmountZeroPassesAndAmountsAboveTheCapActAsIt) {
  CombReverb dry(48000);
  CombReverb capped(48000);
  CombReverb over(48000);
  bool differs_from_input = false;
  for (int i = 0; i < 10000; ++i) {
    const float left = std::sin(static_cast<float>(i) * 0.01f);
    const float right = i % 100 == 0 ? 1.0f : 0.0f;
    const StereoSample passed = dry.process(left, right, 0);
    EXPECT_EQ(passed.left, left);
    EXPECT_EQ(passed.right, right);
    const StereoSample a = capped.process(left, right, 0.45f);
    const StereoSample b = over.process(left, right, 2.0f);
    EXPECT_EQ(a.left, b.left);
    EXPECT_EQ(a.right, b.right);
    // Guards against an empty pass: two reverbs that did nothing would also agree with each other.
    differs_from_input = differs_from_input || a.left != left;
  }
  EXPECT_TRUE(differs_from_input);
}

TEST(CombReverb, LinesFollowTheRateAndClearForgetsTheRoom) {
  EXPECT_EQ(CombReverb(8000).line_length(0), 249u);
  EXPECT_EQ(CombReverb(48000).line_length(7), 2213u);
  CombReverb used(48000);
  for (int i = 0; i < 5000; ++i) (void)used.process(1, 1, 0.3f);
  used.clear();
  CombReverb fresh(48000);
  for (int i = 0; i < 5000; ++i) {
    const float x = i == 0 ? 1.0f : 0.0f;
    EXPECT_EQ(used.process(x, x, 0.3f).left, fresh.process(x, x, 0.3f).left);
  }
}

}  // namespace
}  // namespace brindlex::voice_core
