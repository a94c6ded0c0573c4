#include "brindlex/plugin_host/nested_clap/main_thread_service.hpp"

#include "brindlex/plugin_host/nested_clap/clap_state.hpp"

namespace brindlex::plugin_host::nested_clap {
namespace {

using Kind = NestedClapError::Kind;

std::unexpected<NestedClapError> fail(Kind kind, const char* message) { return std::unexpected(NestedClapError{kind, message}); }

}  // namespace

base::Result<NestedHostRequests, NestedClapError> nested_clap_main_thread_service(NestedClapInstance& instance,
                                                                                NestedHostShared::Clock::time_point now) {
  // The settle window runs on the same monotonic clock as the timers.
  NestedHostShared& shared = instance.host_shared();
  const clap_plugin_t& plugin = instance.plugin();
  instance.voice().tick(plugin, instance.processing_active(), instance.identities(), now);
  instance.mirror().tick(instance.editor(), plugin, now);
  int calls = 0;
  // A request made inside on_main_thread is served in the same call, up to the bound.
  while (shared.callback_requested.exchange(0, std::memory_order_acq_rel) != 0) {
    if (calls == kMainThreadCallBound) {
      // The refused request stays pending for the next call.
      shared.callback_requested.store(1, std::memory_order_release);
      return fail(Kind::capacity, "nested CLAP callback service bound was reached");
    }
    if (plugin.on_main_thread != nullptr) {
      plugin.on_main_thread(&plugin);
    }
    ++calls;
    shared.main_thread_callbacks_served.fetch_add(1, std::memory_order_relaxed);
  }
  const std::vector<clap_id> due = shared.nested_host_due_timers(now);
  if (!due.empty()) {
    const auto* timers =
        static_cast<const clap_plugin_timer_support_t*>(plugin_extension(plugin, CLAP_EXT_TIMER_SUPPORT));
    if (timers == nullptr) {
      return fail(Kind::plugin, "nested plugin registered timers without clap.timer-support");
    }
    if (timers->on_timer == nullptr) {
      return fail(Kind::plugin, "timer extension omitted on_timer");
    }
    for (clap_id id : due) {
      if (calls == kMainThreadCallBound) {
        return fail(Kind::capacity, "nested CLAP timer service bound was reached");
      }
      timers->on_timer(&plugin, id);
      ++calls;
      shared.timer_calls_made.fetch_add(1, std::memory_order_relaxed);
    }
  }
  if (!instance.nested_clap_needs_metadata_refresh()) {
    const bool flush_requested = shared.parameter_flush_requested.exchange(0, std::memory_order_acq_rel) != 0;
    if (flush_requested) {
      if (auto refreshed = instance.nested_clap_refresh_values(false); !refreshed) {
        return std::unexpected(refreshed.error());
      }
    }
    if (auto tracked = instance.nested_clap_track_state_changes(); !tracked) {
      return std::unexpected(tracked.error());
    }
    if (auto settled = instance.nested_clap_settle_after_load(flush_requested, now); !settled) {
      return std::unexpected(settled.error());
    }
  }
  if (auto flushed = instance.nested_clap_inactive_flush(); !flushed) {
    return std::unexpected(flushed.error());
  }
  NestedHostRequests requests;
  const std::uint32_t bits = shared.gui_requests.exchange(0, std::memory_order_acq_rel);
  const std::uint64_t size = shared.requested_editor_size.exchange(0, std::memory_order_acq_rel);
  const auto width = static_cast<std::uint32_t>(size >> 32);
  const auto height = static_cast<std::uint32_t>(size & 0xFFFFFFFFU);
  if ((bits & kGuiResizeRequested) != 0 && width >= 1 && width <= kMaximumEditorSide && height >= 1 &&
      height <= kMaximumEditorSide && std::uint64_t{width} * height <= kMaximumEditorPixels) {
    requests.resize_requested = true;
    requests.width = width;
    requests.height = height;
    editor::NestedClapEditor& editor = instance.editor();
    if (editor.window) {
      // The plugin already chose this size: only the container follows it.
      editor.size = editor::EditorSize{width, height};
      if (auto sized = editor.window->resize(width, height); !sized) {
        return std::unexpected(NestedClapError{Kind::system, sized.error().text()});
      }
    }
  }
  requests.show_requested = (bits & kGuiShowRequested) != 0;
  requests.hide_requested = (bits & kGuiHideRequested) != 0;
  requests.closed = (bits & kGuiClosed) != 0;
  requests.closed_and_destroyed = shared.closed_and_destroyed.exchange(0, std::memory_order_acq_rel) != 0;
  requests.bridge_ready = instance.nested_clap_bridge_service();
  return requests;
}

}  // namespace brindlex::plugin_host::nested_clap
