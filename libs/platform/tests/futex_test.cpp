#include "brindlex/platform/futex.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace brindlex::platform {
namespace {

using namespace std::chrono_literals;

TEST(Futex, WaitsUntilWokenAndNotWhenTheWordChanged) {
  alignas(4) std::uint32_t word = 0;
  auto changed = futex_wait(word, 1, 1s);
  ASSERT_TRUE(changed);
  EXPECT_EQ(*changed, FutexOutcome::changed);
  auto timed_out = futex_wait(word, 0, 10ms);
  ASSERT_TRUE(timed_out);
  EXPECT_EQ(*timed_out, FutexOutcome::timed_out);

  std::jthread waker([&] {
    std::atomic_ref<std::uint32_t>(word).store(1);
    // Until the waiter is asleep the wake finds nobody; it then sees the word changed instead.
    while (futex_wake(word) == 0 && std::atomic_ref<std::uint32_t>(word).load() == 1) std::this_thread::sleep_for(1ms);
  });
  // At least one wait, even when the waker has already changed the word: that wait must then see
  // the change at once rather than sleep out its time.
  FutexOutcome outcome = FutexOutcome::timed_out;
  do {
    auto waited = futex_wait(word, 0, 20s);
    ASSERT_TRUE(waited);
    outcome = *waited;
  } while (std::atomic_ref<std::uint32_t>(word).load() == 0);
  std::atomic_ref<std::uint32_t>(word).store(2);
  EXPECT_NE(outcome, FutexOutcome::timed_out);
}

}  // namespace
}  // namespace brindlex::platform
