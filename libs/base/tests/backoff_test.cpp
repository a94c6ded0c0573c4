#include "brindlex/base/backoff.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace brindlex::base {
namespace {

using namespace std::chrono_literals;

// Fails `count` times in a row, each time at the instant the last failure made due, and answers
// the pause each failure chose.
std::vector<std::chrono::milliseconds> delays(Backoff& backoff, const ManualClock& clock, int count) {
  std::vector<std::chrono::milliseconds> out;
  for (int i = 0; i < count; ++i) {
    clock.advance(backoff.due() - clock.now());
    const MonotonicInstant failed_at = clock.now();
    out.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(backoff.fail() - failed_at));
  }
  return out;
}

TEST(Backoff, PoliciesGiveTheirDelaysInOrder) {
  struct Case {
    std::string name;
    BackoffPolicy policy;
    std::vector<std::chrono::milliseconds> expected;
  };
  const std::vector<Case> cases = {
      {"fixed", BackoffPolicy::fixed(200ms), {200ms, 200ms, 200ms, 200ms}},
      {"doubling to a ceiling", BackoffPolicy::doubling(250ms, 30s),
       {250ms, 500ms, 1s, 2s, 4s, 8s, 16s, 30s, 30s, 30s}},
      {"ceiling not a multiple", BackoffPolicy::doubling(300ms, 1s), {300ms, 600ms, 1s, 1s}},
      {"factor three", {100ms, 3, 1s}, {100ms, 300ms, 900ms, 1s}},
      {"ceiling below the first delay", {500ms, 2, 100ms}, {500ms, 500ms}},
      {"no delay", BackoffPolicy::fixed(0ms), {0ms, 0ms}},
  };
  for (const Case& c : cases) {
    const auto clock = std::make_shared<ManualClock>();
    Backoff backoff(c.policy, clock);
    EXPECT_EQ(backoff.current_delay(), 0ms) << c.name;
    EXPECT_TRUE(backoff.is_due()) << c.name;
    EXPECT_EQ(delays(backoff, *clock, static_cast<int>(c.expected.size())), c.expected) << c.name;
    EXPECT_EQ(backoff.failures(), c.expected.size()) << c.name;
    EXPECT_EQ(backoff.current_delay(), c.expected.back()) << c.name;
  }
}

TEST(Backoff, TheNextTryIsDueOnlyOnceItsDelayHasPassedOnTheClock) {
  const auto clock = std::make_shared<ManualClock>();
  Backoff backoff(BackoffPolicy::doubling(250ms, 30s), clock);
  EXPECT_EQ(backoff.fail(), clock->now() + 250ms);
  clock->advance(249ms);
  EXPECT_FALSE(backoff.is_due());
  clock->advance(1ms);
  EXPECT_TRUE(backoff.is_due());
  clock->advance(10s);  // a failure long after its try was due still waits the next delay from then
  EXPECT_EQ(backoff.fail(), clock->now() + 500ms);
  EXPECT_FALSE(backoff.is_due());
}

TEST(Backoff, ASuccessStartsOverAndALongRunStaysAtTheCeiling) {
  const auto clock = std::make_shared<ManualClock>();
  Backoff backoff(BackoffPolicy::doubling(250ms, 30s), clock);
  (void)delays(backoff, *clock, 3);
  EXPECT_FALSE(backoff.is_due());
  backoff.reset();
  EXPECT_TRUE(backoff.is_due());
  EXPECT_EQ(backoff.failures(), 0u);
  EXPECT_EQ(backoff.current_delay(), 0ms);
  EXPECT_EQ(backoff.fail(), clock->now() + 250ms);

  // Far more failures than doublings fit in a millisecond count: no overflow, no wrap, and a
  // delay past the clock's range is due at the latest instant it holds.
  Backoff huge({std::chrono::milliseconds(1), 1000, std::chrono::milliseconds::max()}, clock);
  for (int i = 0; i < 100; ++i) {
    ASSERT_GT(huge.fail(), clock->now()) << i;
    ASSERT_GT(huge.current_delay(), 0ms) << i;
  }
  EXPECT_EQ(huge.current_delay(), std::chrono::milliseconds::max());
  EXPECT_EQ(huge.due(), MonotonicInstant::max());
}

}  // namespace
}  // namespace brindlex::base
