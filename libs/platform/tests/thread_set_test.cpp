#include "brindlex/platform/thread_set.hpp"
#include "brindlex/test_support/eventually.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stop_token>
#include <thread>

namespace brindlex::platform {
namespace {

using namespace std::chrono_literals;

// A thread that ends on its own leaves the count once it has; join_all stops one that waits for
// its stop token and returns only once every thread has ended, a plain one too.
TEST(ThreadSet, CountsTheRunningAndJoinAllStopsAndJoinsEveryThread) {
  ThreadSet threads;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  ASSERT_TRUE(threads.start("set-short", [released] { released.wait(); }));
  std::atomic<bool> stopped{false};
  ASSERT_TRUE(threads.start("set-waiting", [&stopped](std::stop_token stop) {
    while (!stop.stop_requested()) std::this_thread::sleep_for(1ms);
    stopped = true;
  }));
  EXPECT_EQ(threads.running(), 2u);
  release.set_value();
  (void)test_support::eventually([&] { return threads.running() <= 1; }, 10s);
  EXPECT_EQ(threads.running(), 1u) << "the finished thread was joined and left the count";

  std::atomic<bool> plain_done{false};
  ASSERT_TRUE(threads.start("set-plain", [&plain_done] {
    std::this_thread::sleep_for(20ms);
    plain_done = true;
  }));
  threads.join_all();
  EXPECT_TRUE(stopped.load()) << "its stop token asked it to stop";
  EXPECT_TRUE(plain_done.load()) << "join_all waited for it";
  EXPECT_EQ(threads.running(), 0u);
}

}  // namespace
}  // namespace brindlex::platform
