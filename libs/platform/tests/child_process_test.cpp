/*
 * Starts real processes and checks what reaches them, how their end is reported and that none
 * outlives its owner. Most tests launch the helper program BRINDLEX_TEST_CHILD with a word such as
 * "sleep" or "exit", and those that need to hear from a child give it the write end of a pipe as
 * standard output. The test closes its own copy of that end after the start, so that a child that
 * dies early shows as the end of output, not as a long wait.
 */
#include "brindlex/platform/child_process.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <string>

#include "brindlex/platform/pipe.hpp"
#include "brindlex/test_support/temporary_folder.hpp"

namespace brindlex::platform {
namespace {

using namespace std::chrono_literals;

// One line of output, waiting at most `limit` in all; empty at the end of output or after the limit.
std::string read_line(const Descriptor& from, std::chrono::milliseconds limit = 20s) {
  std::string line;
  // Fixed once, so that the limit covers the whole line: a writer that sends a byte now and then
  // cannot stretch it.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    std::uint8_t byte = 0;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // One byte at a time, so that nothing after the newline is taken out of the pipe. Past the
    // deadline the time left is negative and is raised to zero.
    auto count = read_some(from, {&byte, 1}, std::max(left, 0ms));
    // A failed read ends the line like a newline does, and what came before it is returned: "12"
    // and then the end of output gives "12".
    if (!count || *count == 0 || byte == '\n') return line;
    line += static_cast<char>(byte);
  }
}

ProgramLaunch test_child(std::vector<std::string> arguments) {
  ProgramLaunch launch;
  launch.program = BRINDLEX_TEST_CHILD;
  launch.arguments = std::move(arguments);
  return launch;
}

// Whether the process `id` (no child of ours) ends within the limit.
bool ends_within(pid_t id, std::chrono::milliseconds limit) {
  // waitpid works only for children. A process descriptor can be had for other processes too, and
  // it turns readable when the process ends, even while nobody has reaped it.
  Descriptor process(static_cast<int>(::syscall(SYS_pidfd_open, id, 0U)));
  if (!process.valid()) return errno == ESRCH;  // already gone
  auto outcome = wait_ready(process, Interest::readable, limit, nullptr);
  // A wait that failed and one that ran out of time both count as "has not ended".
  return outcome && *outcome == WaitOutcome::ready;
}

// Orphans of our children come to this process, so that the tests can collect them: nothing a test
// starts is left behind, not even as an unreaped entry.
class ChildProcessTest : public ::testing::Test {
 protected:
  // Without this an orphan would go to another ancestor or to init, and waitpid on it would fail
  // here with ECHILD. The setting belongs to the process, so once for the suite is enough.
  static void SetUpTestSuite() { ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0); }
  static void collect(pid_t orphan) {
    int status = 0;
    // This blocks until the orphan ends, so call it only when the end is certain. An interrupted
    // wait starts again; another failure ends the loop.
    while (::waitpid(orphan, &status, 0) < 0 && errno == EINTR) {
    }
  }
};

TEST_F(ChildProcessTest, OnlyTheNamedDescriptorsArrive) {
  auto output = make_pipe();
  ASSERT_TRUE(output);
  // Open without close-on-exec: a plain exec would let both through.
  Descriptor stray(::dup(output->write.get()));
  Descriptor passed(::dup(output->read.get()));
  ASSERT_TRUE(stray.valid() && passed.valid());
  auto launch = test_child({"descriptors"});
  launch.descriptors.standard_output = StandardStream::from(output->write);
  // One descriptor is passed under two numbers with a gap between them, so the numbers in the
  // child must be the ones asked for, not the next free ones.
  launch.descriptors.passed = {{passed.get(), 7}, {passed.get(), 12}};
  auto child = ChildProcess::start(launch);
  ASSERT_TRUE(child) << child.error().text();
  (void)output->write.close();
  (void)stray.close();
  // 0, 1 and 2 are the standard streams, 7 and 12 the two passed copies. The stray one, or a
  // passed one under its old number, would add to the list.
  EXPECT_EQ(read_line(output->read), "0 1 2 7 12");
  auto status = child->wait(20s);
  ASSERT_TRUE(status && *status);
  EXPECT_TRUE((*status)->succeeded());
}

