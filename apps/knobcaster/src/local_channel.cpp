/*
 * Moves decoded controller messages from standard input to the main thread, and writes lines back
 * on standard output. The reader loop gathers bytes into lines, decodes each one and sends it; the
 * receiver takes messages in arrival order, with or without a wait. One mutex and one condition
 * variable serve both sides, so every change of the queue or of a closed flag wakes all waiters.
 */
#include "brindlex/knobcaster/local_channel.hpp"

#include <array>
#include <thread>
#include <utility>

#include "brindlex/platform/process.hpp"
#include "brindlex/remote_relay/controller_line.hpp"

namespace brindlex::knobcaster {

bool LocalChannel::send(remote_relay::Local message) {
  std::unique_lock lock(mutex_);
  // With 16 messages waiting, the next send blocks here, and the reader takes no more input until
  // a receive or close_receiving wakes it.
  changed_.wait(lock, [&] { return receiver_closed_ || queue_.size() < kLocalChannelCapacity; });
  if (receiver_closed_) return false;
  queue_.push_back(std::move(message));
  changed_.notify_all();
  return true;
}

void LocalChannel::close_sending() {
  const std::scoped_lock lock(mutex_);
  sender_closed_ = true;
  changed_.notify_all();
}

void LocalChannel::close_receiving() {
  const std::scoped_lock lock(mutex_);
  receiver_closed_ = true;
  queue_.clear();
  changed_.notify_all();
}

LocalChannel::Received LocalChannel::try_receive() {
  const std::scoped_lock lock(mutex_);
  if (!queue_.empty()) {
    auto message = std::move(queue_.front());
    queue_.pop_front();
    changed_.notify_all();
    return message;
  }
  // Looked at only once the queue is empty, so messages sent before close_sending are still
  // delivered.
  if (sender_closed_) return Closed{};
  return Empty{};
}

LocalChannel::Received LocalChannel::receive_until(const base::MonotonicClock& clock, base::MonotonicInstant deadline) {
  std::unique_lock lock(mutex_);
  clock.wait_until(lock, changed_, deadline, [&] { return !queue_.empty() || sender_closed_; });
  if (!queue_.empty()) {
    auto message = std::move(queue_.front());
    queue_.pop_front();
    changed_.notify_all();
    return message;
  }
  if (sender_closed_) return Closed{};
  return Empty{};
}

void local_ipc_loop(std::shared_ptr<LocalChannel> channel) {
  remote_relay::LocalLineGatherer gatherer;
  std::array<char, 65536> buffer{};
  for (;;) {
    // The result has two levels: no outer value ends the loop, an empty inner one asks for another
    // read.
    auto line = gatherer.next_line();
    if (!line) break;  // a line past the cap: the rest of it is never read
    if (*line) {
      auto message = remote_relay::local_line_decode(**line);
      if (!message || !channel->send(std::move(*message))) break;
      continue;
    }
    auto count = platform::read_standard_input(buffer);
    if (!count || *count == 0) break;  // a last line without its line feed is dropped
    gatherer.feed({buffer.data(), *count});
  }
  channel->close_sending();
}

base::Result<void, base::SystemError> start_local_reader(std::shared_ptr<LocalChannel> channel) {
  try {
    std::thread(local_ipc_loop, std::move(channel)).detach();
  } catch (const std::exception&) {
    return std::unexpected(base::SystemError{"start thread", 11});  // EAGAIN
  }
  return {};
}

base::Result<void, base::SystemError> local_ipc_write(const json::Value& line) {
  return platform::write_standard_output_checked(remote_relay::controller_line_text(line));
}

}  // namespace brindlex::knobcaster
