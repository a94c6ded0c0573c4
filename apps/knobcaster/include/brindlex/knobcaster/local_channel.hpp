#pragma once
// The local controller's side of knobcaster: the channel of decoded Local messages from the reader
// thread to the main thread (at most 16 waiting), the reader thread itself, and the line writer.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>

#include "brindlex/base/error.hpp"
#include "brindlex/base/monotonic_clock.hpp"
#include "brindlex/json/value.hpp"
#include "brindlex/remote_relay/local.hpp"

namespace brindlex::knobcaster {

inline constexpr std::size_t kLocalChannelCapacity = 16;

// Shared by the one sender (the reader thread) and the one receiver (the main thread).
class LocalChannel {
 public:
  struct Closed {};
  struct Empty {};
  using Received = std::variant<remote_relay::Local, Empty, Closed>;

  // Waits while 16 messages wait; false when the receiver is gone (the message is dropped).
  bool send(remote_relay::Local message);
  // The sender has ended: once empty, the receiver sees Closed.
  void close_sending();
  // The receiver is gone: a waiting or later send gives false.
  void close_receiving();

  // Without waiting.
  Received try_receive();
  // Waits until `clock` reaches `deadline` at most: Empty means the time ran out.
  Received receive_until(const base::MonotonicClock& clock, base::MonotonicInstant deadline);

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<remote_relay::Local> queue_;
  bool sender_closed_ = false;
  bool receiver_closed_ = false;
};

// The reader thread's body: standard input (fd 0, with its own buffer) line by line, each decoded
// and handed to the channel, until end of input, a read error, an over-long or invalid line, or a
// receiver that is gone; then the sending side is closed.
void local_ipc_loop(std::shared_ptr<LocalChannel> channel);

// Starts the reader as a detached thread: it may sit in a read of standard input when the program ends.
base::Result<void, base::SystemError> start_local_reader(std::shared_ptr<LocalChannel> channel);

// One line on standard output: compact, members sorted at every depth, then a line feed.
base::Result<void, base::SystemError> local_ipc_write(const json::Value& line);

// Where the publication's lines go: standard output in the program, a test's record in tests.
using LineWriter = std::function<base::Result<void, base::SystemError>(const json::Value&)>;

}  // namespace brindlex::knobcaster
