#pragma once
// A per-thread mark of being inside a real-time section. Code that would take a lock asks it first
// and refuses instead of blocking on the audio thread; the section's owner learns afterwards how
// many locks were refused, which is how block processing detects a real-time violation.

#include <cstdint>

namespace brindlex::audio_engine {

// True when this call opened the section; false when the thread was already inside one (an
// enclosing scope owns it then).
[[nodiscard]] bool realtime_guard_enter() noexcept;  // real-time

struct RealtimeGuardLeave {
  std::uint64_t refused_locks = 0;
  bool not_entered_by_this_scope = false;
};
// Closes the section when `entered` is true; otherwise leaves the flag alone and reports that this
// scope did not enter.
[[nodiscard]] RealtimeGuardLeave realtime_guard_leave(bool entered) noexcept;  // real-time

[[nodiscard]] bool realtime_guard_active() noexcept;  // real-time

// Counts a refused lock when the thread is inside a section (saturating).
void realtime_guard_note_blocked_lock() noexcept;  // real-time

// Clean-up of a scope abandoned by a failure: a section it opened and did not leave is closed.
void realtime_guard_exit_scope(bool entered, bool left) noexcept;  // real-time

// A scope that opens a section (when the thread is not already inside one) and guarantees that a
// section it opened never outlives it, on every path.
class RealtimeSection {
 public:
  RealtimeSection() noexcept : entered_(realtime_guard_enter()) {}
  ~RealtimeSection() { realtime_guard_exit_scope(entered_, left_); }
  RealtimeSection(const RealtimeSection&) = delete;
  RealtimeSection& operator=(const RealtimeSection&) = delete;

  [[nodiscard]] bool entered() const noexcept { return entered_; }
  [[nodiscard]] RealtimeGuardLeave leave() noexcept {  // real-time
    left_ = true;
    return realtime_guard_leave(entered_);
  }

 private:
  bool entered_;
  bool left_ = false;
};

}  // namespace brindlex::audio_engine
