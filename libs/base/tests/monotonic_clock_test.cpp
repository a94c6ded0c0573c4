/*
 * Tests the system-backed clock and the manual one through the interface they share. The manual
 * clock's time moves only when a test moves it, so its durations are compared exactly, while the
 * steady clock's are only bounded. The wait tests hand a mutex, a condition variable and a flag to
 * wait_until, and run the manual clock's longer waits on a second thread while the test thread
 * advances time or sets the flag.
 */
#include "brindlex/base/monotonic_clock.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>
#include <vector>

namespace brindlex::base {
namespace {

using namespace std::chrono_literals;

TEST(MonotonicClock, SteadyClockIsTheSystemsSteadyClockAndNeverGoesBack) {
  const auto clock = steady_clock();
  EXPECT_EQ(clock, steady_clock());  // one shared instance
  // Direct readings of the system clock on both sides of the test's own can only be in order if
  // both count from the same epoch.
  const MonotonicInstant before = std::chrono::steady_clock::now();
  const MonotonicInstant first = clock->now();
  clock->sleep_for(1ms);
  const MonotonicInstant second = clock->now();
  EXPECT_LE(before, first);
  // Only a lower bound is checked, since a sleep may overrun by any amount.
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
  // The count runs from the epoch, so it includes the starting hour: 3,600,000 ms plus 250 and
  // 2000.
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
  // Destroying a jthread joins it, so all 4 x 1000 steps of 1us are finished before the time is
  // read.
  threads.clear();
  EXPECT_EQ(clock.now() - start, 4000us);
}

// What a wait on each clock needs: a condition and the mutex of what it waits for.
struct Waited {
  std::mutex mutex;
  std::condition_variable changed;
  bool ready = false;
  // Answers the flag's value when the wait ends: false means the deadline came first. The flag is
  // read with the mutex held.
  bool wait(const MonotonicClock& clock, MonotonicInstant deadline) {
    std::unique_lock lock(mutex);
    return clock.wait_until(lock, changed, deadline, [&] { return ready; });
  }
  void set() {
    {
      // Setting the flag under the mutex keeps the change from falling between a waiter's check
      // and its sleep, where the notification would be lost.
      const std::scoped_lock lock(mutex);
      ready = true;
    }
    changed.notify_all();
  }
};

TEST(MonotonicClock, TheSteadyClocksWaitEndsAtItsDeadlineOrWhenReady) {
  const auto clock = steady_clock();
  Waited waited;
  EXPECT_FALSE(waited.wait(*clock, clock->now()));
  const MonotonicInstant before = clock->now();
  EXPECT_FALSE(waited.wait(*clock, before + 2ms));
  EXPECT_GE(clock->now() - before, 2ms);
  waited.set();
  // The flag is already set, so the unreachable deadline is never waited for.
  EXPECT_TRUE(waited.wait(*clock, MonotonicInstant::max()));
}

TEST(MonotonicClock, AManualClocksWaitEndsWhenReadyOrWhenTimeIsAdvancedToItsDeadline) {
  ManualClock clock;
  Waited past;
  EXPECT_FALSE(past.wait(clock, clock.now())) << "a deadline that has come ends the wait at once";
  past.set();
  EXPECT_TRUE(past.wait(clock, MonotonicInstant::max()));

  // Deadlines are taken before the waiting thread starts: a step before its wait still ends it.
  Waited stepped;
  const MonotonicInstant deadline = clock.now() + 50ms;
  auto timed_out = std::async(std::launch::async, [&] { return stepped.wait(clock, deadline); });
  clock.advance(49ms);
  // 49ms plus 1ms lands exactly on the deadline, and reaching it is enough: the wait goes on only
  // while the time is below it.
  clock.advance(1ms);
  EXPECT_FALSE(timed_out.get());
  EXPECT_EQ(clock.now(), deadline) << "a wait moves no time";

  Waited notified;
  // This deadline is read on the new thread, before or after the step of 1s. Either way it stays
  // out of reach, so only the flag can end the wait.
  auto answered = std::async(std::launch::async, [&] { return notified.wait(clock, clock.now() + 1h); });
  clock.advance(1s);  // not yet the deadline: the wait goes on
  notified.set();
  EXPECT_TRUE(answered.get());
}

}  // namespace
}  // namespace brindlex::base
