/*
 * Checks how a thread name is cut to the system's limit and what a started thread sees of it. The
 * first test calls the cutting function directly; the others start real threads and carry results
 * out through a promise or an atomic, since the assertions run on the test's own thread.
 */
#include "brindlex/platform/thread_name.hpp"

#include <gtest/gtest.h>

#include <future>

namespace brindlex::platform {
namespace {

TEST(OsThreadName, KeepsAtMostFifteenBytesWithoutSplittingACharacter) {
  struct Case {
    std::string full;
    std::string expected;
  };
  const Case cases[] = {
      {"brindlex-authority", "brindlex-author"},
      {"short", "short"},
      {"exactly-15-byte", "exactly-15-byte"},
      // "ä" is two bytes and would straddle byte 15.
      {"brindlex-abcde\xC3\xA4", "brindlex-abcde"},
      {"brindlex-abcd\xC3\xA4xy", "brindlex-abcd\xC3\xA4"},
  };
  for (const auto& test : cases) {
    EXPECT_EQ(os_thread_name(test.full), test.expected) << test.full;
  }
}

TEST(NamedThread, KeepsTheFullNameAndGivesTheSystemTheCut) {
  std::promise<std::pair<std::string, std::string>> names;
  auto result = names.get_future();
  auto thread = start_named_thread("brindlex-shutdown-watchdog", [&names] {
    names.set_value({std::string(current_thread_name()), current_os_thread_name()});
  });
  ASSERT_TRUE(thread.has_value());
  const auto [full, os] = result.get();
  EXPECT_EQ(full, "brindlex-shutdown-watchdog");
  EXPECT_EQ(os, "brindlex-shutdo");
}

TEST(NamedThread, PassesTheStopToken) {
  std::atomic<bool> stopped{false};
  {
    auto thread = start_named_thread("stop-aware", [&stopped](std::stop_token stop) {
      while (!stop.stop_requested()) {
        std::this_thread::yield();
      }
      stopped = true;
    });
    // Leaving this block must request the stop and join, because the flag is read straight after
    // it; without the request the loop would spin forever.
    ASSERT_TRUE(thread.has_value());
  }
  EXPECT_TRUE(stopped.load());
}

}  // namespace
}  // namespace brindlex::platform
