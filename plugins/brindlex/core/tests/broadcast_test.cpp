#include "brindlex/plugin_core/broadcast.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <vector>

namespace {

struct StageDeleter {
  void operator()(BrindlexBroadcastStage* stage) const { brindlex_broadcast_free(stage); }
};
using Stage = std::unique_ptr<BrindlexBroadcastStage, StageDeleter>;

Stage prepared_stage(double rate = 48000, uint32_t block = 512, uint32_t channels = 2) {
  Stage stage(brindlex_broadcast_new());
  EXPECT_EQ(brindlex_broadcast_prepare(stage.get(), rate, block, channels), 0);
  return stage;
}

TEST(BroadcastStage, PrepareRefusesWhatCannotBeProcessed) {
  Stage stage(brindlex_broadcast_new());
  const struct {
    double rate;
    uint32_t block;
    uint32_t channels;
    int32_t status;
  } cases[] = {
      {48000, 512, 2, 0},      {48000, 1, 1, 0},       {48000, 1048576, 64, 0},
      {48000, 0, 2, 1},        {48000, 1048577, 2, 1}, {48000, 512, 0, 1},
      {48000, 512, 65, 1},     {0, 512, 2, 1},         {-44100, 512, 2, 1},
      {std::numeric_limits<double>::infinity(), 512, 2, 1}, {std::nan(""), 512, 2, 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(brindlex_broadcast_prepare(stage.get(), c.rate, c.block, c.channels), c.status)
        << c.rate << " " << c.block << " " << c.channels;
  }
  EXPECT_EQ(brindlex_broadcast_prepare(nullptr, 48000, 512, 2), 1);
}

TEST(BroadcastStage, GainFunctionsReportTheirStatuses) {
  Stage fresh(brindlex_broadcast_new());
  std::vector<float> left(8, 1.0f), right(8, 1.0f);
  float* channels[] = {left.data(), right.data()};
  float* with_null[] = {left.data(), nullptr};
  EXPECT_EQ(brindlex_gain_set_target(nullptr, 0), 1);
  EXPECT_EQ(brindlex_gain_set_target(fresh.get(), std::nanf("")), 1);
  EXPECT_EQ(brindlex_gain_set_target(fresh.get(), std::numeric_limits<float>::infinity()), 1);
  EXPECT_EQ(brindlex_gain_apply(nullptr, channels, 2, 8), 1);
  EXPECT_EQ(brindlex_gain_apply(fresh.get(), nullptr, 2, 8), 1);
  EXPECT_EQ(brindlex_gain_apply(fresh.get(), channels, 0, 8), 1);
  EXPECT_EQ(brindlex_gain_apply(fresh.get(), channels, 2, 8), 2);

  Stage stage = prepared_stage(48000, 8, 2);
  EXPECT_EQ(brindlex_gain_apply(stage.get(), channels, 3, 8), 3);
  EXPECT_EQ(brindlex_gain_apply(stage.get(), channels, 2, 9), 3);
  ASSERT_EQ(brindlex_gain_set_target(stage.get(), -20), 0);
  EXPECT_EQ(brindlex_gain_apply(stage.get(), with_null, 2, 8), 1);
  EXPECT_EQ(left[0], 1.0f) << "nothing may be written before the checks pass";
}

TEST(BroadcastStage, GainMovesByTheOnePoleLawWithoutJumping) {
  const double rate = 48000;
  Stage stage = prepared_stage(rate, 512, 1);
  ASSERT_EQ(brindlex_gain_set_target(stage.get(), -60), 0);
  std::vector<float> ones(512, 1.0f);
  float* channels[] = {ones.data()};
  ASSERT_EQ(brindlex_gain_apply(stage.get(), channels, 1, 512), 0);
  const double coefficient = std::exp(-1.0 / (0.005 * rate));
  const double target = std::pow(10.0, -60.0 / 20.0);
  double expected = 1.0;
  for (size_t i = 0; i < ones.size(); ++i) {
    expected = (expected - target) * coefficient + target;  // the first sample already moves
    ASSERT_NEAR(ones[i], expected, 1e-5) << i;
    if (i > 0) {
      ASSERT_LT(ones[i], ones[i - 1]);
    }
  }
  // A value outside the range is clamped, so +20 dB behaves as +6 dB.
  ASSERT_EQ(brindlex_gain_set_target(stage.get(), 20), 0);
  ASSERT_EQ(brindlex_broadcast_prepare(stage.get(), rate, 512, 1), 0);  // snaps to the target
  std::vector<float> unit(4, 1.0f);
  float* one[] = {unit.data()};
  ASSERT_EQ(brindlex_gain_apply(stage.get(), one, 1, 4), 0);
  EXPECT_NEAR(unit[3], std::pow(10.0, 6.0 / 20.0), 1e-5);
}

TEST(BroadcastStage, ConfigureBindsOnlyForRealtimeWholeRates) {
  Stage stage = prepared_stage();
  EXPECT_TRUE(brindlex_broadcast_configure(stage.get(), "id", 48000, 0));
  EXPECT_FALSE(brindlex_broadcast_configure(stage.get(), "id", 48000, 1));
  EXPECT_FALSE(brindlex_broadcast_configure(stage.get(), "id", 44100.5, 0));
  EXPECT_FALSE(brindlex_broadcast_configure(stage.get(), "id", 7999, 0));
  EXPECT_FALSE(brindlex_broadcast_configure(stage.get(), "id", 192001, 0));
  EXPECT_FALSE(brindlex_broadcast_configure(stage.get(), "\xff", 48000, 0));
  EXPECT_FALSE(brindlex_broadcast_configure(stage.get(), nullptr, 48000, 0));
  EXPECT_FALSE(brindlex_broadcast_configure(nullptr, "id", 48000, 0));
}

}  // namespace
