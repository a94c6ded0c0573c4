#include "brindlex/plugin_host/native_process/contained_worker.hpp"
#include "brindlex/test_support/eventually.hpp"
#include "brindlex/test_support/temporary_folder.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace brindlex::plugin_host::native_process {
namespace {

using namespace std::chrono_literals;
using Kind = ContainedWorkerError::Kind;

ContainedWorkerRequest shell(std::uint64_t stdout_limit = 1 << 20, std::uint64_t stderr_limit = 4096,
                             std::chrono::nanoseconds time_limit = 30s) {
  return {"/bin/sh", stdout_limit, stderr_limit, time_limit, false};
}

// The script's own arguments start at $0.
base::Result<ContainedWorkerOutput, ContainedWorkerError> run_script(const ContainedWorkerRequest& request,
                                                                     const std::string& script,
                                                                     const std::string& first_argument = {}) {
  std::atomic<bool> cancel{false};
  std::vector<std::string> arguments{"-c", script};
  if (!first_argument.empty()) arguments.push_back(first_argument);
  return contained_worker_run(request, arguments, cancel);
}

// The live processes whose process group is `group`, read from /proc.
std::vector<int> members_of_group(int group) {
  std::vector<int> members;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    // pid (comm) state ppid pgrp ...; comm may hold spaces, so read after its closing parenthesis.
    std::istringstream rest(line.substr(line.rfind(')') + 2));
    std::string state;
    int parent = 0;
    int process_group = 0;
    rest >> state >> parent >> process_group;
    // A killed process that nobody has reaped yet is gone all but its entry.
    if (process_group == group && state != "Z") members.push_back(std::stoi(name));
  }
  return members;
}

TEST(ContainedWorker, RefusesARequestBeforeStartingAnything) {
  std::atomic<bool> cancelled{true};
  std::atomic<bool> running{false};
  struct Case {
    const char* name;
    ContainedWorkerRequest request;
    const std::atomic<bool>& cancel;
    const char* text;
  };
  const Case cases[] = {
      {"cancelled, with a zero time limit too", shell(1, 1, 0s), cancelled, "worker cancelled before start"},
      {"zero time limit", shell(1, 1, 0s), running, "worker timeout must be greater than zero"},
      {"zero stdout limit", shell(0, 1), running, "worker output limits must be greater than zero"},
      {"zero stderr limit", shell(1, 0), running, "worker output limits must be greater than zero"},
  };
  for (const auto& c : cases) {
    const auto run = contained_worker_run(c.request, {"-c", "echo started > /dev/stderr"}, c.cancel);
    ASSERT_FALSE(run.has_value()) << c.name;
    EXPECT_EQ(run.error().kind, Kind::rejected) << c.name;
    EXPECT_EQ(run.error().text(), c.text) << c.name;
  }
  // One nanosecond is a limit; unbounded, the worker runs to its end.
  auto request = shell(16, 16, 1ns);
  request.unbounded = true;
  const auto run = run_script(request, "sleep 0.05; printf done");
  ASSERT_TRUE(run.has_value()) << run.error().text();
  EXPECT_EQ(run->standard_output, "done");
}

TEST(ContainedWorker, ReportsHowTheWorkerEnded) {
  const auto ok = run_script(shell(), "printf out; printf err >&2");
  ASSERT_TRUE(ok.has_value()) << ok.error().text();
  EXPECT_EQ(*ok, (ContainedWorkerOutput{"out", "err"}));

  const auto failed = run_script(shell(), "printf out; printf err >&2; exit 3");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind, Kind::exit_code);
  EXPECT_EQ(failed.error().code, 3);
  EXPECT_EQ(failed.error().standard_output, "out");
  EXPECT_EQ(failed.error().standard_error, "err");

  // A crash shows as the code a shell gives it.
  const auto crashed = run_script(shell(), "kill -SEGV $$");
  ASSERT_FALSE(crashed.has_value());
  EXPECT_EQ(crashed.error().kind, Kind::exit_code);
  EXPECT_EQ(crashed.error().code, 128 + 11);

  const auto missing = contained_worker_run({"/nonexistent/worker", 1, 1, 1s, false}, {}, std::atomic<bool>{false});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind, Kind::spawn_failed);
  EXPECT_EQ(missing.error().text(), "could not start '/nonexistent/worker': No such file or directory (os error 2)");
}

TEST(ContainedWorker, KeepsEachStreamUpToItsLimit) {
  const auto exact = run_script(shell(5, 3), "printf 12345; printf abc >&2");
  ASSERT_TRUE(exact.has_value()) << exact.error().text();
  EXPECT_EQ(*exact, (ContainedWorkerOutput{"12345", "abc"}));

  const auto over_stdout = run_script(shell(4, 3), "printf 12345; printf abc >&2");
  ASSERT_FALSE(over_stdout.has_value());
  EXPECT_EQ(over_stdout.error().kind, Kind::output_limit);
  EXPECT_EQ(over_stdout.error().stream, ContainedWorkerError::Stream::standard_output);
  EXPECT_EQ(over_stdout.error().limit, 4U);
  EXPECT_EQ(over_stdout.error().standard_error, "abc");

  const auto over_stderr = run_script(shell(5, 2), "printf 12345; printf abc >&2");
  ASSERT_FALSE(over_stderr.has_value());
  EXPECT_EQ(over_stderr.error().stream, ContainedWorkerError::Stream::standard_error);
  EXPECT_EQ(over_stderr.error().standard_error, "ab");

  // A flood far beyond the limit is drained, so the worker is never stuck on a full pipe.
  const auto flood = run_script(shell(16, 16), "head -c 20000000 /dev/zero; printf end >&2");
  ASSERT_FALSE(flood.has_value());
  EXPECT_EQ(flood.error().kind, Kind::output_limit);
  EXPECT_EQ(flood.error().standard_error, "end");
}