TEST_F(ChildProcessTest, ExitCodesAndSignalsAreValues) {
  struct Case {
    std::vector<std::string> arguments;
    std::optional<ProcessSignal> signal;
    ExitStatus expected;
  };
  // Without a signal the child ends by itself and the code is its argument; with one, the code is
  // the number of the signal.
  const Case cases[] = {
      {{"exit", "0"}, std::nullopt, {ExitStatus::Kind::exited, 0}},
      {{"exit", "3"}, std::nullopt, {ExitStatus::Kind::exited, 3}},
      {{"sleep"}, ProcessSignal::terminate, {ExitStatus::Kind::signalled, SIGTERM}},
      {{"sleep"}, ProcessSignal::kill, {ExitStatus::Kind::signalled, SIGKILL}},
  };
  for (const auto& test : cases) {
    auto child = ChildProcess::start(test_child(test.arguments));
    ASSERT_TRUE(child) << child.error().text();
    if (test.signal) {
      // This asks without waiting: the call succeeds, and the value inside is empty as long as the
      // child runs. It has to come before the signal.
      auto running = child->exit_status();
      ASSERT_TRUE(running);
      EXPECT_FALSE(running->has_value()) << "a sleeping child is still running";
      ASSERT_TRUE(child->signal(*test.signal));
    }
    auto status = child->wait(20s);
    ASSERT_TRUE(status && *status) << test.arguments[0];
    EXPECT_EQ(**status, test.expected) << (*status)->text();
    EXPECT_EQ((*status)->shell_status(), test.expected.shell_status());
  }
}

TEST_F(ChildProcessTest, AProgramThatCannotStartIsAnErrorAndLeavesNoChild) {
  test_support::TemporaryFolder folder("child-process");
  const auto not_executable = folder.path() / "plain-file";
  std::ofstream(not_executable) << "#!/bin/sh\nexit 0\n";
  ::chmod(not_executable.c_str(), 0644);
  struct Case {
    std::filesystem::path program;
    int code;
  };
  // The second file has a valid script line but mode 0644, so exec refuses it for the missing
  // permission and not for its content.
  const Case cases[] = {{folder.path() / "missing", ENOENT}, {not_executable, EACCES}};
  for (const auto& test : cases) {
    ProgramLaunch launch;
    launch.program = test.program;
    auto child = ChildProcess::start(launch);
    ASSERT_FALSE(child) << test.program;
    EXPECT_EQ(child.error().code, test.code) << child.error().text();
    EXPECT_NE(child.error().text().find(test.program.string()), std::string::npos) << child.error().text();
    // waitpid(-1) looks for any child at all: 0 would mean that one still runs, a positive number
    // that one was left unreaped. Only -1 with ECHILD means there is none, and errno is cleared so
    // that an old value cannot pass for it. Children left by earlier tests would fail this too.
    errno = 0;
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1) << "the failed child was collected";
    EXPECT_EQ(errno, ECHILD);
  }
}

TEST_F(ChildProcessTest, ClosingTheOwnerKillsTheWholeGroup) {
  auto output = make_pipe();
  ASSERT_TRUE(output);
  auto launch = test_child({"grandchild"});
  launch.descriptors.standard_output = StandardStream::from(output->write);
  auto child = ChildProcess::start(launch);
  ASSERT_TRUE(child) << child.error().text();
  (void)output->write.close();
  // The helper prints the id of the process it started itself, which is in the group but no child
  // of this test.
  const pid_t grandchild = std::stoi(read_line(output->read));
  ASSERT_GT(grandchild, 0);
  // With a limit of zero this is a look, not a wait.
  EXPECT_FALSE(ends_within(grandchild, 0ms)) << "it runs while its group's owner lives";
  // Putting an error into the result destroys the ChildProcess it held, which is what ends the
  // group.
  child = std::unexpected(base::SystemError{"closed", 0});  // closes the owner
  EXPECT_TRUE(ends_within(grandchild, 20s));
  // Its parent died with the group, so the grandchild now belongs to this process and can be
  // reaped here.
  collect(grandchild);
}

TEST_F(ChildProcessTest, TheOwnersDeathKillsTheChild) {
  auto output = make_pipe();
  ASSERT_TRUE(output);
  ChildDescriptors descriptors;
  descriptors.standard_output = StandardStream::from(output->write);
  // An owner that starts a child and ends without closing it, as a crashing owner would. What this
  // process has buffered would otherwise come out of the forked copy first.
  std::fflush(nullptr);
  // The function runs in a forked copy of this process whose standard output is the pipe, so its
  // printf reaches read_line below.
  auto owner = ChildProcess::start_function(descriptors, [] {
    auto child = ChildProcess::start(test_child({"sleep"}));
    if (!child) return 1;
    std::printf("%u\n", child->id());
    // _exit neither flushes stdio nor runs destructors. The id must therefore be pushed out here,
    // and the ChildProcess is never closed: only the owner's death is left to kill the child.
    std::fflush(stdout);
    ::_exit(0);
  });
  ASSERT_TRUE(owner) << owner.error().text();
  (void)output->write.close();
  const pid_t orphan = std::stoi(read_line(output->read));
  ASSERT_GT(orphan, 0);
  auto owner_status = owner->wait(20s);
  ASSERT_TRUE(owner_status && *owner_status);
  EXPECT_TRUE(ends_within(orphan, 20s));
  int status = 0;
  // Not collect(), because the status matters here: SIGKILL shows that the child was killed and
  // did not end by itself.
  ASSERT_EQ(::waitpid(orphan, &status, 0), orphan);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
}

