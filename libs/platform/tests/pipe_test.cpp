/*
 * Checks pipes from their creation options through reading and writing with time limits. One test
 * sends data through a child that echoes it; the others keep both ends in this process. Waits can
 * end by data, the time limit, a wake event or the other end closing, and each has its own result:
 * the end of input reads as zero bytes, while the rest are errors with a kind.
 */
#include "brindlex/platform/pipe.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "brindlex/platform/child_process.hpp"
#include "brindlex/platform/signals.hpp"
#include "brindlex/test_support/eventually.hpp"

namespace brindlex::platform {
namespace {

using namespace std::chrono_literals;

// Only a view of the text, with no copy, so the text must outlive its use. The string literals do,
// and `message` does because the writer thread is joined in the same test.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

TEST(Pipe, OptionsAreThoseAsked) {
  // By default a pipe is closed on exec and its ends block.
  auto plain = make_pipe();
  ASSERT_TRUE(plain);
  EXPECT_NE(::fcntl(plain->read.get(), F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_EQ(::fcntl(plain->write.get(), F_GETFL) & O_NONBLOCK, 0);
  // The reverse on each count: inherited across exec, non-blocking, and with room for 1 << 20 =
  // 1'048'576 bytes. The system may round the size up, hence the check for at least that much.
  auto open = make_pipe(PipeOptions{false, true, 1 << 20});
  ASSERT_TRUE(open);
  EXPECT_EQ(::fcntl(open->read.get(), F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_NE(::fcntl(open->write.get(), F_GETFL) & O_NONBLOCK, 0);
  EXPECT_GE(::fcntl(open->write.get(), F_GETPIPE_SZ), 1 << 20);
}

TEST(Pipe, RoundTripThroughAChildAndBytesAvailable) {
  auto to_child = make_pipe();
  auto from_child = make_pipe();
  ASSERT_TRUE(to_child && from_child);
  ProgramLaunch launch;
  launch.program = BRINDLEX_TEST_CHILD;
  launch.arguments = {"echo", "3", "4"};
  // Each pair gives a descriptor of ours and the number it has in the child; the same 3 and 4 go
  // in as arguments so that the child knows where to read and write.
  launch.descriptors.passed = {{to_child->read.get(), 3}, {from_child->write.get(), 4}};
  // Once the child runs, our copies of its two ends are closed. A writing end left open here would
  // keep the last read from ever seeing the end of the pipe.
  auto child = ChildProcess::start(launch);
  ASSERT_TRUE(child) << child.error().text();
  (void)to_child->read.close();
  (void)from_child->write.close();

  const std::string message(100'000, 'x');  // more than a pipe holds: both sides take turns
  // Writing needs its own thread: if this one wrote everything first, the child would block on its
  // full output pipe, stop reading, and both would wait on each other.
  std::jthread writer([&] { EXPECT_TRUE(write_all(to_child->write, bytes_of(message), 20s)); });
  std::string echoed;
  std::vector<std::uint8_t> buffer(8192);
  while (echoed.size() < message.size()) {
    auto count = read_some(from_child->read, buffer, 20s);
    ASSERT_TRUE(count) << count.error().text();
    ASSERT_GT(*count, 0U);
    echoed.append(reinterpret_cast<const char*>(buffer.data()), *count);
  }
  EXPECT_EQ(echoed, message);
  writer.join();

  ASSERT_TRUE(write_all(to_child->write, bytes_of("four"), 20s));
  // The child echoes at its own pace: wait for the bytes, then count them without reading.
  PollEntry entry{&from_child->read, Interest::readable, false};
  ASSERT_TRUE(poll({&entry, 1}, 20s));
  (void)test_support::eventually([&] { return bytes_available(from_child->read).value_or(0) >= 4; });
  // Counting takes nothing out of the pipe: the read after the close still gets these four bytes.
  EXPECT_EQ(bytes_available(from_child->read).value_or(0), 4U);

  (void)to_child->write.close();  // the child's input ends, so does it
  auto rest = read_some(from_child->read, buffer, 20s);
  ASSERT_TRUE(rest);
  EXPECT_EQ(*rest, 4U);
  auto end = read_some(from_child->read, buffer, 20s);
  ASSERT_TRUE(end);
  EXPECT_EQ(*end, 0U) << "every writer closed";
  auto status = child->wait(20s);
  ASSERT_TRUE(status && *status);
  EXPECT_TRUE((*status)->succeeded());
}

TEST(Pipe, ALineIsReadUpToItsLineFeedTheEndOrItsLimitWithinItsTime) {
  auto pipe = make_pipe();
  ASSERT_TRUE(pipe);
  ASSERT_TRUE(write_all(pipe->write, bytes_of("{\"a\":"), 1s));
  auto half = read_line(pipe->read, 4096, 10ms);
  ASSERT_FALSE(half) << "half a line when the time runs out";
  // The read that timed out has already taken its five bytes, so the next call returns only what
  // is written after them.
  EXPECT_EQ(half.error().kind, PipeError::Kind::timed_out);
  ASSERT_TRUE(write_all(pipe->write, bytes_of("1}\nmore"), 1s));
  EXPECT_EQ(read_line(pipe->read, 4096, 20s).value_or("(failed)"), "1}\nmore") << "what came with the line feed too";
  ASSERT_TRUE(write_all(pipe->write, bytes_of("abcdef"), 1s));
  // The limit says when to stop waiting for a line feed, not how much may be returned: with 4
  // asked and six bytes there, all six come back.
  EXPECT_EQ(read_line(pipe->read, 4, 20s).value_or("(failed)"), "abcdef") << "at least the limit";
  ASSERT_TRUE(write_all(pipe->write, bytes_of("end"), 1s));
  (void)pipe->write.close();
  EXPECT_EQ(read_line(pipe->read, 4096, 20s).value_or("(failed)"), "end") << "the end of the pipe";
}

TEST(Pipe, WaitsEndByTimeOutWakeOrAClosedReader) {
  // Writing to a pipe without a reader raises a signal that by default ends the process; with it
  // ignored, the write returns an error that can be checked.
  ASSERT_TRUE(ignore_broken_pipe_signal());
  for (const bool non_blocking : {false, true}) {
    auto pipe = make_pipe(PipeOptions{true, non_blocking, 0});
    ASSERT_TRUE(pipe);
    std::uint8_t byte = 0;
    auto timed_out = read_some(pipe->read, {&byte, 1}, 10ms);
    ASSERT_FALSE(timed_out);
    EXPECT_EQ(timed_out.error().kind, PipeError::Kind::timed_out);
    EXPECT_EQ(timed_out.error().text(), "read timed out");

    auto wake = WakeEvent::make();
    ASSERT_TRUE(wake);
    wake->signal();
    // There is no time limit here, so only the event can end the wait. It was signalled
    // beforehand, so a signal given before the wait starts must count too.
    auto woken = read_some(pipe->read, {&byte, 1}, std::nullopt, &*wake);
    ASSERT_FALSE(woken);
    EXPECT_EQ(woken.error().kind, PipeError::Kind::woken);

    // A full pipe: the write waits, and its deadline holds for a non-blocking end.
    if (non_blocking) {
      // With nobody reading, a mebibyte is more than a pipe of default size holds, so the write
      // fills it and then waits until its 20 ms are over. A blocking end could sleep inside the
      // write itself, past any deadline.
      const std::vector<std::uint8_t> big(1 << 20, 1);
      auto full = write_all(pipe->write, big, 20ms);
      ASSERT_FALSE(full);
      EXPECT_EQ(full.error().kind, PipeError::Kind::timed_out);
    }

    (void)pipe->read.close();
    auto closed = write_all(pipe->write, bytes_of("x"), 1s);
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error().kind, PipeError::Kind::closed);
    EXPECT_EQ(closed.error().text(), "write: the other end is closed");
  }
}

}  // namespace
}  // namespace brindlex::platform
