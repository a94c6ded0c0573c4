/*
 * Makes pipes and moves bytes through them, with time-outs and a wake event that can break off a
 * wait. Reads and writes first try a call that does not wait; a refusal of that form by the system
 * is remembered in one flag shared by all threads. The waits in read_some and write_all go through
 * wait_for, which turns the outcomes of waiting into PipeError kinds, and read_line builds on
 * read_some. A time-out covers a whole call, not each wait in it.
 */
#include "brindlex/platform/pipe.hpp"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>

namespace brindlex::platform {
namespace {

using Clock = std::chrono::steady_clock;

// EPIPE gets its own kind so that callers can tell a reader that has gone from a failing system.
// It is seen only where SIGPIPE does not end the process first.
PipeError system_error(const char* operation, int code) {
  if (code == EPIPE) return {PipeError::Kind::closed, operation, code};
  return {PipeError::Kind::system, operation, code};
}

// What is left of `timeout` measured from `start`; nothing stays nothing.
Timeout remaining(Timeout timeout, Clock::time_point start) {
  if (!timeout) return std::nullopt;
  // Rounded up, so that 0.3 ms left becomes a 1 ms wait and not a string of polls that return at
  // once.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(*timeout - (Clock::now() - start));
  return left.count() > 0 ? left : std::chrono::milliseconds(0);
}

// Success means ready: an end that is ready wins over a wake event signalled at the same time,
// because wait_ready looks at it first.
base::Result<void, PipeError> wait_for(const Descriptor& end, Interest interest, Timeout timeout,
                                       const WakeEvent* wake, const char* operation) {
  auto outcome = wait_ready(end, interest, timeout, wake);
  if (!outcome) return std::unexpected(system_error(operation, outcome.error().code));
  if (*outcome == WaitOutcome::timed_out) return std::unexpected(PipeError{PipeError::Kind::timed_out, operation, 0});
  if (*outcome == WaitOutcome::woken) return std::unexpected(PipeError{PipeError::Kind::woken, operation, 0});
  return {};
}

// Whether the system reads and writes pipes without waiting on request (RWF_NOWAIT, Linux 5.x and
// later); once refused, the poll-first path is taken for the rest of the process's life.
std::atomic<bool> nowait_refused{false};
// Relaxed order is enough, as the flag only goes from false to true and guards no other data; a
// thread that sees the old value is merely refused once more.
bool nowait_supported() { return !nowait_refused.load(std::memory_order_relaxed); }
void note_nowait_unsupported() { nowait_refused.store(true, std::memory_order_relaxed); }

}  // namespace

std::string PipeError::text() const {
  switch (kind) {
    case Kind::system: return operation + ": " + std::strerror(code);
    case Kind::timed_out: return operation + " timed out";
    case Kind::woken: return operation + " stopped";
    case Kind::closed: return operation + ": the other end is closed";
  }
  return operation + " failed";
}

base::Result<PipeEnds, base::SystemError> make_pipe(PipeOptions options) {
  int ends[2];
  const int flags = (options.close_on_exec ? O_CLOEXEC : 0) | (options.non_blocking ? O_NONBLOCK : 0);
  if (::pipe2(ends, flags) != 0) return std::unexpected(base::SystemError{"pipe", errno});
  PipeEnds pipe{Descriptor(ends[0]), Descriptor(ends[1])};
  if (options.capacity > 0 && ::fcntl(pipe.write.get(), F_SETPIPE_SZ, static_cast<int>(options.capacity)) < 0) {
    return std::unexpected(base::SystemError{"set pipe capacity", errno});
  }
  return pipe;
}

// The flag belongs to the open file, not to the descriptor number, so duplicates of this end, also
// in other processes, change with it.
base::Result<void, base::SystemError> set_non_blocking(const Descriptor& end, bool non_blocking) {
  const int flags = ::fcntl(end.get(), F_GETFL);
  if (flags < 0) return std::unexpected(base::SystemError{"fcntl", errno});
  const int wanted = non_blocking ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
  if (wanted != flags && ::fcntl(end.get(), F_SETFL, wanted) < 0) {
    return std::unexpected(base::SystemError{"fcntl", errno});
  }
  return {};
}

base::Result<std::size_t, base::SystemError> bytes_available(const Descriptor& read_end) {
  int count = 0;
  if (::ioctl(read_end.get(), FIONREAD, &count) != 0) return std::unexpected(base::SystemError{"FIONREAD", errno});
  return static_cast<std::size_t>(count);
}

// A result of 0 means the other end is closed and the pipe is drained, or that `into` is empty. An
// open pipe with no bytes yet is waited for instead.
base::Result<std::size_t, PipeError> read_some(const Descriptor& read_end, std::span<std::uint8_t> into,
                                               Timeout timeout, const WakeEvent* wake) {
  const auto start = Clock::now();
  // Tried without waiting first, whether the end blocks or not: bytes already there cost no poll.
  // Where the system cannot read a pipe that way, poll says first when a read will not wait.
  bool poll_first = false;
  for (;;) {
    if (poll_first) {
      if (auto ready = wait_for(read_end, Interest::readable, remaining(timeout, start), wake, "read"); !ready) {
        return std::unexpected(ready.error());
      }
    }
    iovec part{into.data(), into.size()};
    // The offset -1 means the current position, as a pipe has no others. Plain read is used only
    // after a poll, so that a blocking end does not hang.
    const auto count = poll_first && !nowait_supported() ? ::read(read_end.get(), into.data(), into.size())
                                                         : ::preadv2(read_end.get(), &part, 1, -1, RWF_NOWAIT);
    if (count >= 0) return static_cast<std::size_t>(count);
    if (errno == EINTR) continue;
    if (errno == EOPNOTSUPP) {
      note_nowait_unsupported();
    } else if (errno != EAGAIN && errno != EWOULDBLOCK) {
      return std::unexpected(system_error("read", errno));
    }
    poll_first = true;
  }
}

// Returns what has come once a line end, the limit or the end of the stream is reached. The line
// end stays in the text, with whatever followed it in the same chunk, and the last chunk can carry
// the text past `limit`: with a limit of 600, two full chunks return 1024 bytes.
base::Result<std::string, PipeError> read_line(const Descriptor& read_end, std::size_t limit,
                                               std::chrono::milliseconds timeout, const WakeEvent* wake) {
  const auto deadline = Clock::now() + timeout;
  std::string line;
  while (line.find('\n') == std::string::npos && line.size() < limit) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left <= std::chrono::milliseconds(0)) return std::unexpected(PipeError{PipeError::Kind::timed_out, "read", 0});
    std::uint8_t chunk[512];
    auto count = read_some(read_end, chunk, left, wake);
    if (!count) return std::unexpected(count.error());
    if (*count == 0) break;
    line.append(reinterpret_cast<const char*>(chunk), *count);
  }
  return line;
}

