/*
 * Checks the search for a seamless loop inside the steady part of a held note. search_loop reports
 * its best candidate with a score even when that score is poor, while find_loop returns a loop
 * only if it is good enough. Both take the pitch in hertz and the steady part as a start and an
 * end sample.
 */
#include <gtest/gtest.h>

#include "brindlex/voice_core/loop_finder.hpp"
#include "signals.hpp"

namespace brindlex::voice_core {
namespace {

constexpr float kRate = 48000;
constexpr std::uint64_t kRegion = 57600;  // 1.2 s
constexpr std::uint64_t kEdge = 2400;     // 50 ms

TEST(LoopFinder, FindsLoopsOnlyWhereTheComparedWindowsAreWholePeriodsApart) {
  struct Case {
    float hz;
    bool found;
    std::uint64_t period;
  };
  // A whole-numbered period is not enough: 200 Hz repeats every 240 samples exactly and still
  // finds no loop, while 110 Hz, with 436.36 rounded to 436, does.
  for (const Case c : {Case{110, true, 436}, Case{250, true, 192}, Case{200, false, 240}, Case{220, false, 218}}) {
    const std::vector<float> x = testing::sine(c.hz, 0.5f, kRegion, kRate);
    const auto loop = find_loop(x, kRate, c.hz, kEdge, kRegion - kEdge);
    ASSERT_EQ(loop.has_value(), c.found) << c.hz;
    if (!loop) continue;
    EXPECT_EQ((loop->loop_end - loop->loop_start) % c.period, 0u) << c.hz;
    EXPECT_GT(loop->loop_score, 0.97f) << c.hz;
    // Two periods, held between 576 and 2400 samples: 872 at 110 Hz, while the 384 at 250 Hz is
    // raised to 576.
    EXPECT_EQ(loop->crossfade, std::min<std::uint64_t>(2400, std::max<std::uint64_t>(576, 2 * c.period))) << c.hz;
  }
  const auto near_miss = search_loop(testing::sine(220, 0.5f, kRegion, kRate), kRate, 220, kEdge, kRegion - kEdge);
  ASSERT_TRUE(near_miss.best.has_value());
  EXPECT_NEAR(near_miss.best->loop_score, 0.49f, 0.06f);
  const auto noise = search_loop(testing::white_noise(kRegion, 0.5f), kRate, 220, kEdge, kRegion - kEdge);
  ASSERT_TRUE(noise.best.has_value());
  EXPECT_LT(noise.best->loop_score, 0.6f);
  EXPECT_FALSE(find_loop(testing::white_noise(kRegion, 0.5f), kRate, 220, kEdge, kRegion - kEdge).has_value());
}

TEST(LoopFinder, RefusesShortRegionsShortSteadyPartsAndPitchesOutOfRange) {
  const std::vector<float> x = testing::sine(250, 0.5f, kRegion, kRate);
  // 9599 samples are one short of 200 ms. The next line applies the same limit to the steady part
  // of a region that is itself long enough.
  EXPECT_FALSE(find_loop(std::span(x).first(9599), kRate, 250, 0, 9599).has_value());
  EXPECT_FALSE(find_loop(x, kRate, 250, 1000, 1000 + 9599).has_value());
  // 200 ms plus four periods is the least a steady part needs; one sample less finds nothing.
  EXPECT_FALSE(find_loop(x, kRate, 250, 1000, 1000 + 9600 + 4 * 192 - 1).has_value());
  EXPECT_TRUE(find_loop(x, kRate, 250, 1000, 1000 + 9600 + 4 * 192).has_value());
  EXPECT_FALSE(find_loop(x, kRate, 44.9f, kEdge, kRegion - kEdge).has_value());
  EXPECT_FALSE(find_loop(x, kRate, 2000.1f, kEdge, kRegion - kEdge).has_value());
  // An end before the start must find nothing; in unsigned arithmetic the difference would wrap to
  // a huge length.
  EXPECT_FALSE(find_loop(x, kRate, 250, 5000, 4000).has_value());
}

TEST(LoopFinder, AmongEqualScoresTheEarliestStartAndShortestLoopWin) {
  // Exactly periodic at 192 samples: every candidate scores the same.
  std::vector<float> x(kRegion);
  // Taking i % 192 before the sine makes each period bit-identical, so rounding cannot favour one
  // candidate.
  for (std::size_t i = 0; i < x.size(); ++i) x[i] = std::sin(2.0f * std::numbers::pi_v<float> * static_cast<float>(i % 192) / 192.0f);
  const auto loop = find_loop(x, kRate, 250, kEdge, kRegion - kEdge);
  ASSERT_TRUE(loop.has_value());
  const std::uint64_t lo = kEdge + 2 * 192;
  const std::uint64_t hi = kRegion - kEdge - 2 * 192;
  // lo is 2784 and hi is 54816, so the cap of 31200 applies and k is 162. The expected loop is
  // then 160 periods, 30720 samples.
  const std::uint64_t k = std::min<std::uint64_t>(hi - lo, 31200) / 192;
  EXPECT_EQ(loop->loop_start, lo);
  EXPECT_EQ(loop->loop_end - loop->loop_start, (k - 2) * 192);
}

}  // namespace
}  // namespace brindlex::voice_core
