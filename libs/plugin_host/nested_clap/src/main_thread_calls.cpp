/*
 * Makes the calls into a nested plugin for its requested callbacks, its due timers and its ready
 * file descriptors. Each service takes its work from the shared host state and draws on the
 * MainThreadCallBudget it is handed, so when one budget is passed through all three, calls made by
 * an earlier service leave fewer for a later one. A spent budget ends a service with a capacity
 * error. The callback and timer services return a fault each time it occurs, while the descriptor
 * service tells each kind of fault once.
 */
#include "brindlex/plugin_host/nested_clap/main_thread_calls.hpp"

#include <chrono>
#include <utility>
#include <vector>

#include "brindlex/platform/poll.hpp"
#include "brindlex/plugin_host/nested_clap/clap_state.hpp"

namespace brindlex::plugin_host::nested_clap {
namespace {

using Kind = NestedClapError::Kind;

std::unexpected<NestedClapError> fail(Kind kind, const char* message) { return std::unexpected(NestedClapError{kind, message}); }

}  // namespace

base::Result<void, NestedClapError> NestedCallbackService::tick(const clap_plugin_t& plugin, MainThreadCallBudget& budget) {
  // The exchange clears the request before the plugin is called, so a request that arrives during
  // on_main_thread is seen by the next round instead of being lost. A plugin that asks again from
  // every callback is stopped by the budget.
  while (shared_->callback_requested.exchange(0, std::memory_order_acq_rel) != 0) {
    if (budget.spent()) {
      // The refused request stays pending for the next call.
      shared_->callback_requested.store(1, std::memory_order_release);
      return fail(Kind::capacity, "nested CLAP callback service bound was reached");
    }
    if (plugin.on_main_thread != nullptr) {
      plugin.on_main_thread(&plugin);
    }
    budget.take();
    ++served_;
  }
  return {};
}

base::Result<void, NestedClapError> NestedTimerService::tick(const clap_plugin_t& plugin,
                                                             base::MonotonicInstant now,
                                                             MainThreadCallBudget& budget) {
  const std::vector<clap_id> due = shared_->nested_host_due_timers(now);
  if (due.empty()) {
    return {};
  }
  const auto* timers = static_cast<const clap_plugin_timer_support_t*>(plugin_extension(plugin, CLAP_EXT_TIMER_SUPPORT));
  if (timers == nullptr) {
    return fail(Kind::plugin, "nested plugin registered timers without clap.timer-support");
  }
  if (timers->on_timer == nullptr) {
    return fail(Kind::plugin, "timer extension omitted on_timer");
  }
  for (clap_id id : due) {
    if (budget.spent()) {
      return fail(Kind::capacity, "nested CLAP timer service bound was reached");
    }
    timers->on_timer(&plugin, id);
    budget.take();
    ++calls_made_;
  }
  return {};
}

std::optional<NestedClapError> NestedFdService::first(Fault fault, Kind kind, const char* message) {
  // Each fault owns one bit. A fault with the value 2 gives 1 << 2 = 4; if faults_told_ was 1 it
  // becomes 5, and the next report of that fault finds the bit set and returns nothing. The byte
  // holds eight faults, so enumerator values must stay below 8.
  const auto bit = static_cast<std::uint8_t>(1U << static_cast<unsigned>(fault));
  if ((faults_told_ & bit) != 0) {
    return std::nullopt;
  }
  faults_told_ |= bit;
  return NestedClapError{kind, message};
}

std::optional<NestedClapError> NestedFdService::tick(const clap_plugin_t& plugin, MainThreadCallBudget& budget) {
  const std::vector<std::pair<int, std::uint32_t>> registered = shared_->nested_host_registered_fds();
  if (registered.empty()) {
    return std::nullopt;
  }
  std::vector<platform::BorrowedPollEntry> entries(registered.size());
  for (std::size_t i = 0; i < registered.size(); ++i) {
    entries[i].number = registered[i].first;
    entries[i].want_readable = (registered[i].second & CLAP_POSIX_FD_READ) != 0;
    entries[i].want_writable = (registered[i].second & CLAP_POSIX_FD_WRITE) != 0;
  }
  // The zero timeout makes the poll return at once, so the main thread does not wait for a
  // descriptor.
  auto ready = platform::poll_borrowed(entries, std::chrono::milliseconds(0));
  if (!ready) {
    return first(Fault::poll_failed, Kind::system, "nested CLAP descriptor poll failed");
  }
  if (*ready == 0) {
    return std::nullopt;
  }
  // The extension is looked up only once a descriptor is ready, so a plugin without on_fd draws no
  // notice while its descriptors stay quiet.
  const auto* support =
      static_cast<const clap_plugin_posix_fd_support_t*>(plugin_extension(plugin, CLAP_EXT_POSIX_FD_SUPPORT));
  if (support == nullptr || support->on_fd == nullptr) {
    return first(Fault::without_on_fd, Kind::plugin, "nested plugin registered descriptors without clap.posix-fd-support on_fd");
  }
  for (std::size_t i = 0; i < entries.size(); ++i) {
    clap_posix_fd_flags_t flags = 0;
    if (entries[i].readable && entries[i].want_readable) flags |= CLAP_POSIX_FD_READ;
    if (entries[i].writable && entries[i].want_writable) flags |= CLAP_POSIX_FD_WRITE;
    // An error is passed on only to a descriptor registered for it. One registered for reading
    // alone that merely fails ends with flags 0, is skipped and takes nothing from the budget.
    if (entries[i].failed && (registered[i].second & CLAP_POSIX_FD_ERROR) != 0) flags |= CLAP_POSIX_FD_ERROR;
    if (flags == 0) continue;
    if (budget.spent()) {
      return first(Fault::bound_reached, Kind::capacity, "nested CLAP descriptor service bound was reached");
    }
    support->on_fd(&plugin, entries[i].number, flags);
    budget.take();
    ++calls_made_;
  }
  return std::nullopt;
}

}  // namespace brindlex::plugin_host::nested_clap
