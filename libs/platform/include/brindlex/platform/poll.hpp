#pragma once
// Waiting for readiness on several descriptors at once, and a wake-up event that another thread
// signals to end such a wait early (a stop, or a delivery queued for the waiting thread).

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "brindlex/base/error.hpp"
#include "brindlex/platform/descriptor.hpp"

namespace brindlex::platform {

using Timeout = std::optional<std::chrono::milliseconds>;  // nullopt: wait without limit

enum class Interest : std::uint8_t { readable, writable };

struct PollEntry {
  const Descriptor* descriptor = nullptr;  // an entry without one is skipped and never ready
  Interest interest = Interest::readable;
  // Set by poll: ready as asked, or failed or hung up (the next operation on it reports which).
  bool ready = false;
};

// Waits until at least one entry is ready or the time-out expires; returns how many are ready
// (0: the time ran out). Interrupted waits resume with the time that is left.
base::Result<std::size_t, base::SystemError> poll(std::span<PollEntry> entries, Timeout timeout);

// A descriptor that someone else owns (a hosted plugin's), watched for what it asks; the results
// say what it became: readable, writable, and failed or hung up.
struct BorrowedPollEntry {
  NativeDescriptor number = -1;  // a negative number is skipped and never ready
  bool want_readable = false;
  bool want_writable = false;
  bool readable = false;
  bool writable = false;
  bool failed = false;
};
// Like poll, for descriptors this process does not own; the number of entries with any result.
base::Result<std::size_t, base::SystemError> poll_borrowed(std::span<BorrowedPollEntry> entries, Timeout timeout);

// Wakes a thread waiting in poll. Signalling is safe from any thread (and from a signal handler)
// and never blocks; the event stays readable until it is cleared, so a signal raised before the
// wait began still ends it.
class WakeEvent {
 public:
  static base::Result<WakeEvent, base::SystemError> make();

  WakeEvent(WakeEvent&&) noexcept = default;
  WakeEvent& operator=(WakeEvent&&) noexcept = default;

  void signal() const noexcept;
  // Makes the event unreadable again, for a waiter that has taken what it was woken for.
  void clear() const noexcept;
  // Waits until the event is signalled or the time-out expires: a thread's pause that a stop or a
  // delivery ends early. Whether it was signalled; the event stays signalled (clear takes it).
  [[nodiscard]] bool wait(Timeout timeout) const noexcept;
  // For poll sets.
  [[nodiscard]] const Descriptor& descriptor() const noexcept { return descriptor_; }

 private:
  explicit WakeEvent(Descriptor descriptor) : descriptor_(std::move(descriptor)) {}
  Descriptor descriptor_;
};

// A pause that `event` ends early when there is one (none: an event could not be made, and only
// the time ends it); whether it was signalled.
bool wait_for_wake(const std::optional<WakeEvent>& event, Timeout timeout) noexcept;

// A wake event for one waiting thread and any number of notifiers: only the first notice after each
// take signals the event, so a burst of notices costs one write per wait. Notifying never blocks.
class CoalescedWake {
 public:
  explicit CoalescedWake(WakeEvent event) : event_(std::move(event)) {}

  void notify() noexcept {
    if (!pending_.exchange(true)) event_.signal();
  }
  // The waiter, before it looks at what it was woken for. Cleared first, then open to the next
  // notice: a notice in between is seen by the look that follows.
  void take() noexcept {
    event_.clear();
    pending_.store(false);
  }
  [[nodiscard]] const WakeEvent& event() const noexcept { return event_; }

 private:
  std::atomic<bool> pending_{false};
  WakeEvent event_;
};

enum class WaitOutcome : std::uint8_t { ready, timed_out, woken };

// Waits for one descriptor, the time-out, or the wake event (when given). A descriptor that is
// ready wins over a wake event signalled at the same time.
base::Result<WaitOutcome, base::SystemError> wait_ready(const Descriptor& descriptor, Interest interest,
                                                        Timeout timeout, const WakeEvent* wake);

}  // namespace brindlex::platform
