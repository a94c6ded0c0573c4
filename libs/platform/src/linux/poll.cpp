/*
 * Waits for descriptors with a deadline, and provides the event that other threads can use to end
 * such a wait. Both poll functions fix the deadline once, then call the system's poll again after
 * a signal or an early return, so interruptions do not start the time-out afresh. wait_ready,
 * WakeEvent::wait and wait_for_wake are built on the first of them. A WakeEvent is a kernel
 * counter that stays readable from the first signal until clear, so a signal sent before the wait
 * begins is not lost.
 */
#include "brindlex/platform/poll.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <vector>

namespace brindlex::platform {
namespace {

using Clock = std::chrono::steady_clock;

// The milliseconds poll may wait from now until `deadline` (-1: no limit).
int wait_milliseconds(bool limited, Clock::time_point deadline) {
  if (!limited) {
    return -1;
  }
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  // Capped at 1,000,000,000 ms, about 11.5 days, to fit poll's int; a longer wait goes on because
  // the callers' loops ask again until the deadline.
  return left > 0 ? static_cast<int>(std::min<long long>(left, 1'000'000'000)) : 0;
}

short events_of(Interest interest) { return interest == Interest::readable ? POLLIN : POLLOUT; }

}  // namespace

// Returns how many entries are ready, 0 when the time is over. An entry without a descriptor keeps
// its place and is not reported as ready; a zero time-out looks once without waiting.
base::Result<std::size_t, base::SystemError> poll(std::span<PollEntry> entries, Timeout timeout) {
  const bool limited = timeout.has_value();
  const auto deadline = limited ? Clock::now() + *timeout : Clock::time_point::max();
  // Most waits watch a socket and a wake event: those need no allocation.
  constexpr std::size_t kOnStack = 8;
  std::array<pollfd, kOnStack> small{};
  std::vector<pollfd> large(entries.size() > kOnStack ? entries.size() : 0);
  const std::span<pollfd> native = entries.size() > kOnStack ? std::span<pollfd>(large)
                                                              : std::span<pollfd>(small).first(entries.size());
  for (std::size_t index = 0; index < entries.size(); ++index) {
    const auto* descriptor = entries[index].descriptor;
    // A negative number makes poll skip the entry.
    native[index] = {descriptor != nullptr ? descriptor->get() : -1, events_of(entries[index].interest), 0};
    entries[index].ready = false;
  }
  for (;;) {
    const int count = ::poll(native.data(), native.size(), wait_milliseconds(limited, deadline));
    if (count < 0) {
      if (errno == EINTR) {
        continue;
      }
      return std::unexpected(base::SystemError{"poll", errno});
    }
    if (count == 0 && limited && Clock::now() < deadline) {
      continue;  // woke a little early: the time-out is not over yet
    }
    std::size_t ready = 0;
    for (std::size_t index = 0; index < entries.size(); ++index) {
      // Errors and hang-ups count as ready: the next call reports them.
      entries[index].ready = native[index].revents != 0;
      ready += entries[index].ready ? 1 : 0;
    }
    return ready;
  }
}

// Takes bare descriptor numbers, and can ask about both directions at once. The system reports
// errors and hang-ups unasked, so an entry that wants neither direction can still come back as
// failed.
base::Result<std::size_t, base::SystemError> poll_borrowed(std::span<BorrowedPollEntry> entries, Timeout timeout) {
  const bool limited = timeout.has_value();
  const auto deadline = limited ? Clock::now() + *timeout : Clock::time_point::max();
  std::vector<pollfd> native(entries.size());
  for (std::size_t index = 0; index < entries.size(); ++index) {
    BorrowedPollEntry& entry = entries[index];
    const short events = static_cast<short>((entry.want_readable ? POLLIN : 0) | (entry.want_writable ? POLLOUT : 0));
    native[index] = {entry.number, events, 0};
    entry.readable = entry.writable = entry.failed = false;
  }
  for (;;) {
    const int count = ::poll(native.data(), native.size(), wait_milliseconds(limited, deadline));
    if (count < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(base::SystemError{"poll", errno});
    }
    if (count == 0 && limited && Clock::now() < deadline) continue;
    std::size_t ready = 0;
    for (std::size_t index = 0; index < entries.size(); ++index) {
      BorrowedPollEntry& entry = entries[index];
      const short revents = native[index].revents;
      entry.readable = (revents & POLLIN) != 0;
      entry.writable = (revents & POLLOUT) != 0;
      // A pipe whose writer has gone but which still holds bytes is readable and failed together;
      // the entry counts once, and its bytes can still be read.
      entry.failed = (revents & (POLLERR | POLLHUP | POLLNVAL)) != 0;
      ready += (entry.readable || entry.writable || entry.failed) ? 1 : 0;
    }
    return ready;
  }
}

base::Result<WakeEvent, base::SystemError> WakeEvent::make() {
  Descriptor descriptor(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!descriptor.valid()) {
    return std::unexpected(base::SystemError{"eventfd", errno});
  }
  return WakeEvent(std::move(descriptor));
}

void WakeEvent::signal() const noexcept {
  const std::uint64_t one = 1;
  // A full counter (after 2^64 - 2 signals) is still readable, which is all a signal must achieve.
  [[maybe_unused]] const auto written = ::write(descriptor_.get(), &one, sizeof one);
}

void WakeEvent::clear() const noexcept {
  std::uint64_t count = 0;
  // Reading resets the counter; when nothing was signalled the read fails at once (non-blocking).
  [[maybe_unused]] const auto read = ::read(descriptor_.get(), &count, sizeof count);
}

// Leaves the event signalled, so later waits return at once until clear is called. A failed poll
// gives false, just like a time-out.
bool WakeEvent::wait(Timeout timeout) const noexcept {
  PollEntry entry{&descriptor_, Interest::readable, false};
  auto ready = poll({&entry, 1}, timeout);
  return ready && *ready > 0;
}

// Without an event this is a plain sleep for the whole time-out; with neither event nor time-out
// it does not return.
bool wait_for_wake(const std::optional<WakeEvent>& event, Timeout timeout) noexcept {
  if (event) return event->wait(timeout);
  (void)poll({}, timeout);
  return false;
}

base::Result<WaitOutcome, base::SystemError> wait_ready(const Descriptor& descriptor, Interest interest,
                                                        Timeout timeout, const WakeEvent* wake) {
  PollEntry entries[2] = {{&descriptor, interest, false},
                          {wake != nullptr ? &wake->descriptor() : nullptr, Interest::readable, false}};
  auto ready = poll(entries, timeout);
  if (!ready) {
    return std::unexpected(ready.error());
  }
  // The descriptor goes first: when both are ready the wake event stays signalled and shows up in
  // a later wait.
  if (entries[0].ready) {
    return WaitOutcome::ready;
  }
  if (entries[1].ready) {
    return WaitOutcome::woken;
  }
  return WaitOutcome::timed_out;
}

}  // namespace brindlex::platform
