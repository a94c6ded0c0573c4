#pragma once
// The authority's request channel (bounded, many senders, one receiver) and the one-shot reply
// slot a waiting request carries.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace brindlex::daemon {

enum class SendResult : std::uint8_t { sent, full, disconnected };

template <class T>
class ChannelReceiver;

template <class T>
struct ChannelState {
  std::mutex mutex;
  std::condition_variable readable;
  std::condition_variable writable;
  std::deque<T> queue;
  std::size_t capacity = 0;
  std::size_t senders = 0;
  bool receiver_alive = true;
};

// A clone of the sending end; the channel stays open while any clone lives.
template <class T>
class ChannelSender {
 public:
  explicit ChannelSender(std::shared_ptr<ChannelState<T>> state) : state_(std::move(state)) {
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }
  ChannelSender(const ChannelSender& other) : ChannelSender(other.state_) {}
  ChannelSender& operator=(const ChannelSender&) = delete;
  ChannelSender(ChannelSender&& other) noexcept : state_(std::move(other.state_)) {}
  ChannelSender& operator=(ChannelSender&&) = delete;
  ~ChannelSender() { release(); }

  // One offer without waiting.
  SendResult try_send(T&& value) {
    std::unique_lock lock(state_->mutex);
    if (!state_->receiver_alive) return SendResult::disconnected;
    if (state_->queue.size() >= state_->capacity) return SendResult::full;
    state_->queue.push_back(std::move(value));
    lock.unlock();
    state_->readable.notify_one();
    return SendResult::sent;
  }

  // Waits for room; only the stop request is sent this way.
  SendResult send(T&& value) {
    std::unique_lock lock(state_->mutex);
    state_->writable.wait(lock, [&] { return !state_->receiver_alive || state_->queue.size() < state_->capacity; });
    if (!state_->receiver_alive) return SendResult::disconnected;
    state_->queue.push_back(std::move(value));
    lock.unlock();
    state_->readable.notify_one();
    return SendResult::sent;
  }

 private:
  void release() {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mutex);
      --state_->senders;
    }
    state_->readable.notify_all();
    state_.reset();
  }
  std::shared_ptr<ChannelState<T>> state_;
};

template <class T>
struct Received {
  std::optional<T> value;     // nothing: the wait timed out, or the channel is disconnected
  bool disconnected = false;  // every sender is gone and nothing is left
};

template <class T>
class ChannelReceiver {
 public:
  explicit ChannelReceiver(std::shared_ptr<ChannelState<T>> state) : state_(std::move(state)) {}
  ChannelReceiver(const ChannelReceiver&) = delete;
  ChannelReceiver& operator=(const ChannelReceiver&) = delete;
  ChannelReceiver(ChannelReceiver&&) noexcept = default;
  ChannelReceiver& operator=(ChannelReceiver&&) = delete;
  ~ChannelReceiver() {
    if (!state_) return;
    std::deque<T> abandoned;  // destroyed outside the lock: requests own reply slots
    {
      std::lock_guard lock(state_->mutex);
      state_->receiver_alive = false;
      abandoned.swap(state_->queue);
    }
    state_->writable.notify_all();
  }

  Received<T> receive_for(std::chrono::nanoseconds timeout) {
    std::unique_lock lock(state_->mutex);
    state_->readable.wait_for(lock, timeout, [&] { return !state_->queue.empty() || state_->senders == 0; });
    if (state_->queue.empty()) return Received<T>{std::nullopt, state_->senders == 0};
    Received<T> received{std::move(state_->queue.front()), false};
    state_->queue.pop_front();
    lock.unlock();
    state_->writable.notify_one();
    return received;
  }

 private:
  std::shared_ptr<ChannelState<T>> state_;
};

template <class T>
std::pair<ChannelSender<T>, ChannelReceiver<T>> make_channel(std::size_t capacity) {
  auto state = std::make_shared<ChannelState<T>>();
  state->capacity = capacity;
  return {ChannelSender<T>(state), ChannelReceiver<T>(state)};
}

// One reply from the worker to a waiting caller. A caller that stops waiting marks the slot
// abandoned under the same lock the delivery checks, so a late reply is never taken for a
// delivered one and the worker can undo what the request did.
template <class T>
struct ReplyState {
  std::mutex mutex;
  std::condition_variable ready;
  std::optional<T> value;
  bool abandoned = false;
  bool sender_gone = false;
};

template <class T>
class ReplySender {
 public:
  explicit ReplySender(std::shared_ptr<ReplyState<T>> state) : state_(std::move(state)) {}
  ReplySender(const ReplySender&) = delete;
  ReplySender& operator=(const ReplySender&) = delete;
  ReplySender(ReplySender&&) noexcept = default;
  ReplySender& operator=(ReplySender&&) = delete;
  ~ReplySender() {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mutex);
      state_->sender_gone = true;
    }
    state_->ready.notify_all();
  }

  // False when the caller has stopped waiting: the reply was not delivered.
  bool deliver(T value) {
    {
      std::lock_guard lock(state_->mutex);
      if (state_->abandoned || state_->value) return false;
      state_->value = std::move(value);
    }
    state_->ready.notify_all();
    return true;
  }

 private:
  std::shared_ptr<ReplyState<T>> state_;
};

template <class T>
class ReplyReceiver {
 public:
  explicit ReplyReceiver(std::shared_ptr<ReplyState<T>> state) : state_(std::move(state)) {}

  // The reply, or nothing when the time-out passed or the worker dropped the slot unanswered;
  // either way the slot is abandoned from then on.
  std::optional<T> wait_for(std::chrono::nanoseconds timeout) {
    std::unique_lock lock(state_->mutex);
    state_->ready.wait_for(lock, timeout, [&] { return state_->value.has_value() || state_->sender_gone; });
    if (state_->value) {
      std::optional<T> value = std::move(state_->value);
      state_->value.reset();
      state_->abandoned = true;
      return value;
    }
    state_->abandoned = true;
    return std::nullopt;
  }

 private:
  std::shared_ptr<ReplyState<T>> state_;
};

template <class T>
std::pair<ReplySender<T>, ReplyReceiver<T>> make_reply_slot() {
  auto state = std::make_shared<ReplyState<T>>();
  return {ReplySender<T>(state), ReplyReceiver<T>(state)};
}

}  // namespace brindlex::daemon
