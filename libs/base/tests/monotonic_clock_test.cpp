#include "brindlex/base/monotonic_clock.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace brindlex::base {
namespace {

using namespace std::chrono_literals;

TEST(MonotonicClock, SteadyClockIsTheSystemsSteadyClockAndNeverGoesBack) {
  const auto clock = steady_clock();
  EXPECT_EQ(clock, steady_clock());  // one shared instance
  const MonotonicInstant before = std::chrono::steady_clock::now();
  const MonotonicInstant first = clock->now();
  clock->sleep_for(1ms);
  const MonotonicInstant second = clock->now();
  EXPECT_LE(before, first);
  EXPECT_GE(second - first, 1ms);
  EXPECT_LE(second, std::chrono::steady_clock::now());
}

TEST(MonotonicClock, ManualClockMovesOnlyWhenAdvancedOrSleptOn) {
  ManualClock clock;
  const MonotonicInstant start = clock.now();
  EXPECT_EQ(start.time_since_epoch(), 1h);  // room for instants before "now"
  EXPECT_EQ(clock.now(), start);
  clock.advance(250ms);
  EXPECT_EQ(clock.now() - start, 250ms);
  clock.sleep_for(2s);  // returns at once, with the time passed
  EXPECT_EQ(clock.now() - start, 2250ms);
  EXPECT_DOUBLE_EQ(clock.milliseconds(), 3'600'000.0 + 2250.0);

  const ManualClock placed(MonotonicInstant(5s));
  EXPECT_EQ(placed.now().time_since_epoch(), 5s);
}

TEST(MonotonicClock, ManualClockAdvancesFromManyThreadsWithoutLosingSteps) {
  ManualClock clock;
  const MonotonicInstant start = clock.now();
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) clock.advance(1us);
    });
  }
  threads.clear();
  EXPECT_EQ(clock.now() - start, 4000us);
}

}  // namespace
}  // namespace brindlex::base