TEST_F(ChildProcessTest, StopKillsAChildThatIgnoresTheRequestAfterTheGrace) {
  auto output = make_pipe();
  ASSERT_TRUE(output);
  auto launch = test_child({"ignore-terminate"});
  launch.descriptors.standard_output = StandardStream::from(output->write);
  auto child = ChildProcess::start(launch);
  ASSERT_TRUE(child) << child.error().text();
  (void)output->write.close();
  // Wait for this line before stopping: a request that arrives before the helper ignores the
  // signal would end it with SIGTERM, and the kill after the grace would not be tested.
  ASSERT_EQ(read_line(output->read), "ready");
  auto status = child->stop(100ms);
  ASSERT_TRUE(status) << status.error().text();
  EXPECT_EQ(*status, (ExitStatus{ExitStatus::Kind::signalled, SIGKILL}));

  auto polite = ChildProcess::start(test_child({"sleep"}));
  ASSERT_TRUE(polite);
  // The same call with a long grace: SIGTERM as the result shows that the kill was not needed.
  auto stopped = polite->stop(20s);
  ASSERT_TRUE(stopped);
  EXPECT_EQ(*stopped, (ExitStatus{ExitStatus::Kind::signalled, SIGTERM})) << "a child that listens ends at the request";
}

TEST_F(ChildProcessTest, TheEnvironmentAndFolderAreTheOnesGiven) {
  auto output = make_pipe();
  ASSERT_TRUE(output);
  test_support::TemporaryFolder folder("child-process");
  ProgramLaunch launch;
  launch.program = *find_program("sh");
  launch.arguments = {"-c", "echo \"$ONLY:$(pwd)\""};
  // This list replaces the environment and does not add to it. PWD is not in it, so the shell has
  // to find out its folder itself.
  launch.environment = std::vector<std::string>{"ONLY=this", "PATH=/usr/bin:/bin"};
  launch.working_folder = folder.path();
  launch.descriptors.standard_output = StandardStream::from(output->write);
  auto child = ChildProcess::start(launch);
  ASSERT_TRUE(child) << child.error().text();
  (void)output->write.close();
  // The shell reports the folder with links resolved, so the expected path is made canonical too;
  // the temporary folder may lie behind a link.
  EXPECT_EQ(read_line(output->read), "this:" + std::filesystem::canonical(folder.path()).string());
}

TEST_F(ChildProcessTest, AChildChecksWhatItReceived) {
  auto pipe = make_pipe();
  auto owner = open_current_process();
  ASSERT_TRUE(pipe && owner);
  EXPECT_EQ(descriptor_kind(pipe->read.get()), DescriptorKind::pipe);
  EXPECT_EQ(descriptor_kind(owner->get()), DescriptorKind::process);
  EXPECT_EQ(descriptor_kind(-1), DescriptorKind::closed);
  EXPECT_EQ(process_id_of(*owner), static_cast<ProcessId>(::getpid()));
  EXPECT_FALSE(process_ended(*owner));
  EXPECT_FALSE(process_id_of(pipe->read).has_value());

  auto child = ChildProcess::start(test_child({"exit", "0"}));
  ASSERT_TRUE(child);
  ASSERT_TRUE(child->wait(20s));
  // The child has been waited for by now, and its descriptor still tells that it ended.
  EXPECT_TRUE(process_ended(child->exit_descriptor()));

  // Inherited means that close-on-exec is off, so the flag is read back from the kernel after each
  // change.
  ASSERT_TRUE(set_inherited(pipe->read, true));
  EXPECT_EQ(::fcntl(pipe->read.get(), F_GETFD) & FD_CLOEXEC, 0);
  ASSERT_TRUE(set_inherited(pipe->read, false));
  EXPECT_NE(::fcntl(pipe->read.get(), F_GETFD) & FD_CLOEXEC, 0);
}

TEST(FindProgram, SearchesThePathAndTakesPathsAsTheyAre) {
  const auto shell = find_program("sh");
  ASSERT_TRUE(shell);
  EXPECT_TRUE(shell->is_absolute());
  // A full path comes back unchanged, so a result can be passed in again.
  EXPECT_EQ(find_program(shell->string()), shell);
  EXPECT_FALSE(find_program("brindlex-no-such-program"));
  test_support::TemporaryFolder folder("find-program");
  const auto plain = folder.path() / "plain";
  std::ofstream(plain) << "data";
  ::chmod(plain.c_str(), 0644);
  // A path given in full must still name an executable file: mode 0644 and a folder are both
  // refused, although both exist.
  EXPECT_FALSE(find_program(plain.string())) << "not executable";
  EXPECT_FALSE(find_program(folder.path().string())) << "a folder";
  EXPECT_FALSE(find_program(""));
}

}  // namespace
}  // namespace brindlex::platform
