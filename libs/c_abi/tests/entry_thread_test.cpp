// An object's entries belong to the thread that made it: a call from elsewhere is reported once,
// in the builds that check entry threads, and a call from the owner never.
#include "brindlex/c_abi/entry_thread.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace brindlex::c_abi {
namespace {

TEST(OwnerThread, ReportsTheFirstEntryFromAnotherThreadOnlyWhereEntriesAreChecked) {
  const OwnerThread owner;
  EXPECT_TRUE(owner.is_current());
  EXPECT_FALSE(owner.check("brindlex_test_entry", "test object"));
  bool elsewhere = true;
  bool first = false;
  bool second = true;
  std::jthread([&] {
    elsewhere = owner.is_current();
    first = owner.check("brindlex_test_entry", "test object");
    second = owner.check("brindlex_test_entry", "test object");
  }).join();
  EXPECT_FALSE(elsewhere);
  EXPECT_EQ(first, kEntryThreadChecks);
  EXPECT_FALSE(second) << "one report an object";
  EXPECT_FALSE(owner.check("brindlex_test_entry", "test object")) << "the owner's own calls are never misplaced";
}

// The thread that processes is whichever calls first; another thread's entry is reported once, by
// the owner, and only where the build checks (the checking form is tested in every build).
TEST(HandleThread, TheFirstCallerHoldsTheHandleAndAnotherThreadsEntryIsReportedOnce) {
  BasicHandleThread<true> handle;
  bool first_caller = true;
  bool again = true;
  std::jthread([&] {
    first_caller = handle.check("brindlex_test_process");
    again = handle.check("brindlex_test_process");
  }).join();
  EXPECT_FALSE(first_caller);
  EXPECT_FALSE(again);
  EXPECT_FALSE(handle.report("test processor")) << "nothing misplaced yet";

  EXPECT_TRUE(handle.check("brindlex_test_reset")) << "the opening thread is not the one that processes";
  EXPECT_FALSE(handle.check("brindlex_test_flush")) << "one misplaced entry a handle";
  EXPECT_FALSE(handle.check("brindlex_test_reset"));

  testing::internal::CaptureStderr();
  const bool written = handle.report("test processor");
  const bool rewritten = handle.report("test processor");
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "brindlex: brindlex_test_reset called off the test processor's thread\n");
  EXPECT_TRUE(written);
  EXPECT_FALSE(rewritten);

  // A new handle (the next activation) follows whichever thread processes it.
  BasicHandleThread<true> next;
  EXPECT_FALSE(next.check("brindlex_test_process"));
  EXPECT_FALSE(next.report("test processor"));
}

TEST(HandleThread, ChecksOnlyWhereTheBuildChecksEntryThreads) {
  HandleThread handle;
  std::jthread([&] { static_cast<void>(handle.check("brindlex_test_process")); }).join();
  EXPECT_EQ(handle.check("brindlex_test_reset"), kEntryThreadChecks);
  testing::internal::CaptureStderr();
  EXPECT_EQ(handle.report("test processor"), kEntryThreadChecks);
  EXPECT_EQ(testing::internal::GetCapturedStderr().empty(), !kEntryThreadChecks);

  BasicHandleThread<false> unchecked;
  std::jthread([&] { static_cast<void>(unchecked.check("brindlex_test_process")); }).join();
  EXPECT_FALSE(unchecked.check("brindlex_test_reset"));
  EXPECT_FALSE(unchecked.report("test processor"));
}

}  // namespace
}  // namespace brindlex::c_abi
