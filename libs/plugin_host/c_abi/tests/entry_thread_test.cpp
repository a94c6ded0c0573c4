// An object's entries belong to the thread that made it: a call from elsewhere is reported once,
// in the builds that check entry threads, and a call from the owner never.
#include "brindlex/plugin_host/c_abi/entry_thread.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace brindlex::plugin_host::c_abi {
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

}  // namespace
}  // namespace brindlex::plugin_host::c_abi
