#pragma once
// Plugin-side parameter changes on their way to the host, which takes them in process or in a
// params flush. The host never runs those two at once, so at any moment there is one drainer.
// Changes made by the drainer itself (inside process or the flush) go into a ring that only it
// fills; changes made on any other thread go into a second ring, whose writers take a lock among
// themselves. Neither ring is locked by the drainer, so the audio thread never waits or locks.
// Draining merges both rings in the order the changes were made.

#include <clap/clap.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

namespace brindlex::clap_juce {

class OutgoingEvents {
 public:
  struct Event {
    clap_id id;
    uint16_t type;  // CLAP_EVENT_PARAM_VALUE, _GESTURE_BEGIN or _GESTURE_END
    double value;
    uint64_t order;  // when it was made, across both rings
  };

  // real-time: from the drainer's own thread; a full ring drops the change.
  bool push_from_drainer(clap_id id, uint16_t type, double value) noexcept {
    return drainer_ring_.push({id, type, value, next_order_.fetch_add(1, std::memory_order_relaxed)});
  }
  // Any other thread: waits only for other such writers.
  bool push_from_elsewhere(clap_id id, uint16_t type, double value) {
    const std::lock_guard lock(writers_);
    return other_ring_.push({id, type, value, next_order_.fetch_add(1, std::memory_order_relaxed)});
  }

  // real-time: the drainer hands the changes to the host's list in order, until it refuses one
  // (that one and the rest go next time).
  void drain(const clap_output_events_t& out) noexcept;

 private:
  static constexpr size_t kCapacity = 4096;

  // One writer and one reader at a time; counts never wrap back, the slot is count % capacity.
  class Ring {
   public:
    bool push(const Event& event) noexcept {
      const size_t written = written_.load(std::memory_order_relaxed);
      if (written - read_.load(std::memory_order_acquire) == events_.size()) return false;
      events_[written % events_.size()] = event;
      written_.store(written + 1, std::memory_order_release);
      return true;
    }
    const Event* front() const noexcept {
      const size_t read = read_.load(std::memory_order_relaxed);
      return read == written_.load(std::memory_order_acquire) ? nullptr : &events_[read % events_.size()];
    }
    void pop() noexcept { read_.store(read_.load(std::memory_order_relaxed) + 1, std::memory_order_release); }

   private:
    std::array<Event, kCapacity> events_{};
    std::atomic<size_t> read_{0};
    std::atomic<size_t> written_{0};
  };

  std::atomic<uint64_t> next_order_{0};
  Ring drainer_ring_;
  Ring other_ring_;
  std::mutex writers_;
};

}  // namespace brindlex::clap_juce
