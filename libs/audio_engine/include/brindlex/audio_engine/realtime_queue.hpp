#pragma once
// A bounded single-producer single-consumer ring through which plain items cross between an
// ordinary thread and the audio thread. Neither end blocks or allocates after creation: a push is
// refused (the item handed back) when the ring is full or the consumer end is gone.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <type_traits>

#include "brindlex/base/error.hpp"

namespace brindlex::audio_engine {

struct RealtimeQueueError {
  enum class Kind { capacity_out_of_range };
  Kind kind = Kind::capacity_out_of_range;
  std::uint64_t capacity = 0;

  [[nodiscard]] std::string text() const;
};

inline constexpr std::uint64_t kRealtimeQueueMaximumCapacity =
    std::numeric_limits<std::uint64_t>::max() - 1;

namespace detail {

// Head and tail sit on cache lines of their own, so the two threads do not share a line they both
// write.
inline constexpr std::size_t kCacheLine = 64;

template <class T>
struct RealtimeRing {
  explicit RealtimeRing(std::uint64_t capacity)
      : slot_count(capacity + 1), ring(std::make_unique<T[]>(static_cast<std::size_t>(capacity + 1))) {}

  const std::uint64_t slot_count;
  const std::unique_ptr<T[]> ring;
  alignas(kCacheLine) std::atomic<std::uint64_t> head{0};
  alignas(kCacheLine) std::atomic<std::uint64_t> tail{0};
  alignas(kCacheLine) std::atomic<bool> consumer_alive{true};
};

}  // namespace detail

template <class T>
struct RealtimeQueueEnds;

template <class T>
[[nodiscard]] base::Result<RealtimeQueueEnds<T>, RealtimeQueueError> make_realtime_queue(
    std::uint64_t capacity);

template <class T>
class RealtimeProducer {
 public:
  RealtimeProducer(RealtimeProducer&&) noexcept = default;
  RealtimeProducer& operator=(RealtimeProducer&&) noexcept = default;
  RealtimeProducer(const RealtimeProducer&) = delete;
  RealtimeProducer& operator=(const RealtimeProducer&) = delete;
  ~RealtimeProducer() = default;

  // Returns nothing when the item was accepted, or the item itself, unchanged, when the queue is
  // full or its consumer end is gone.
  [[nodiscard]] std::optional<T> push(const T& item) noexcept {  // real-time
    auto& queue = *ring_;
    if (!queue.consumer_alive.load(std::memory_order_acquire)) {
      return item;
    }
    const std::uint64_t head = queue.head.load(std::memory_order_relaxed);
    std::uint64_t next = head + 1;
    if (next == queue.slot_count) {
      next = 0;
    }
    if (next == queue.tail.load(std::memory_order_acquire)) {
      return item;
    }
    queue.ring[head] = item;
    queue.head.store(next, std::memory_order_release);
    return std::nullopt;
  }

  // True while the consumer end lives.
  [[nodiscard]] bool consumer_alive() const noexcept {
    return ring_->consumer_alive.load(std::memory_order_acquire);
  }

 private:
  template <class U>
  friend base::Result<RealtimeQueueEnds<U>, RealtimeQueueError> make_realtime_queue(
      std::uint64_t capacity);
  explicit RealtimeProducer(std::shared_ptr<detail::RealtimeRing<T>> ring) : ring_(std::move(ring)) {}
  std::shared_ptr<detail::RealtimeRing<T>> ring_;
};

template <class T>
class RealtimeConsumer {
 public:
  RealtimeConsumer(RealtimeConsumer&&) noexcept = default;
  RealtimeConsumer& operator=(RealtimeConsumer&& other) noexcept {
    if (this != &other) {
      release();
      ring_ = std::move(other.ring_);
      tail_ = other.tail_;
    }
    return *this;
  }
  RealtimeConsumer(const RealtimeConsumer&) = delete;
  RealtimeConsumer& operator=(const RealtimeConsumer&) = delete;
  ~RealtimeConsumer() { release(); }

  // The oldest item, or nothing when the queue is empty.
  [[nodiscard]] std::optional<T> pop() noexcept {  // real-time
    auto& queue = *ring_;
    // Only this end writes the tail, so it keeps its own copy: an empty queue costs one shared
    // cache line (the head), not two.
    if (tail_ == queue.head.load(std::memory_order_acquire)) {
      return std::nullopt;
    }
    T item = queue.ring[tail_];
    std::uint64_t next = tail_ + 1;
    if (next == queue.slot_count) {
      next = 0;
    }
    tail_ = next;
    queue.tail.store(next, std::memory_order_release);
    return item;
  }

 private:
  template <class U>
  friend base::Result<RealtimeQueueEnds<U>, RealtimeQueueError> make_realtime_queue(
      std::uint64_t capacity);
  explicit RealtimeConsumer(std::shared_ptr<detail::RealtimeRing<T>> ring)
      : ring_(std::move(ring)), tail_(ring_->tail.load(std::memory_order_relaxed)) {}

  // The producer learns of the drop before this end lets go of the shared ring.
  void release() noexcept {
    if (ring_) {
      ring_->consumer_alive.store(false, std::memory_order_release);
      ring_.reset();
    }
  }

  std::shared_ptr<detail::RealtimeRing<T>> ring_;
  std::uint64_t tail_ = 0;  // the ring's tail, which only this end moves
};

template <class T>
struct RealtimeQueueEnds {
  RealtimeProducer<T> producer;
  RealtimeConsumer<T> consumer;
};

// Creates a queue that holds at most `capacity` items (1 to 2^64 - 2); one more slot always stays
// free to tell a full ring from an empty one.
template <class T>
base::Result<RealtimeQueueEnds<T>, RealtimeQueueError> make_realtime_queue(std::uint64_t capacity) {
  static_assert(std::is_trivially_copyable_v<T>, "real-time queue items are plain data");
  if (capacity == 0 || capacity > kRealtimeQueueMaximumCapacity) {
    return std::unexpected(
        RealtimeQueueError{RealtimeQueueError::Kind::capacity_out_of_range, capacity});
  }
  auto ring = std::make_shared<detail::RealtimeRing<T>>(capacity);
  return RealtimeQueueEnds<T>{RealtimeProducer<T>(ring), RealtimeConsumer<T>(ring)};
}

}  // namespace brindlex::audio_engine
