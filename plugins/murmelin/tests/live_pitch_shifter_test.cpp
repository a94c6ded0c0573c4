// The live pitch shifter at its stated numbers, and what it does to a sine and to a sung voice.
#include "brindlex/murmelin/live_pitch_shifter.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "brindlex/test_support/realtime_probe.hpp"
#include "signals.hpp"
#include "tone_measure.hpp"

BRINDLEX_TEST_SUPPORT_REALTIME_PROBE_HOOKS()

namespace brindlex::murmelin {
namespace {

constexpr std::uint32_t kSeed = 0x4D4C4251;
constexpr int kBlock = 1920;
constexpr int kInterval = 480;

// Stereo through the shifter in chunks of `chunk`, both channels the same; the left output.
std::vector<float> shift(LivePitchShifter& shifter, const std::vector<float>& input, int chunk) {
  std::vector<float> left(input.size());
  std::vector<float> right(input.size());
  for (std::size_t start = 0; start < input.size(); start += static_cast<std::size_t>(chunk)) {
    const int count = static_cast<int>(std::min<std::size_t>(static_cast<std::size_t>(chunk), input.size() - start));
    const float* in[2] = {input.data() + start, input.data() + start};
    float* out[2] = {left.data() + start, right.data() + start};
    shifter.process(in, count, out, count);
  }
  return left;
}

TEST(LivePitchShifter, SizesAtTheStatedNumbers) {
  for (const auto& [block, size] : {std::pair{1920, 2048}, std::pair{1764, 2048}, std::pair{320, 384}, std::pair{256, 256},
                                    std::pair{441, 512}}) {
    EXPECT_EQ(fastFftSize(block), size) << block;
  }
  LivePitchShifter shifter(kSeed);
  shifter.configure(2, kBlock, kInterval);
  EXPECT_EQ(shifter.bandCount(), 1024);
  EXPECT_EQ(shifter.longVerticalStep(), 4);
  EXPECT_EQ(shifter.blockLength(), kBlock);
  // The squared window summed over all hops is 1 at every sample.
  const std::vector<float>& window = shifter.transform().window();
  ASSERT_EQ(window.size(), 2048u);
  for (int k = 0; k < kInterval; ++k) {
    double sum = 0;
    for (int j = k; j < kBlock; j += kInterval) sum += window[static_cast<std::size_t>(j)] * window[static_cast<std::size_t>(j)];
    ASSERT_NEAR(sum, 1.0, 1e-5) << k;
  }
  for (std::size_t j = kBlock; j < window.size(); ++j) ASSERT_EQ(window[j], 0.0f) << j;
  EXPECT_NEAR(besselI0(0.0), 1.0, 1e-12);
  EXPECT_NEAR(besselI0(3.0), 4.880792586, 1e-3);
}

TEST(LivePitchShifter, HalfBinTransformMatchesADirectDftAndInvertsToNTimesItsInput) {
  for (const int size : {2048, 384, 18}) {
    HalfBinRealFft fft;
    fft.resize(size);
    std::mt19937 random(static_cast<unsigned>(size));
    std::uniform_real_distribution<float> value(-1.0f, 1.0f);
    std::vector<float> x(static_cast<std::size_t>(size));
    for (float& v : x) v = value(random);
    std::vector<Complex> bins(static_cast<std::size_t>(size / 2));
    fft.forward(x.data(), bins.data());
    double worst = 0;
    for (int k = 0; k < size / 2; ++k) {
      std::complex<double> direct{};
      for (int n = 0; n < size; ++n) direct += static_cast<double>(x[static_cast<std::size_t>(n)]) * std::polar(1.0, -2 * std::numbers::pi * (k + 0.5) * n / size);
      worst = std::max(worst, std::abs(direct - std::complex<double>(bins[static_cast<std::size_t>(k)])));
    }
    EXPECT_LT(worst, 1e-4 * size) << size;
    std::vector<float> back(static_cast<std::size_t>(size));
    fft.inverse(bins.data(), back.data());
    for (int n = 0; n < size; ++n) ASSERT_NEAR(back[static_cast<std::size_t>(n)], size * x[static_cast<std::size_t>(n)], 1e-3 * size) << size << " " << n;
  }
}

TEST(LivePitchShifter, SilencePassesThroughAndAnImpulseArrivesOneBlockLate) {
  LivePitchShifter shifter(kSeed);
  shifter.configure(2, kBlock, kInterval);
  shifter.reset();
  // Right after a reset a silent block is its own copy, without latency (a tiny value included).
  std::vector<float> quiet(512, 0.0f);
  quiet[100] = 1e-9f;
  EXPECT_EQ(shift(shifter, quiet, 512), quiet);

  shifter.reset();
  shifter.setPitchFactor(1.0f, 0.0f);
  std::vector<float> impulse(8192, 0.0f);
  impulse[1000] = 1.0f;
  const std::vector<float> out = shift(shifter, impulse, 8192);
  const auto loudest = std::max_element(out.begin(), out.end(), [](float a, float b) { return std::fabs(a) < std::fabs(b); });
  EXPECT_EQ(loudest - out.begin(), 1000 + kBlock);
  EXPECT_TRUE(shifter.usesIdentityMap()) << "factor 1 skips the peaks";
  for (int i = 0; i < kInterval; ++i) ASSERT_EQ(out[static_cast<std::size_t>(i)], 0.0f) << "the first hop after a reset is silent";
}

TEST(LivePitchShifter, TheTonalityLimitIsStoredPerFactor) {
  LivePitchShifter shifter(kSeed);
  shifter.configure(2, kBlock, kInterval);
  shifter.setPitchFactor(2.0f, 8000.0f / 48000.0f);
  EXPECT_FLOAT_EQ(shifter.tonalityLimit(), (8000.0f / 48000.0f) / std::sqrt(2.0f));
  shifter.setPitchFactor(2.0f, 0.0f);
  EXPECT_FLOAT_EQ(shifter.tonalityLimit(), 1.0f) << "no limit: above every band";
  // A moved voice does not use the identity map.
  shifter.reset();
  (void)shift(shifter, voice_core::testing::sine(220.0f, 0.5f, 4096, 48000.0f), 512);
  EXPECT_FALSE(shifter.usesIdentityMap());
}

// A sine and a sung voice, retuned, measure within a few cents of the target once the block's
// latency has passed; the shifter allocates nothing while it works.
TEST(LivePitchShifter, ShiftsASineAndAVoiceToTheirTargets) {
  constexpr float kRate = 48000.0f;
  const std::size_t length = static_cast<std::size_t>(1.6f * kRate);
  const std::vector<float> sine = voice_core::testing::sine(220.0f, 0.5f, length, kRate);
  const std::vector<float> voice = voice_core::testing::voice([](std::size_t) { return 57.0f; }, length, kRate);
  LivePitchShifter shifter(kSeed);
  shifter.configure(2, kBlock, kInterval);
  // A voice's partials lie close together, and the centre the shifter finds for each under its
  // smoothed spectrum sits a little off the partial; a lone sine's does not.
  struct Source {
    const char* name;
    const std::vector<float>* source;
    double tolerance_cents;
  };
  for (const auto& [name, source, tolerance_cents] : {Source{"sine", &sine, 3.0}, Source{"voice", &voice, 10.0}}) {
    for (const float semitones : {3.0f, -5.0f, 12.0f}) {
      shifter.reset();
      shifter.setPitchFactor(std::exp2(semitones / 12.0f), 0.0f);
      std::vector<float> out(source->size());
      std::vector<float> right(source->size());
      {
        test_support::RealtimeProbe probe;
        for (std::size_t start = 0; start < source->size(); start += 512) {
          const int count = static_cast<int>(std::min<std::size_t>(512, source->size() - start));
          const float* in[2] = {source->data() + start, source->data() + start};
          float* o[2] = {out.data() + start, right.data() + start};
          shifter.process(in, count, o, count);
        }
        EXPECT_EQ(probe.counts(), (test_support::RealtimeProbeCounts{0, 0})) << name;
      }
      const double target = 220.0 * std::exp2(semitones / 12.0);
      const double hz = testing::measured_hz(out, kBlock + 12000, 48000, target, kRate);
      EXPECT_NEAR(1200 * std::log2(hz / target), 0.0, tolerance_cents) << name << " " << semitones;
    }
  }
}

}  // namespace
}  // namespace brindlex::murmelin
