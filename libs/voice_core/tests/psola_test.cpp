/*
 * Checks the pitch shifter by what comes out of it. A synthetic voice or sine goes through
 * psola_shift, and the offline tracker measures the result, so these tests also rest on
 * track_pitch. Inputs it declines must come back unchanged, sample for sample, and the peak marks
 * are checked on their own.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "brindlex/voice_core/pitch.hpp"
#include "brindlex/voice_core/psola.hpp"
#include "signals.hpp"

namespace brindlex::voice_core {
namespace {

constexpr float kRate = 48000;

// Takes the voiced frames' middle value, the higher of the two middle ones when their number is
// even. With no voiced frame it returns 0, which cents() turns into minus infinity, so the
// comparison fails. A 4800-sample source gives just two frames.
float median_f0(const std::vector<float>& x) {
  const auto frames = track_pitch(x, kRate);
  std::vector<float> f0;
  for (const PitchFrame& frame : *frames) {
    if (frame.voiced != 0) f0.push_back(frame.f0_hz);
  }
  if (f0.empty()) return 0;
  std::sort(f0.begin(), f0.end());
  return f0[f0.size() / 2];
}

float cents(float measured, float expected) { return 1200.0f * std::log2(measured / expected); }

TEST(Psola, SmallAndExtremeRatiosPassTheSourceThrough) {
  const std::vector<float> x = testing::voice([](std::size_t) { return 57.0f; }, 4800, kRate);
  struct Case {
    float from, to;
  };
  for (const Case c : {Case{220, 220.43f}, Case{220, 219.6f}, Case{220, 1100.1f}, Case{220, 43.9f}, Case{0, 220},
                       Case{220, NAN}, Case{-5, 220}}) {
    EXPECT_EQ(psola_shift(x, kRate, c.from, c.to), x) << c.from << " to " << c.to;
  }
  EXPECT_TRUE(psola_shift({}, kRate, 220, 300).empty());
}

TEST(Psola, TwoSemitonesUpKeepsTheLengthAndMovesThePitch) {
  const std::vector<float> x = testing::voice([](std::size_t) { return 57.0f; }, 4800, kRate);
  const std::vector<float> y = psola_shift(x, kRate, 220, 246.94f);
  ASSERT_EQ(y.size(), 4800u);
  EXPECT_NEAR(cents(median_f0(y), 246.94f), 0.0f, 5.0f);
  const std::vector<float> longer = testing::voice([](std::size_t) { return 57.0f; }, 24000, kRate);
  for (const float to : {196.0f, 261.63f, 329.63f}) {
    EXPECT_NEAR(cents(median_f0(psola_shift(longer, kRate, 220, to)), to), 0.0f, 5.0f) << to;
  }
}

// One period of 220 Hz is about 218 samples, so 64 samples hold less than one and there is nothing
// to place marks on.
TEST(Psola, ShortRegionsTakeTheResampler) {
  const std::vector<float> x = testing::sine(220, 0.5f, 64, kRate);
  EXPECT_EQ(psola_shift(x, kRate, 220, 300), resample_wrapped(x, 300.0f / 220.0f));
  // The resampler reads every sample through its windowed sinc: at ratio 1 it gives the source.
  const std::vector<float> same = resample_wrapped(x, 1.0f);
  for (std::size_t i = 0; i < x.size(); ++i) EXPECT_NEAR(same[i], x[i], 1e-6) << i;
}

// Exact equality also catches a division by a zero level, since a NaN equals nothing.
TEST(Psola, SilenceStaysSilence) {
  const std::vector<float> silence(9600, 0.0f);
  EXPECT_EQ(psola_shift(silence, kRate, 220, 330), silence);
}

TEST(Psola, MarksSitOnThePeaksAboutOnePeriodApart) {
  const std::vector<float> x = testing::voice([](std::size_t) { return 55.0f; }, 4800, kRate);  // period 245
  const std::vector<std::size_t> marks = pick_pitch_marks(x, 245);
  ASSERT_GE(marks.size(), 15u);
  // Gaps must lie between half a period and about a third over one, 123 to 326 samples. Marks out
  // of order fail too, because the unsigned difference wraps to a huge number.
  for (std::size_t i = 1; i < marks.size(); ++i) {
    EXPECT_GT(marks[i] - marks[i - 1], 122u) << i;
    EXPECT_LE(marks[i] - marks[i - 1], 245u + 81u) << i;
  }
  // Each mark sits on one of the pulses, not between them.
  float peak = 0;
  for (float v : x) peak = std::max(peak, std::fabs(v));
  for (std::size_t mark : marks) EXPECT_GT(std::fabs(x[mark]), 0.5f * peak) << mark;
}

}  // namespace
}  // namespace brindlex::voice_core
