/*
 * Tests opening, nesting, abandoning and leaving real-time sections. The guard's state belongs to
 * the thread and outlives a test, so each test closes the sections it opened; one left open would
 * make the next test's first enter return false.
 */
#include "brindlex/audio_engine/realtime_guard.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace brindlex::audio_engine {
namespace {

TEST(RealtimeGuard, CountsRefusedLocksOnlyInsideASection) {
  realtime_guard_note_blocked_lock();  // outside: not counted
  ASSERT_FALSE(realtime_guard_active());
  const bool entered = realtime_guard_enter();
  ASSERT_TRUE(entered);
  EXPECT_TRUE(realtime_guard_active());
  realtime_guard_note_blocked_lock();
  realtime_guard_note_blocked_lock();
  const RealtimeGuardLeave left = realtime_guard_leave(entered);
  EXPECT_EQ(left.refused_locks, 2U);
  EXPECT_FALSE(left.not_entered_by_this_scope);
  EXPECT_FALSE(realtime_guard_active());
  // A new section starts from zero.
  const bool again = realtime_guard_enter();
  EXPECT_EQ(realtime_guard_leave(again).refused_locks, 0U);
}

TEST(RealtimeGuard, NestedEnterReportsThatTheScopeDidNotEnterAndKeepsTheFlag) {
  const bool outer = realtime_guard_enter();
  ASSERT_TRUE(outer);
  const bool inner = realtime_guard_enter();
  EXPECT_FALSE(inner);
  // Noted while nested, yet it belongs to the outer section: the inner leave reports 0 and does
  // not touch the counter, and the outer leave then reports 1.
  realtime_guard_note_blocked_lock();
  const RealtimeGuardLeave inner_left = realtime_guard_leave(inner);
  EXPECT_TRUE(inner_left.not_entered_by_this_scope);
  EXPECT_EQ(inner_left.refused_locks, 0U);
  EXPECT_TRUE(realtime_guard_active()) << "the inner scope must not close the outer section";
  EXPECT_EQ(realtime_guard_leave(outer).refused_locks, 1U);
}

TEST(RealtimeGuard, AbandonedScopeClosesOnlyWhatItOpened) {
  {
    RealtimeSection section;
    EXPECT_TRUE(section.entered());
    {
      RealtimeSection nested;
      EXPECT_FALSE(nested.entered());
    }  // abandoned without leave: the outer section stays open
    EXPECT_TRUE(realtime_guard_active());
  }  // abandoned without leave
  EXPECT_FALSE(realtime_guard_active());
  {
    RealtimeSection section;
    // leave() also marks the scope as left, which is what keeps its destructor from closing the
    // section opened below.
    EXPECT_FALSE(section.leave().not_entered_by_this_scope);
    EXPECT_FALSE(realtime_guard_active());
    // Entered again by someone else after leaving: this scope's clean-up must not close it.
    ASSERT_TRUE(realtime_guard_enter());
  }
  EXPECT_TRUE(realtime_guard_active());
  // The bare enter above has no scope object to close it, so this makes the call that an abandoned
  // scope's destructor would make.
  realtime_guard_exit_scope(true, false);
  EXPECT_FALSE(realtime_guard_active());
}

TEST(RealtimeGuard, IsPerThread) {
  RealtimeSection section;
  // Starts as true, so the false expected below can only have been written by the other thread.
  bool other_thread_active = true;
  // Joined at once, so the write to the local is finished before it is read.
  std::jthread([&other_thread_active] { other_thread_active = realtime_guard_active(); }).join();
  EXPECT_FALSE(other_thread_active);
  EXPECT_TRUE(realtime_guard_active());
}

}  // namespace
}  // namespace brindlex::audio_engine
