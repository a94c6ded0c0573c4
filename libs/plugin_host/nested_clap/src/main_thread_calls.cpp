#include "brindlex/plugin_host/nested_clap/main_thread_calls.hpp"

#include <vector>

#include "brindlex/plugin_host/nested_clap/clap_state.hpp"

namespace brindlex::plugin_host::nested_clap {
namespace {

using Kind = NestedClapError::Kind;

std::unexpected<NestedClapError> fail(Kind kind, const char* message) { return std::unexpected(NestedClapError{kind, message}); }

}  // namespace

base::Result<void, NestedClapError> NestedCallbackService::tick(const clap_plugin_t& plugin, MainThreadCallBudget& budget) {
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
                                                             NestedHostShared::Clock::time_point now,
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

}  // namespace brindlex::plugin_host::nested_clap
