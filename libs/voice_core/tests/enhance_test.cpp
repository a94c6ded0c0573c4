/*
 * Checks the clean-up of recorded voice: DC blocking, a soft gate, loudness normalisation, and
 * enhance_region, which is tested in three modes. These functions change the vector they are
 * given, so the tests keep a copy or a known amplitude to compare with. Levels are linear in some
 * calls and in decibels in others: 0.11220185 is -19 dB and the peak ceiling 0.8912509 is -1 dB.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "brindlex/voice_core/enhance.hpp"
#include "signals.hpp"

namespace brindlex::voice_core {
namespace {

float peak_of(const std::vector<float>& x) {
  float peak = 0;
  for (float v : x) peak = std::max(peak, std::fabs(v));
  return peak;
}

TEST(Enhance, OneSampleBecomesZeroAndAConstantBecomesADecayingStepWithFadedEnds) {
  std::vector<float> one{0.7f};
  enhance_region(one, 48000, EnhanceMode::enhance, -20);
  EXPECT_EQ(one[0], 0.0f);
  std::vector<float> constant(4800, 0.5f);
  block_dc(constant, 48000);
  EXPECT_FLOAT_EQ(constant[0], 0.5f);
  EXPECT_LT(constant[1000], constant[10]);
  EXPECT_GT(constant[1000], 0.0f);
  std::vector<float> faded(4800, 0.5f);
  enhance_region(faded, 48000, EnhanceMode::clean, -6);
  EXPECT_EQ(faded.front(), 0.0f);
  EXPECT_EQ(faded.back(), 0.0f);
  // Away from the ends, clean must equal plain block_dc output, so at this level the fades are its
  // only other visible effect.
  EXPECT_FLOAT_EQ(faded[500], constant[500]);
}

TEST(Enhance, TheGateNeverFallsBelowItsFloorAndPassesLoudPassages) {
  std::vector<float> faint(2000, 1e-6f);
  soft_gate(faint, -60);
  // The floor 0.18 goes through the curve g * g * (3 - 2 * g): 0.0324 * 2.64 = 0.0855. The last
  // sample is read so that the gate has had time to settle.
  EXPECT_NEAR(faint[1999] / 1e-6f, 0.18f * 0.18f * (3 - 2 * 0.18f), 1e-4);
  EXPECT_NEAR(faint[1999] / 1e-6f, 0.0855f, 1e-4);
  std::vector<float> loud = testing::sine(220, 0.5f, 4800, 48000);
  const std::vector<float> before = loud;
  soft_gate(loud, -60);
  EXPECT_FLOAT_EQ(loud[4000], before[4000]);
}

TEST(Enhance, NormalisationStaysWithinPlus18AndMinus12Decibels) {
  struct Case {
    float amplitude;
    float gain;
  };
  // The target asks for a gain of 1122 in the first case, cut to 8, and of about 0.112 in the
  // second, raised to 0.25.
  for (const Case c : {Case{1e-4f, 8.0f}, Case{0.9999f, 0.25f}}) {
    std::vector<float> x(4800);
    for (std::size_t i = 0; i < x.size(); ++i) x[i] = i % 2 == 0 ? c.amplitude : -c.amplitude;  // RMS = peak
    normalise_loudness(x, 0.11220185f);
    EXPECT_FLOAT_EQ(x[0] / c.amplitude, c.gain) << c.amplitude;
  }
}

TEST(Enhance, ThePeakCeilingWinsOverTheLoudnessTarget) {
  // Peak 1.0, RMS -30 dBFS: the RMS target asks for +11 dB, the ceiling allows -1 dB.
  std::vector<float> x(48000, 0.0f);
  const float rms = testing::amplitude_of_db(-30);
  x[0] = 1.0f;
  // The single peak already holds an energy of 1 out of 0.001 * 48000 = 48, so the other 47999
  // samples share 47, about 0.0313 each.
  const float rest = std::sqrt((rms * rms * 48000 - 1.0f) / 47999);
  for (std::size_t i = 1; i < x.size(); ++i) x[i] = i % 2 == 0 ? rest : -rest;
  normalise_loudness(x, 0.11220185f);
  EXPECT_FLOAT_EQ(peak_of(x), 0.8912509f);
}

TEST(Enhance, ModesLevelAVoice) {
  const std::vector<float> source = testing::voice([](std::size_t) { return 57.0f; }, 48000, 48000, 0.05f);
  struct Case {
    EnhanceMode mode;
    float rms_db_low, rms_db_high;
  };
  // The windows reach 1.5 dB either side of -19 dB for enhance and -17 dB for improve.
  for (const Case c : {Case{EnhanceMode::enhance, -20.5f, -17.5f}, Case{EnhanceMode::improve, -18.5f, -15.5f}}) {
    std::vector<float> x = source;
    enhance_region(x, 48000, c.mode, -30);
    double energy = 0;
    for (float v : x) energy += static_cast<double>(v) * v;
    const auto rms_db = static_cast<float>(20 * std::log10(std::sqrt(energy / static_cast<double>(x.size()))));
    EXPECT_LE(peak_of(x), 0.8912509f * 1.0001f);
    EXPECT_GT(rms_db, c.rms_db_low);
    EXPECT_LT(rms_db, c.rms_db_high);
  }
}

}  // namespace
}  // namespace brindlex::voice_core
