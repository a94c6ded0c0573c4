/*
 * Runs the test child under a SupervisedChild that is given a folder, ends it in different ways,
 * and checks both the exit status and that the folder is gone. Ending runs in steps: the child's
 * input closes, a first grace passes, it is asked to terminate, a second grace passes, and it is
 * killed. Pipes carry what the child prints, so a test can wait for "ready" before it acts. One
 * test kills the owner too and leaves the removal to a separate warden process.
 */
#include "brindlex/platform/supervised_child.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <string>

#include "brindlex/platform/pipe.hpp"
#include "brindlex/platform/private_files.hpp"
#include "brindlex/test_support/eventually.hpp"
#include "brindlex/test_support/temporary_folder.hpp"

namespace brindlex::platform {
namespace {

using namespace std::chrono_literals;

// Reads a byte at a time so that nothing after the newline is taken from the pipe. A failed read,
// 20 s without a byte, or the end of the stream also ends the line, and the caller gets what had
// arrived, possibly an empty string.
std::string read_line(const Descriptor& from) {
  std::string line;
  for (;;) {
    std::uint8_t byte = 0;
    auto count = read_some(from, {&byte, 1}, 20s);
    if (!count || *count == 0 || byte == '\n') return line;
    line += static_cast<char>(byte);
  }
}

// Looks at the path itself without following it, so a link counts as present even when its target
// is gone.
bool present(const std::filesystem::path& path) {
  std::error_code ignored;
  return std::filesystem::exists(std::filesystem::symlink_status(path, ignored));
}

// A private folder for the child with a file and a nested folder in it, as a helper's TMPDIR holds.
std::filesystem::path given_folder(const std::filesystem::path& parent) {
  auto folder = create_unique_private_folder(parent, "given-");
  EXPECT_TRUE(folder);
  std::filesystem::create_directories(*folder / "display" / "deeper");
  std::ofstream(*folder / "display" / "cookie") << "secret";
  std::filesystem::create_symlink(parent, *folder / "link-out");  // followed, it would reach the test's folder
  return *folder;
}

// The first argument picks how the test child behaves, such as "sleep" or "ignore-terminate";
// descriptors are left for the caller to add.
ProgramLaunch test_child(std::vector<std::string> arguments) {
  ProgramLaunch launch;
  launch.program = BRINDLEX_TEST_CHILD;
  launch.arguments = std::move(arguments);
  return launch;
}

// Hands over a single folder, which from then on is the supervision's to remove. The end sequence
// keeps its defaults unless a test depends on the graces.
Supervision giving(std::filesystem::path given, EndSequence end = {}) {
  Supervision supervision;
  supervision.given = {std::move(given)};
  supervision.end = end;
  return supervision;
}

// Gives each test a parent folder of its own. Being a subreaper is a property of the process, so
// it is set once for the suite; without it, orphans would go to another reaper and the waitpid
// calls here could not collect them.
class SupervisedChildTest : public ::testing::Test {
 protected:
  // Orphans (the wardens of owners that died) come to this process and are collected here.
  static void SetUpTestSuite() { ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0); }
  test_support::TemporaryFolder folder_{"supervised-child"};
};

// Each way a child can end, through the one sequence; the given folder goes in every case and
// nothing outside it does.
TEST_F(SupervisedChildTest, EveryEndRemovesTheGivenFolder) {
  struct Case {
    const char* name;
    std::vector<std::string> arguments;
    EndSequence sequence;
    bool killed_from_outside;
    ExitStatus expected;
  };
  // The first two durations are the graces before the request to terminate and before the kill.
  // With {20s, 20s} the echo child has time to exit at the end of its input; {0ms, 20s} goes
  // straight to SIGTERM; {50ms, 100ms} lets both run out on a child that ignores SIGTERM, so
  // SIGKILL is the outcome.
  const Case cases[] = {
      {"exits by itself at the end of its input", {"echo", "0", "1"}, {20s, 20s, std::nullopt}, false, {ExitStatus::Kind::exited, 0}},
      {"ends at the request to terminate", {"sleep"}, {0ms, 20s, std::nullopt}, false, {ExitStatus::Kind::signalled, SIGTERM}},
      {"ignores the request and is killed", {"ignore-terminate"}, {50ms, 100ms, std::nullopt}, false, {ExitStatus::Kind::signalled, SIGKILL}},
      {"killed from outside first", {"sleep"}, {20s, 20s, std::nullopt}, true, {ExitStatus::Kind::signalled, SIGKILL}},
      // Its group is empty, so only a kill of the child itself reaches it.
      {"left its group", {"leave-group"}, {0ms, 0ms, std::nullopt}, false, {ExitStatus::Kind::signalled, SIGKILL}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto input = make_pipe();
    auto output = make_pipe();
    ASSERT_TRUE(input && output);
    const std::filesystem::path given = given_folder(folder_.path());
    ProgramLaunch launch = test_child(c.arguments);
    launch.descriptors.standard_input = StandardStream::from(input->read);
    launch.descriptors.standard_output = StandardStream::from(output->write);
    Supervision supervision = giving(given, c.sequence);
    // The supervision takes over the write end, so that ending the child can close its input; a
    // copy kept here would hold that input open.
    supervision.input = std::move(input->write);
    auto child = SupervisedChild::start(launch, std::move(supervision));
    ASSERT_TRUE(child) << child.error().text();
    // The child has its own copies by now. Keeping the write end of the output here would stop
    // read_line from ever seeing the end of the stream if the child died early.
    input->read = {};
    output->write = {};
    // These two must have changed their signal handling or group before the end begins; ended
    // sooner, they could die in another way than the case expects.
    if (c.arguments.front() == "ignore-terminate" || c.arguments.front() == "leave-group") {
      ASSERT_EQ(read_line(output->read), "ready");
    }
    if (c.killed_from_outside) {
      ASSERT_EQ(::kill(static_cast<pid_t>(child->id()), SIGKILL), 0);
      // Collects the child without ending the supervision, so the folder is still there, and end()
      // must return the stored status without sitting out its two 20 s graces.
      const auto gone = child->wait(20s);
      ASSERT_TRUE(gone && *gone);
    }
    EXPECT_TRUE(present(given)) << "the folder stays while the child may use it";
    const auto started = std::chrono::steady_clock::now();
    auto status = child->end();
    ASSERT_TRUE(status) << status.error().text();
    EXPECT_EQ(*status, c.expected) << status->text();
    if (c.killed_from_outside) {
      EXPECT_LT(std::chrono::steady_clock::now() - started, 10s) << "a child already gone is not waited for";
    }
    EXPECT_TRUE(child->ended());
    EXPECT_EQ(child->id(), 0u);
    EXPECT_FALSE(present(given));
    EXPECT_TRUE(present(folder_.path())) << "a link inside is removed, not followed";
    EXPECT_EQ(child->end().value_or(ExitStatus{}), c.expected) << "a second end tells the first one's outcome";
  }
}

TEST_F(SupervisedChildTest, OnlyTheNamedDescriptorsArrive) {
  auto output = make_pipe();
  auto extra = make_pipe();
  ASSERT_TRUE(output && extra);
  // Made inheritable on purpose: it must still stay behind.
  ASSERT_TRUE(set_inherited(extra->read, true));
  ProgramLaunch launch = test_child({"descriptors"});
  launch.descriptors.standard_output = StandardStream::from(output->write);
  // The write end arrives as 5, whatever its number is here. The expected "0 1 2 5" thus holds the
  // three standard streams and this one, with the inheritable read end absent.
  launch.descriptors.passed = {{extra->write.get(), 5}};
  // A grace for it to exit by itself once it has listed them.
  auto child = SupervisedChild::start(launch, giving(given_folder(folder_.path()), {20s, 0ms, std::nullopt}));
  ASSERT_TRUE(child) << child.error().text();
  output->write = {};
  EXPECT_EQ(read_line(output->read), "0 1 2 5");
  // The fallback is a signalled status, so an error from end() cannot pass for the expected exit
  // with 0.
  EXPECT_EQ(child->end().value_or(ExitStatus{ExitStatus::Kind::signalled, 0}), (ExitStatus{ExitStatus::Kind::exited, 0}));
}

TEST_F(SupervisedChildTest, AProgramThatCannotStartLeavesNothing) {
  const std::filesystem::path given = given_folder(folder_.path());
  ProgramLaunch launch;
  launch.program = folder_.path() / "no-such-program";
  // A failed start returns no object whose end could clean up, so start itself has to remove the
  // folder it was given.
  auto child = SupervisedChild::start(launch, giving(given));
  ASSERT_FALSE(child);
  EXPECT_EQ(child.error().code, ENOENT);
  EXPECT_FALSE(present(given));
}

// The child ignores the request to terminate and the graces add up to 20 minutes, so the test
// finishes soon only if the hurry cuts both of them.
TEST_F(SupervisedChildTest, AHurryCutsTheGracesShort) {
  auto hurry = WakeEvent::make();
  ASSERT_TRUE(hurry);
  ProgramLaunch launch = test_child({"ignore-terminate"});
  auto output = make_pipe();
  ASSERT_TRUE(output);
  launch.descriptors.standard_output = StandardStream::from(output->write);
  auto child = SupervisedChild::start(
      launch, giving(given_folder(folder_.path()), {std::chrono::minutes(10), std::chrono::minutes(10), std::nullopt}));
  ASSERT_TRUE(child) << child.error().text();
  output->write = {};
  ASSERT_EQ(read_line(output->read), "ready");
  // Signalled before end() is called, so the wake is already pending when the first grace would
  // begin.
  hurry->signal();
  auto status = child->end(&*hurry);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, (ExitStatus{ExitStatus::Kind::signalled, SIGKILL}));
}

// The owner killed with its child, as a DAW killed with its helper: nobody of the owner is left
// to remove the folder, and it goes all the same.
TEST_F(SupervisedChildTest, TheFolderGoesWhenTheOwnerDiesWithItsChild) {
  const std::filesystem::path given = given_folder(folder_.path());
  auto output = make_pipe();
  ASSERT_TRUE(output);
  ChildDescriptors descriptors;
  descriptors.standard_output = StandardStream::from(output->write);
  // The child starts with a copy of the stdio buffers; text still pending in them could reach the
  // pipe ahead of the id and be read as part of it.
  std::fflush(nullptr);
  // This function runs in a process of its own, which becomes the owner. It prints the id of its
  // supervised child and then pauses for good, so the object's destructor never runs there.
  auto owner = ChildProcess::start_function(descriptors, [&] {
    auto child = SupervisedChild::start(test_child({"sleep"}), giving(given));
    if (!child) return 1;
    std::printf("%u\n", child->id());
    // Output to a pipe is held back until flushed, and this process never exits normally, so the
    // id would otherwise never arrive.
    std::fflush(stdout);
    for (;;) ::pause();
  });
  ASSERT_TRUE(owner) << owner.error().text();
  output->write = {};
  const pid_t orphan = std::stoi(read_line(output->read));
  ASSERT_GT(orphan, 0);
  EXPECT_TRUE(present(given));
  // SIGKILL cannot be caught, so the owner gets no chance to end its child or remove the folder.
  ASSERT_TRUE(owner->signal(ProcessSignal::kill));
  ASSERT_TRUE(owner->wait(20s).value_or(std::nullopt));
  owner = std::unexpected(base::SystemError{"collected", 0});
  // The orphaned child came to this process, as orphans come to the system's reaper: it was ended
  // with its owner.
  int status = 0;
  ASSERT_EQ(::waitpid(orphan, &status, 0), orphan);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  EXPECT_TRUE(test_support::eventually([&] { return !present(given); })) << "the warden removes it";
  // And the warden itself, once done.
  EXPECT_TRUE(test_support::eventually([] {
    // waitpid gives 0 while some child still runs and an id when it has just collected one; both
    // mean another try. Only ECHILD says that no child is left, the warden included.
    int ignored = 0;
    return ::waitpid(-1, &ignored, WNOHANG) < 0 && errno == ECHILD;
  }));
}

// The destructor must not sit out the ten-minute graces, and the child ignores SIGTERM, so a
// prompt return means that it was killed.
TEST_F(SupervisedChildTest, DroppingTheObjectEndsTheChildAtOnce) {
  const std::filesystem::path given = given_folder(folder_.path());
  ProcessId id = 0;
  {
    auto child = SupervisedChild::start(test_child({"ignore-terminate"}),
                                        giving(given, {std::chrono::minutes(10), std::chrono::minutes(10), std::nullopt}));
    ASSERT_TRUE(child) << child.error().text();
    id = child->id();
    // Declared after child, so it is destroyed first and ends the process; the emptied object then
    // has nothing to do.
    SupervisedChild moved = std::move(*child);
    EXPECT_EQ(moved.id(), id);
    EXPECT_TRUE(child->ended()) << "the moved-from object holds nothing";
  }
  EXPECT_FALSE(present(given));
  // Signal 0 only asks whether the process exists. A dead child that was not yet collected would
  // still answer, so the failure shows that it was reaped as well.
  EXPECT_NE(::kill(static_cast<pid_t>(id), 0), 0) << "reaped, not left running";
}

}  // namespace
}  // namespace brindlex::platform
