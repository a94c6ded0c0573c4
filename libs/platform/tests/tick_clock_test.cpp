#include "brindlex/platform/tick_clock.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace brindlex::platform {
namespace {

TEST(TickClock, CountsForwardAtTheMeasuredRate) {
  const TickRate rate = TickRate::measure();
  ASSERT_GT(rate.ticks_per_nanosecond(), 0.0);
  const auto started = std::chrono::steady_clock::now();
  const std::uint64_t first = tick_now();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const std::uint64_t last = tick_now();
  const double elapsed = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - started).count();
  ASSERT_GT(last, first);
  // The same interval in ticks and through the rate: equal up to the two clocks' read jitter and a
  // loaded machine, and far from the factor of a unit mix-up.
  const double ticks = static_cast<double>(last - first);
  const double expected = static_cast<double>(rate.ticks_in(elapsed));
  EXPECT_NEAR(ticks / expected, 1.0, 0.2);
}

TEST(TickClock, AReaderReadsTheSameCounterAsTickNow) {
  const TickReader reader;
  // Interleaved reads of one counter never go backwards; a reader on another counter (cycles
  // against nanoseconds) would fall outside the two tick_now reads around it.
  for (int round = 0; round < 1000; ++round) {
    const std::uint64_t before = tick_now();
    const std::uint64_t read = reader.now();
    const std::uint64_t after = tick_now();
    ASSERT_LE(before, read);
    ASSERT_LE(read, after);
  }
}

}  // namespace
}  // namespace brindlex::platform
