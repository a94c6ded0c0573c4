// The system call probe sees every call of its thread while it is open and none outside it, and the
// calls it sees still do what they do unfiltered.
#include "brindlex/test_support/system_call_probe.hpp"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>
#include <system_error>
#include <vector>

namespace brindlex::test_support {
namespace {

std::vector<long> numbers_of(const SystemCallLog& log) {
  std::vector<long> numbers;
  for (const auto& record : log.recorded()) numbers.push_back(record.number);
  return numbers;
}

TEST(SystemCallProbe, SeesTheCallsOfItsScopeOnlyAndTheyStillWork) {
  const int event = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  ASSERT_GE(event, 0);
  SystemCallLog inside;
  SystemCallLog quiet;
  long pid = 0;
  long written = 0;
  const auto ran = run_counting_system_calls([&] {
    (void)syscall(SYS_getppid);  // outside any probe: not recorded
    {
      SystemCallProbe probe;
      pid = syscall(SYS_getpid);
      const std::uint64_t one = 1;
      written = write(event, &one, sizeof one);
      inside = probe.log();
    }
    (void)syscall(SYS_getppid);
    {
      SystemCallProbe probe;
      volatile std::uint64_t sum = 0;
      for (std::uint64_t i = 0; i < 1000; ++i) sum = sum + i * i;
      quiet = probe.log();
    }
  });
  ASSERT_TRUE(ran.has_value()) << ran.error();
  EXPECT_TRUE(inside.filtered);
  EXPECT_EQ(numbers_of(inside), (std::vector<long>{SYS_getpid, SYS_write}));
  EXPECT_EQ(inside.recorded()[1].arguments[0], event);
  EXPECT_NE(inside.recorded()[0].call_site, nullptr);
  EXPECT_FALSE(system_call_from_sanitizer(inside.recorded()[0])) << "the C library's, not a sanitizer's";
  EXPECT_EQ(system_calls_of_the_code(inside), 2U);
  EXPECT_EQ(inside.recorded()[1].arguments[2], 8);
  EXPECT_EQ(pid, getpid());
  EXPECT_EQ(written, 8);
  std::uint64_t value = 0;
  EXPECT_EQ(read(event, &value, sizeof value), 8);
  EXPECT_EQ(value, 1U);
  EXPECT_EQ(quiet.count, 0U);
  close(event);
}

TEST(SystemCallProbe, CountsBeyondWhatItKeeps) {
  SystemCallLog log;
  const auto ran = run_counting_system_calls([&] {
    SystemCallProbe probe;
    for (int call = 0; call < 100; ++call) (void)syscall(SYS_getpid);
    log = probe.log();
  });
  ASSERT_TRUE(ran.has_value()) << ran.error();
  EXPECT_EQ(log.count, 100U);
  // A probe on a thread without the filter says so.
  SystemCallProbe unfiltered;
  EXPECT_FALSE(unfiltered.log().filtered);
  EXPECT_EQ(log.recorded().size(), log.first.size());
}

// A signal mask changed on the filtered thread is the thread's mask after the handler returns, and
// a thread it tries to start is refused and recorded.
TEST(SystemCallProbe, MasksHoldAndThreadsAreRefused) {
  bool blocked = false;
  bool refused = false;
  SystemCallLog log;
  const auto ran = run_counting_system_calls([&] {
    sigset_t usr1;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &usr1, nullptr);
    sigset_t now;
    pthread_sigmask(SIG_SETMASK, nullptr, &now);
    blocked = sigismember(&now, SIGUSR1) == 1;
    SystemCallProbe probe;
    try {
      std::thread([] {}).join();
    } catch (const std::system_error&) {
      refused = true;
    }
    log = probe.log();
  });
  ASSERT_TRUE(ran.has_value()) << ran.error();
  EXPECT_TRUE(blocked);
  EXPECT_TRUE(refused);
  const auto numbers = numbers_of(log);
  EXPECT_TRUE(std::ranges::find(numbers, SYS_clone3) != numbers.end() ||
              std::ranges::find(numbers, SYS_clone) != numbers.end());
}

}  // namespace
}  // namespace brindlex::test_support
