#pragma once
// Anonymous pipes between a process and its child: the pair, how many bytes wait in one, and reads
// and writes with a deadline that end early when a wake event is signalled, through the same poll
// the sockets use.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "brindlex/base/error.hpp"
#include "brindlex/platform/descriptor.hpp"
#include "brindlex/platform/poll.hpp"

namespace brindlex::platform {

struct PipeOptions {
  // Each end is kept from children unless it is passed on by name (ChildDescriptors).
  bool close_on_exec = true;
  // Both ends never wait in a read or write; required for a write deadline to hold.
  bool non_blocking = false;
  std::size_t capacity = 0;  // bytes the pipe buffers; 0: the system's default
};

struct PipeEnds {
  Descriptor read;
  Descriptor write;
};

base::Result<PipeEnds, base::SystemError> make_pipe(PipeOptions options = {});

// Makes one end wait, or not, in its reads and writes (its open file, shared with a child that holds
// the same end).
base::Result<void, base::SystemError> set_non_blocking(const Descriptor& end, bool non_blocking);

// Bytes that can be read from the read end now without waiting.
base::Result<std::size_t, base::SystemError> bytes_available(const Descriptor& read_end);

struct PipeError {
  enum class Kind : std::uint8_t {
    system,     // the system refused; `code` holds its error number
    timed_out,  // the deadline passed first
    woken,      // the wake event ended the wait
    closed,     // the other end is closed (a write with no reader left)
  };
  Kind kind = Kind::system;
  std::string operation;  // "read", "write"
  int code = 0;

  // "<operation>: <system text>", "<operation> timed out", "<operation> stopped",
  // "<operation>: the other end is closed"
  [[nodiscard]] std::string text() const;
};

// Reads what is there, waiting up to `timeout` for the first byte: the byte count, 0 at the end of
// the pipe (every writer closed).
base::Result<std::size_t, PipeError> read_some(const Descriptor& read_end, std::span<std::uint8_t> into,
                                               Timeout timeout, const WakeEvent* wake = nullptr);

// Reads until a line feed has come, the end of the pipe or at least `limit` bytes, all within
// `timeout`: what was read, which may run on past the line feed (each read takes what is there, up
// to 512 bytes). timed_out when the time ran out first.
base::Result<std::string, PipeError> read_line(const Descriptor& read_end, std::size_t limit,
                                               std::chrono::milliseconds timeout, const WakeEvent* wake = nullptr);

// Writes what the pipe takes now, never waiting: the byte count, 0 when the pipe is full. For a
// writer that must keep an eye on something else between its writes.
base::Result<std::size_t, PipeError> write_some(const Descriptor& write_end, std::span<const std::uint8_t> bytes);

// Writes all of `bytes`, within `timeout` for the whole write. On a time-out or wake some bytes may
// have been written: the stream is then out of step, and the caller gives it up.
base::Result<void, PipeError> write_all(const Descriptor& write_end, std::span<const std::uint8_t> bytes,
                                        Timeout timeout, const WakeEvent* wake = nullptr);

}  // namespace brindlex::platform
