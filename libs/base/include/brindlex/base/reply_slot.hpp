#pragma once
// One reply between two threads. The answering end delivers at most once; dropping it unanswered
// tells the waiting end that no reply will come. A waiter that gives up abandons the slot under the
// same lock the delivery checks, so the answering end learns that its reply went unread and can
// undo what the request did.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace brindlex::base {

template <class T>
class ReplyReceiver;

namespace detail {
template <class T>
struct ReplySlotState {
  std::mutex mutex;
  std::condition_variable changed;
  std::optional<T> value;
  bool delivered = false;    // a reply came (it may since have been taken)
  bool abandoned = false;    // the waiter stopped waiting
  bool sender_gone = false;  // the answering end is gone
};
}  // namespace detail

template <class T>
class ReplySender {
 public:
  ReplySender() = default;
  explicit ReplySender(std::shared_ptr<detail::ReplySlotState<T>> state) : state_(std::move(state)) {}
  ReplySender(const ReplySender&) = delete;
  ReplySender& operator=(const ReplySender&) = delete;
  ReplySender(ReplySender&&) noexcept = default;
  ReplySender& operator=(ReplySender&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~ReplySender() { release(); }

  // False when the waiter has stopped waiting or a reply was delivered before: this one is dropped.
  bool deliver(T value) {
    if (!state_) return false;
    {
      std::lock_guard lock(state_->mutex);
      if (state_->abandoned || state_->delivered) return false;
      state_->value = std::move(value);
      state_->delivered = true;
    }
    state_->changed.notify_all();
    return true;
  }

  // Another waiting end on the same slot (the first one to take the reply gets it).
  [[nodiscard]] ReplyReceiver<T> receiver() const { return ReplyReceiver<T>(state_); }

 private:
  void release() {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mutex);
      state_->sender_gone = true;
    }
    state_->changed.notify_all();
    state_.reset();
  }
  std::shared_ptr<detail::ReplySlotState<T>> state_;
};

template <class T>
class ReplyReceiver {
 public:
  enum class Wait : std::uint8_t { replied, closed, timed_out };

  explicit ReplyReceiver(std::shared_ptr<detail::ReplySlotState<T>> state) : state_(std::move(state)) {}

  // Waits until the reply is there, the answering end is gone without one (or the reply was
  // taken), or the deadline passes. The slot stays open: a later wait may still see the reply.
  [[nodiscard]] Wait wait_until(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(state_->mutex);
    const bool ended = state_->changed.wait_until(lock, deadline, [&] { return ended_locked(); });
    if (!ended) return Wait::timed_out;
    return state_->value ? Wait::replied : Wait::closed;
  }

  // The same, waiting at most `timeout` from now (on the system's time, as any wait does).
  [[nodiscard]] Wait wait_within(std::chrono::nanoseconds timeout) {
    return wait_until(std::chrono::steady_clock::now() + timeout);
  }

  // The reply, once wait_until said replied.
  [[nodiscard]] std::optional<T> take() {
    std::lock_guard lock(state_->mutex);
    return std::exchange(state_->value, std::nullopt);
  }

  // The reply, or nothing when the time-out passed or the answering end went unanswered; either
  // way the slot is abandoned from then on.
  [[nodiscard]] std::optional<T> wait_for(std::chrono::nanoseconds timeout) {
    std::unique_lock lock(state_->mutex);
    state_->changed.wait_for(lock, timeout, [&] { return ended_locked(); });
    state_->abandoned = true;
    return std::exchange(state_->value, std::nullopt);
  }

 private:
  bool ended_locked() const { return state_->value.has_value() || state_->delivered || state_->sender_gone; }
  std::shared_ptr<detail::ReplySlotState<T>> state_;
};

template <class T>
std::pair<ReplySender<T>, ReplyReceiver<T>> make_reply_slot() {
  auto state = std::make_shared<detail::ReplySlotState<T>>();
  return {ReplySender<T>(state), ReplyReceiver<T>(state)};
}

}  // namespace brindlex::base
