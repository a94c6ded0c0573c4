/*
 * Keeps the real-time mark as one flag and one counter per thread. Only the outermost enter sets
 * the flag, and its result must be handed back to leave or exit_scope, which clear the flag for
 * that caller alone.
 */
#include "brindlex/audio_engine/realtime_guard.hpp"

#include <limits>

namespace brindlex::audio_engine {
namespace {

struct RealtimeGuardState {
  bool in_section = false;
  std::uint64_t refused_locks = 0;
};

// One record per thread; nothing to synchronise.
thread_local RealtimeGuardState guard_state;

}  // namespace

bool realtime_guard_enter() noexcept {
  if (guard_state.in_section) {
    return false;
  }
  guard_state.in_section = true;
  // Reset on entry because an abandoned section closes without clearing its count, which would
  // otherwise show up in the next one.
  guard_state.refused_locks = 0;
  return true;
}

RealtimeGuardLeave realtime_guard_leave(bool entered) noexcept {
  if (!entered) {
    return RealtimeGuardLeave{0, true};
  }
  const std::uint64_t refused = guard_state.refused_locks;
  guard_state.in_section = false;
  return RealtimeGuardLeave{refused, false};
}

bool realtime_guard_active() noexcept { return guard_state.in_section; }

void realtime_guard_note_blocked_lock() noexcept {
  if (guard_state.in_section &&
      guard_state.refused_locks != std::numeric_limits<std::uint64_t>::max()) {
    ++guard_state.refused_locks;
  }
}

void realtime_guard_exit_scope(bool entered, bool left) noexcept {
  if (entered && !left) {
    guard_state.in_section = false;
  }
}

}  // namespace brindlex::audio_engine
