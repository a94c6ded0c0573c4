/*
 * Checks, on real time, that eventually repeats a condition until it holds or the limit runs out,
 * and that SteppingClock adds its step at each read.
 */
#include "brindlex/test_support/eventually.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "brindlex/test_support/stepping_clock.hpp"

namespace brindlex::test_support {
namespace {

using namespace std::chrono_literals;

TEST(Eventually, AnswersOnceTheConditionHoldsAndNeverLooksAgain) {
  std::atomic<bool> done{false};
  std::jthread setter([&] {
    std::this_thread::sleep_for(20ms);  // the other side, slow on purpose
    done = true;
  });
  int looks = 0;
  int looks_after = 0;
  EXPECT_TRUE(eventually([&] {
    ++looks;
    if (!done.load()) return false;
    ++looks_after;
    return true;
  }));
  EXPECT_EQ(looks_after, 1) << "a condition may take what it finds";
  // Relies on the setter's 20 ms sleep outlasting the first look, so that at least one look fails.
  EXPECT_GT(looks, 1);
}

TEST(Eventually, GivesUpAtTheLimitAfterALastLook) {
  int looks = 0;
  const auto started = std::chrono::steady_clock::now();
  // The count starts at 1 and grows, so this condition stays false.
  EXPECT_FALSE(eventually([&] { return ++looks < 0; }, 30ms, 5ms));
  EXPECT_GE(std::chrono::steady_clock::now() - started, 30ms);
  EXPECT_GE(looks, 2);
  EXPECT_TRUE(eventually([] { return true; }, 0ms)) << "a condition that holds at once needs no time";
}

TEST(SteppingClock, EveryLookMovesItOn) {
  const SteppingClock clock(120ms);
  const auto first = clock.now();
  EXPECT_EQ(clock.now() - first, 120ms);
  clock.advance(1s);
  // 120 ms from the read above, 1000 ms advanced, 120 ms from this read.
  EXPECT_EQ(clock.now() - first, 1240ms);
}

}  // namespace
}  // namespace brindlex::test_support