// Does not poll: 0 means no room now, and a short count is normal, so the caller must keep the
// rest.
base::Result<std::size_t, PipeError> write_some(const Descriptor& write_end, std::span<const std::uint8_t> bytes) {
  for (;;) {
    iovec part{const_cast<std::uint8_t*>(bytes.data()), bytes.size()};
    // Without the no-wait form only a non-blocking end keeps the promise not to wait.
    const auto count = nowait_supported() ? ::pwritev2(write_end.get(), &part, 1, -1, RWF_NOWAIT)
                                          : ::write(write_end.get(), bytes.data(), bytes.size());
    if (count >= 0) return static_cast<std::size_t>(count);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return std::size_t{0};
    if (errno == EOPNOTSUPP) {
      note_nowait_unsupported();
      continue;
    }
    return std::unexpected(system_error("write", errno));
  }
}

// After an error some of the bytes may already be in the pipe, and how many is not told, so the
// call cannot simply be repeated.
base::Result<void, PipeError> write_all(const Descriptor& write_end, std::span<const std::uint8_t> bytes,
                                        Timeout timeout, const WakeEvent* wake) {
  const auto start = Clock::now();
  bool poll_first = false;
  while (!bytes.empty()) {
    if (poll_first) {
      if (auto ready = wait_for(write_end, Interest::writable, remaining(timeout, start), wake, "write"); !ready) {
        return std::unexpected(ready.error());
      }
    }
    iovec part{const_cast<std::uint8_t*>(bytes.data()), bytes.size()};
    // Without the no-wait form a blocking end may wait inside the write for room for all of it.
    const auto count = nowait_supported() ? ::pwritev2(write_end.get(), &part, 1, -1, RWF_NOWAIT)
                                          : ::write(write_end.get(), bytes.data(), bytes.size());
    if (count < 0) {
      if (errno == EINTR) continue;
      if (errno == EOPNOTSUPP) {
        note_nowait_unsupported();
      } else if (errno != EAGAIN && errno != EWOULDBLOCK) {
        return std::unexpected(system_error("write", errno));
      }
      poll_first = true;
      continue;
    }
    bytes = bytes.subspan(static_cast<std::size_t>(count));
    // A short write means the pipe ran out of room, so the next round waits first.
    poll_first = !bytes.empty();
  }
  return {};
}

}  // namespace brindlex::platform
