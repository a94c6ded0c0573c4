#pragma once
// A first-in first-out queue that keeps its slots: it grows (doubling) to the largest number of
// items it has held at once and never gives the room back, so that a queue passing one item at a
// time between two threads allocates nothing per item. A std::deque allocates a node per item of
// 512 bytes or more (a client delivery) and frees it on the other thread.

#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

namespace brindlex::daemon {

template <class T>
class RingQueue {
 public:
  [[nodiscard]] bool empty() const { return count_ == 0; }
  [[nodiscard]] std::size_t size() const { return count_; }

  T& front() { return *slots_[head_]; }

  // May throw std::bad_alloc when it must grow.
  void push_back(T&& item) {
    if (count_ == slots_.size()) grow();
    slots_[index(count_)].emplace(std::move(item));
    ++count_;
  }

  void pop_front() {
    slots_[head_].reset();
    head_ = index(1);
    --count_;
  }

  void clear() {
    while (!empty()) pop_front();
  }

  void swap(RingQueue& other) noexcept {
    slots_.swap(other.slots_);
    std::swap(head_, other.head_);
    std::swap(count_, other.count_);
  }

  // Calls `visit` with each item, oldest first.
  template <class Visit>
  void for_each(const Visit& visit) const {
    for (std::size_t offset = 0; offset < count_; ++offset) visit(*slots_[index(offset)]);
  }

 private:
  // The slot `offset` places after the head; the slot count is a power of two.
  [[nodiscard]] std::size_t index(std::size_t offset) const { return (head_ + offset) & (slots_.size() - 1); }

  void grow() {
    std::vector<std::optional<T>> larger(slots_.empty() ? kFirstSlots : slots_.size() * 2);
    for (std::size_t offset = 0; offset < count_; ++offset) larger[offset] = std::move(slots_[index(offset)]);
    slots_.swap(larger);
    head_ = 0;
  }

  static constexpr std::size_t kFirstSlots = 4;
  std::vector<std::optional<T>> slots_;
  std::size_t head_ = 0;
  std::size_t count_ = 0;
};

}  // namespace brindlex::daemon
