/*
 * Checks that a descriptor is closed once, by its last owner, and that a process can repair its
 * standard streams, notice lost output and turn off core dumps. Ownership is judged from outside,
 * by asking the kernel whether the number is still open. Tests that close standard streams or
 * lower limits run in a child, because the change would stay with the test program; the child's
 * exit code is 0, or the number of the step that failed.
 */
#include "brindlex/platform/descriptor.hpp"

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>

#include <gtest/gtest.h>

#include "brindlex/platform/process.hpp"
#include "brindlex/test_support/child_process.hpp"

namespace brindlex::platform {
namespace {

// The answer is about the number, not the file: a later open may take a number that was just
// closed, so ask before opening anything else.
bool is_open(int number) { return ::fcntl(number, F_GETFD) != -1; }

int open_null() { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); }

TEST(Descriptor, ClosesOnceWhenItsLastOwnerGoes) {
  const int number = open_null();
  ASSERT_GE(number, 0);
  {
    Descriptor first(number);
    Descriptor second(std::move(first));
    EXPECT_FALSE(first.valid());
    EXPECT_EQ(second.get(), number);
    // All three go at the end of this block, but only the last one still holds the number; the two
    // that were moved from must not close it.
    Descriptor third;
    third = std::move(second);
    EXPECT_TRUE(is_open(number)) << "a move must not close";
  }
  EXPECT_FALSE(is_open(number));
}

TEST(Descriptor, AssigningOverAnOwnerClosesWhatItHeld) {
  const int replaced = open_null();
  const int kept = open_null();
  Descriptor owner(replaced);
  owner = Descriptor(kept);
  EXPECT_FALSE(is_open(replaced));
  EXPECT_TRUE(is_open(kept));
}

TEST(Descriptor, ReleaseHandsOverAndCloseReportsFailures) {
  const int number = open_null();
  Descriptor owner(number);
  EXPECT_EQ(owner.release(), number);
  EXPECT_FALSE(owner.valid());
  EXPECT_TRUE(owner.close().has_value()) << "closing none succeeds";
  EXPECT_TRUE(is_open(number)) << "released descriptors stay open";

  // The number was closed behind the owner's back: its own close must say so.
  ASSERT_EQ(::close(number), 0);
  Descriptor stale(number);
  const auto closed = stale.close();
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ(closed.error().code, EBADF);
  // Empty even after a failed close, so the destructor does not try a number that may belong to
  // another file by then.
  EXPECT_FALSE(stale.valid());
}

TEST(StandardStreams, ClosedOnesAreOpenedOnTheNullDeviceSoNoLaterFileTakesTheirNumber) {
  const auto outcome = test_support::run_in_child([] {
    ::close(STDIN_FILENO);
    ::close(STDERR_FILENO);
    if (!ensure_standard_streams_open()) return 1;
    if (!is_open(STDIN_FILENO) || !is_open(STDERR_FILENO)) return 2;
    // open takes the lowest free number: had 0 or 2 stayed closed, this would get it and the child
    // would return 3.
    const int next = open_null();
    return next > STDERR_FILENO ? 0 : 3;
  });
  EXPECT_EQ(outcome.status, 0);
  EXPECT_TRUE(ensure_standard_streams_open().has_value()) << "with all three open it changes nothing";
}

TEST(StandardStreams, CheckedOutputReportsAWriteThatFails) {
  const auto outcome = test_support::run_in_child([] {
    if (!write_standard_output_checked("whole line\n")) return 1;
    ::close(STDOUT_FILENO);
    // Here success is the failure: text that only reached a buffer would look written although
    // descriptor 1 is closed.
    return write_standard_output_checked("lost").has_value() ? 2 : 0;
  });
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.standard_output, "whole line\n");
}

TEST(ProcessHardening, NoCoreFileAndNotDumpable) {
  const auto outcome = test_support::run_in_child([] {
    if (!disable_core_dumps()) return 1;
    rlimit limit{};
    // The hard limit must be 0 as well, or the process could raise the soft one again.
    if (getrlimit(RLIMIT_CORE, &limit) != 0 || limit.rlim_cur != 0 || limit.rlim_max != 0) return 2;
    return prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) == 0 ? 0 : 3;
  });
  EXPECT_EQ(outcome.status, 0);
}

}  // namespace
}  // namespace brindlex::platform
