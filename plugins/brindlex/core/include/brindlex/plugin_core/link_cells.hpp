#pragma once
// What the processor and the link thread share: atomic cells, two bounded queues of 64 records
// (the audio engine's real-time queue) and the stop request. Neither side ever waits on the other.

#include <atomic>
#include <bit>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "brindlex/audio_engine/realtime_queue.hpp"
#include "brindlex/net/stop_signal.hpp"
#include "brindlex/platform/poll.hpp"
#include "brindlex/plugin_core/daemon_link.h"

namespace brindlex::plugin_core {

enum class LinkStatus : std::uint32_t {
  idle = BRINDLEX_DAEMON_LINK_IDLE,
  waiting = BRINDLEX_DAEMON_LINK_WAITING,
  registering = BRINDLEX_DAEMON_LINK_REGISTERING,
  registered = BRINDLEX_DAEMON_LINK_REGISTERED,
  failed = BRINDLEX_DAEMON_LINK_FAILED,
  identity_conflict = BRINDLEX_DAEMON_LINK_IDENTITY_CONFLICT,
};

inline constexpr std::size_t kLinkQueueCapacity = 64;

// Both ends of one queue of the cells: one producer and one consumer, neither of which waits,
// locks or allocates after creation.
template <class T>
struct LinkQueue {
  LinkQueue() : LinkQueue(audio_engine::make_realtime_queue<T>(kLinkQueueCapacity)) {}

  // Accepted, or refused because the queue is full.
  [[nodiscard]] bool push(const T& item) { return !ends.producer.push(item).has_value(); }  // real-time
  [[nodiscard]] std::optional<T> pop() { return ends.consumer.pop(); }                       // real-time

 private:
  // The capacity is a constant inside the queue's range, so only a failed allocation (which
  // throws, as any allocation in the cells' construction does) is left.
  explicit LinkQueue(base::Result<audio_engine::RealtimeQueueEnds<T>, audio_engine::RealtimeQueueError> made)
      : ends(std::move(made).value()) {}
  audio_engine::RealtimeQueueEnds<T> ends;
};
static_assert(kLinkQueueCapacity >= 1 && kLinkQueueCapacity <= audio_engine::kRealtimeQueueMaximumCapacity);

struct LinkConfirmation {
  std::uint64_t token = 0;
  float value = 0.0f;
};

enum class GainCause : std::uint32_t {
  plugin_editor = BRINDLEX_GAIN_CAUSE_PLUGIN_EDITOR,
  host_automation = BRINDLEX_GAIN_CAUSE_HOST_AUTOMATION,
  other = BRINDLEX_GAIN_CAUSE_OTHER,
};

struct GainReading {
  float value;
  GainCause cause;
};

// The processor's latest gain as the link should report it. Value and cause share one word so that
// a confirmation can replace the value alone with one compare-and-swap.
class GainCell {
 public:
  explicit GainCell(float value) : word_(pack(value, GainCause::other)) {}

  // Value and cause first, then the count: a reader that takes the count first never loses a value.
  void observe(float value, GainCause cause) {  // real-time
    word_.store(pack(value, cause));
    change_count_.fetch_add(1);
  }
  // Keeps cause and count; a word that an observation changed meanwhile is left alone.
  void confirm(float value) {
    std::uint64_t expected = word_.load();
    (void)word_.compare_exchange_strong(expected, pack(value, unpack(expected).cause));
  }
  [[nodiscard]] std::uint64_t change_count() const { return change_count_.load(); }
  [[nodiscard]] GainReading reading() const { return unpack(word_.load()); }

 private:
  static std::uint64_t pack(float value, GainCause cause) {
    return (std::uint64_t{static_cast<std::uint32_t>(cause)} << 32) | std::bit_cast<std::uint32_t>(value);
  }
  static GainReading unpack(std::uint64_t word) {
    return {std::bit_cast<float>(static_cast<std::uint32_t>(word)), static_cast<GainCause>(word >> 32)};
  }
  std::atomic<std::uint64_t> change_count_{0};
  std::atomic<std::uint64_t> word_;
};

// The stop request: a flag for the loops, a wake-up for the link's pauses and a signal that ends
// the socket waits of an attempt under way.
class LinkStop {
 public:
  explicit LinkStop(std::shared_ptr<net::StopSignal> signal) : signal_(std::move(signal)) {}

  void request() {
    requested_.store(true);
    signal_->request_stop();
  }
  [[nodiscard]] bool requested() const { return requested_.load(); }
  // Waits `duration` unless the stop comes first; true when stopped.
  bool pause_for(std::chrono::milliseconds duration) {
    return signal_->wake_event().wait(duration) || requested();
  }
  [[nodiscard]] const std::shared_ptr<net::StopSignal>& signal() const { return signal_; }

 private:
  std::atomic<bool> requested_{false};
  std::shared_ptr<net::StopSignal> signal_;
};

// The processor's wake for queued commands, called on the link thread.
class CommandWake {
 public:
  void set(void (*wake)(void*), void* context) {
    const std::lock_guard lock(mutex_);
    wake_ = wake;
    context_ = context;
  }
  void call() {
    const std::lock_guard lock(mutex_);
    if (wake_ != nullptr) wake_(context_);
  }

 private:
  std::mutex mutex_;
  void (*wake_)(void*) = nullptr;
  void* context_ = nullptr;
};

struct LinkCells {
  LinkCells(float initial_gain, std::shared_ptr<net::StopSignal> stop_signal, platform::WakeEvent wake_event)
      : gain(initial_gain), stop(std::move(stop_signal)), wake(std::move(wake_event)) {}

  LinkQueue<BrindlexDaemonLinkCommand> commands;  // thread to processor
  LinkQueue<LinkConfirmation> confirmations;      // processor to thread
  std::atomic<bool> activated{false};
  std::atomic<bool> confirmation_overflow{false};
  std::atomic<bool> identity_conflict{false};
  // The last attempt found no daemon to answer (see LinkFault::Kind::unreachable).
  std::atomic<bool> daemon_unreachable{false};
  std::atomic<std::uint64_t> connection_epoch{0};
  std::atomic<std::uint32_t> status{static_cast<std::uint32_t>(LinkStatus::idle)};
  GainCell gain;
  LinkStop stop;
  // Ends the link thread's socket wait when the processor has something for it (a confirmation, a
  // local change), so that it leaves at once rather than after the read time-out. Notified from
  // the audio thread too (it never blocks); the thread takes it before it looks at the queues.
  platform::CoalescedWake wake;
  CommandWake command_wake;

  void set_status(LinkStatus value) { status.store(static_cast<std::uint32_t>(value)); }
  [[nodiscard]] LinkStatus current_status() const { return static_cast<LinkStatus>(status.load()); }
};

}  // namespace brindlex::plugin_core