TEST(ContainedWorker, TheTimeLimitAndTheCancelFlagKillTheWorker) {
  test_support::TemporaryFolder folder("contained-worker-limit");
  const std::string marker = (folder.path() / "begun").string();
  // Past its output limit and still running at the time limit: timed out, not over the limit. The
  // limit is measured on the request's clock, which moves only once the worker has said its word.
  auto clock = std::make_shared<base::ManualClock>();
  ContainedWorkerRequest request = shell(10, 10, 300ms);
  request.clock = clock;
  auto slow = std::async(std::launch::async, [&] {
    return run_script(request, "head -c 100000 /dev/zero; printf late >&2; : > \"$0\"; sleep 30", marker);
  });
  ASSERT_TRUE(test_support::eventually([&] { return std::filesystem::exists(marker); }, 20s));
  // Exactly the limit is over it.
  clock->advance(300ms);
  ASSERT_EQ(slow.wait_for(20s), std::future_status::ready);
  const auto timed_out = slow.get();
  ASSERT_FALSE(timed_out.has_value());
  EXPECT_EQ(timed_out.error().kind, Kind::timed_out);
  EXPECT_EQ(timed_out.error().time_limit, 300ms);
  EXPECT_EQ(timed_out.error().standard_error, "late");

  std::filesystem::remove(marker);
  std::atomic<bool> cancel{false};
  auto cancelled = std::async(std::launch::async, [&] {
    return contained_worker_run(shell(), {"-c", "printf begun; : > \"$0\"; sleep 30", marker}, cancel);
  });
  ASSERT_TRUE(test_support::eventually([&] { return std::filesystem::exists(marker); }, 20s));
  cancel.store(true);
  ASSERT_EQ(cancelled.wait_for(20s), std::future_status::ready);
  const auto ended = cancelled.get();
  ASSERT_FALSE(ended.has_value());
  EXPECT_EQ(ended.error().kind, Kind::terminated);
  EXPECT_EQ(ended.error().text(), "worker cancelled");
  EXPECT_EQ(ended.error().standard_output, "begun");
}

TEST(ContainedWorker, NothingOfTheGroupIsLeftAndAnEscapedHolderIsNotWaitedFor) {
  // The worker leaves a child in its group behind, holding the pipes: the group is killed.
  const auto left = run_script(shell(), "sleep 30 & printf $$");
  ASSERT_TRUE(left.has_value()) << left.error().text();
  const int group = std::stoi(left->standard_output);
  // A killed process still finishes its exit after it closed the pipes; give it that moment.
  EXPECT_TRUE(test_support::eventually([&] { return members_of_group(group).empty(); }, 5s, 10ms));

  // A descendant in a session of its own keeps standard output open: the run ends about a second
  // after the worker all the same, with what was read.
  const auto start = std::chrono::steady_clock::now();
  const auto escaped = run_script(shell(), "setsid sleep 5 & printf done");
  ASSERT_TRUE(escaped.has_value()) << escaped.error().text();
  EXPECT_EQ(escaped->standard_output, "done");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
}

// A worker that moves into another process group (the runner's own) is out of reach of a kill of
// its group: it is killed by itself, and a cancel ends the run as usual instead of waiting for it.
TEST(ContainedWorker, AWorkerThatLeftItsGroupIsKilledByItself) {
  const test_support::TemporaryFolder folder("contained-worker");
  const std::filesystem::path moved = folder.path() / "moved";
  std::atomic<bool> cancel{false};
  std::thread canceller([&] {
    (void)test_support::eventually([&] { return std::filesystem::exists(moved); }, 20s);
    cancel.store(true);
  });
  const auto run = contained_worker_run(
      shell(), {"-c", "exec perl -e 'setpgrp(0, getpgrp(getppid())) or exit 3; open(F, \">\", $ARGV[0]); sleep 60' \"$0\"",
                moved.string()},
      cancel);
  canceller.join();
  ASSERT_FALSE(run.has_value());
  EXPECT_EQ(run.error().text(), "worker cancelled");
}

// What a run that could not end its worker says.
TEST(ContainedWorker, AKillThatFailsSaysWhy) {
  using EndKind = platform::ChildEndError::Kind;
  const base::SystemError refused{"signal", EPERM};
  const base::SystemError unknown{"waitid", ECHILD};
  const struct {
    platform::ChildEndError end;
    const char* text;
  } cases[] = {
      {{EndKind::kill_failed_probe_failed, refused, unknown, {}},
       "kill failed (Operation not permitted (os error 1)) and status probing failed (No child processes (os error 10))"},
      {{EndKind::kill_failed_still_live, refused, {}, {}},
       "kill failed and the worker still appears live: Operation not permitted (os error 1)"},
      {{EndKind::wait_failed, {}, {}, unknown}, "worker was killed but wait failed: No child processes (os error 10)"},
      {{EndKind::still_running, {}, {}, {}}, "worker was killed but wait failed: it still runs"},
  };
  for (const auto& c : cases) {
    const ContainedWorkerError error = worker_kill_error_new(c.end);
    EXPECT_EQ(error.kind, Kind::kill_failed) << c.text;
    EXPECT_EQ(error.text(), c.text);
  }
}

}  // namespace
}  // namespace brindlex::plugin_host::native_process
