#pragma once
// A bounded queue between threads with any number of sending ends and one receiving end. Offers do
// not wait (only a sender that must get through, like the authority's stop request, waits for
// room, and a sender that retries may wait for room until a deadline on its clock); the receiver
// takes without waiting or waits up to a bound. The queue is closed for senders once the receiver
// is gone, and for the receiver once it is empty and no sender remains: that is how a browser
// learns that the provider dropped its job, and a provider that nobody can reach it.
//
// The receiver's bound is a system wait: it paces the receiver's look at what no item announces
// (flags, a stop signal), on the time the system keeps.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "brindlex/base/monotonic_clock.hpp"
#include "brindlex/daemon/authority/ring_queue.hpp"

namespace brindlex::daemon {

enum class Offer : std::uint8_t { accepted, full, closed };

template <class T>
struct ChannelState {
  ChannelState(std::size_t room, std::function<void()> wake) : capacity(room), on_change(std::move(wake)) {}
  // Called outside the lock after an item is queued and when the last sender goes, so that a
  // receiver waiting on something else as well (its socket) looks at the queue at once.
  void changed_for_receiver() const {
    if (on_change) on_change();
  }
  std::mutex mutex;
  std::condition_variable changed;
  RingQueue<T> items;  // its slots are kept: passing a request allocates nothing
  std::size_t capacity;
  std::size_t senders = 0;
  bool receiver_alive = true;
  std::function<void()> on_change;
};

template <class T>
class ChannelSender {
 public:
  ChannelSender() = default;
  explicit ChannelSender(std::shared_ptr<ChannelState<T>> state) : state_(std::move(state)) { attach(); }
  ChannelSender(const ChannelSender& other) : state_(other.state_) { attach(); }
  ChannelSender(ChannelSender&& other) noexcept : state_(std::move(other.state_)) {}
  ChannelSender& operator=(ChannelSender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~ChannelSender() { reset(); }

  // Queues the item when fewer than `room` items wait (at most the capacity); never waits.
  Offer try_send(T item, std::size_t room = static_cast<std::size_t>(-1)) {
    if (!state_) return Offer::closed;
    {
      std::lock_guard lock(state_->mutex);
      if (!state_->receiver_alive) return Offer::closed;
      if (state_->items.size() >= std::min(room, state_->capacity)) return Offer::full;
      state_->items.push_back(std::move(item));
    }
    state_->changed.notify_all();
    state_->changed_for_receiver();
    return Offer::accepted;
  }

  // Waits until there is room, the receiver is gone or `clock` reaches `deadline`, whichever comes
  // first; sends nothing. For a sender that retries: its next offer is due then at the latest.
  void wait_for_room_until(const base::MonotonicClock& clock, base::MonotonicInstant deadline) {
    if (!state_) return;
    std::unique_lock lock(state_->mutex);
    (void)clock.wait_until(lock, state_->changed, deadline, [&] {
      return !state_->receiver_alive || state_->items.size() < state_->capacity;
    });
  }

  // Waits for room; closed when the receiver is gone.
  Offer send(T item) {
    if (!state_) return Offer::closed;
    {
      std::unique_lock lock(state_->mutex);
      state_->changed.wait(lock, [&] { return !state_->receiver_alive || state_->items.size() < state_->capacity; });
      if (!state_->receiver_alive) return Offer::closed;
      state_->items.push_back(std::move(item));
    }
    state_->changed.notify_all();
    state_->changed_for_receiver();
    return Offer::accepted;
  }

  void reset() {
    if (!state_) return;
    bool last = false;
    {
      std::lock_guard lock(state_->mutex);
      last = --state_->senders == 0;
    }
    state_->changed.notify_all();
    if (last) state_->changed_for_receiver();
    state_.reset();
  }

 private:
  void attach() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }
  std::shared_ptr<ChannelState<T>> state_;
};

template <class T>
class ChannelReceiver {
 public:
  struct Taken {
    std::optional<T> item;  // empty: nothing yet, or closed
    bool closed = false;
  };

  ChannelReceiver() = default;
  explicit ChannelReceiver(std::shared_ptr<ChannelState<T>> state) : state_(std::move(state)) {}
  ChannelReceiver(ChannelReceiver&&) noexcept = default;
  ChannelReceiver& operator=(ChannelReceiver&& other) noexcept {
    close();
    state_ = std::move(other.state_);
    return *this;
  }
  ~ChannelReceiver() { close(); }

  Taken try_receive() { return receive_for(std::chrono::nanoseconds::zero()); }

  Taken receive_for(std::chrono::nanoseconds timeout) {
    std::unique_lock lock(state_->mutex);
    state_->changed.wait_for(lock, timeout, [&] { return !state_->items.empty() || state_->senders == 0; });
    if (!state_->items.empty()) {
      Taken taken{std::move(state_->items.front()), false};
      state_->items.pop_front();
      lock.unlock();
      state_->changed.notify_all();  // room for a sender that waits
      return taken;
    }
    return Taken{std::nullopt, state_->senders == 0};
  }

  // Senders see the queue closed from now on; what waits in it is dropped (outside the lock, since
  // dropping a job closes its own reply queue).
  void close() { static_cast<void>(close_taking()); }

  // The same, but what waits is handed back to be answered before it is dropped.
  std::deque<T> close_taking() {
    std::deque<T> waiting;
    if (!state_) return waiting;
    RingQueue<T> taken;
    {
      std::lock_guard lock(state_->mutex);
      state_->receiver_alive = false;
      taken.swap(state_->items);
    }
    for (; !taken.empty(); taken.pop_front()) waiting.push_back(std::move(taken.front()));
    state_->changed.notify_all();  // a sender waiting for room learns that none will come
    state_.reset();
    return waiting;
  }

 private:
  std::shared_ptr<ChannelState<T>> state_;
};

// `wake`, when given, may be called from any sender's thread.
template <class T>
std::pair<ChannelSender<T>, ChannelReceiver<T>> make_channel(std::size_t capacity, std::function<void()> wake = {}) {
  auto state = std::make_shared<ChannelState<T>>(capacity, std::move(wake));
  return {ChannelSender<T>(state), ChannelReceiver<T>(state)};
}

}  // namespace brindlex::daemon
