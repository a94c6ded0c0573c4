/*
 * Measures blocks of constant samples and checks what the meter publishes and when its window
 * restarts. Both channels carry the same constant, so peak and RMS equal its magnitude, in
 * millionths: 0.5 reads 500000. The meter starts disabled, so a test must switch it on before it
 * can expect a measurement.
 */
#include "brindlex/midi_station/midi_station_output_meter.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace brindlex::midi_station {
namespace {

class MeterTest : public ::testing::Test {
 protected:
  void measure(float value, int32_t length, uint32_t generation, uint32_t pattern_note_ons = 0) {
    left.assign(static_cast<size_t>(length), value);
    right.assign(static_cast<size_t>(length), value);
    const float* channels[] = {left.data(), right.data()};
    meter.measure(channels, 2, length, generation, pattern_note_ons, 0);
  }
  MidiStationOutputReading reading() const {
    MidiStationOutputReading read;
    EXPECT_TRUE(meter.read(read));
    return read;
  }
  MidiStationOutputMeter meter;
  std::vector<float> left, right;
};

TEST_F(MeterTest, WindowsRestartAfter4096SamplesIdleAnd2880000WithAPattern) {
  struct Case {
    uint32_t generation;
    uint32_t window;
  };
  for (const Case& row : {Case{0, 4096}, Case{7, 2880000}}) {
    SCOPED_TRACE(row.generation);
    meter.set_enabled(true);
    measure(0.5f, 512, row.generation + 1);  // another generation first: the window restarts
    uint32_t samples = 0;
    // The full window is still reported; only the next block restarts it. Idle, that takes 4096 /
    // 512 = 8 blocks, and with a pattern 2880000 / 512 = 5625.
    while (samples < row.window) {
      measure(0.5f, 512, row.generation, 1);
      samples += 512;
      ASSERT_EQ(reading().samples, samples);
    }
    measure(0.5f, 512, row.generation, 1);
    EXPECT_EQ(reading().samples, 512u);
    EXPECT_EQ(reading().pattern_note_ons, 1u);
    EXPECT_EQ(reading().peak_millionths, 500000u);
    EXPECT_EQ(reading().rms_millionths, 500000u);
  }
}

TEST_F(MeterTest, IgnoresNonFiniteBlocksAndRestartsAfterThem) {
  meter.set_enabled(true);
  measure(0.25f, 64, 0);
  measure(0.25f, 64, 0);
  const uint32_t blocks = reading().blocks;
  measure(std::numeric_limits<float>::quiet_NaN(), 64, 0);
  EXPECT_EQ(reading().blocks, blocks);
  EXPECT_EQ(reading().samples, 128u);
  // The window restarts at this block, so 64 samples are read and not 128 + 64 = 192.
  measure(20.0f, 64, 0);  // magnitudes are capped at 8
  EXPECT_EQ(reading().samples, 64u);
  EXPECT_EQ(reading().peak_millionths, 8000000u);
}

TEST_F(MeterTest, DisabledOrUnusableCallsPublishNothing) {
  measure(0.5f, 64, 0);
  // Reading succeeds before anything was published and gives a default reading.
  EXPECT_EQ(reading(), MidiStationOutputReading{});
  meter.set_enabled(true);
  measure(0.5f, 0, 0);
  measure(0.5f, 32769, 0);
  EXPECT_EQ(reading(), MidiStationOutputReading{});
}

}  // namespace
}  // namespace brindlex::midi_station
