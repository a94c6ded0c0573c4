#include "brindlex/plugin_host/nested_clap/main_thread_service.hpp"

namespace brindlex::plugin_host::nested_clap {
namespace {

// Values move while a flush was asked for, the plugin reports its own preset loads and, inside
// the settle window after a load, it settles by itself. Nothing is read while a metadata refresh
// is owed: the flush request stays for later.
base::Result<void, NestedClapError> follow_values(NestedClapInstance& instance, base::MonotonicInstant now) {
  if (instance.nested_clap_needs_metadata_refresh()) {
    return {};
  }
  const bool flush_requested =
      instance.host_shared().parameter_flush_requested.exchange(0, std::memory_order_acq_rel) != 0;
  if (flush_requested) {
    if (auto refreshed = instance.nested_clap_refresh_values(false); !refreshed) {
      return refreshed;
    }
  }
  if (auto tracked = instance.nested_clap_track_state_changes(); !tracked) {
    return tracked;
  }
  // The settle window runs on the same monotonic clock as the timers.
  return instance.nested_clap_settle_after_load(flush_requested, now);
}

}  // namespace

base::Result<NestedHostRequests, NestedClapError> nested_clap_main_thread_service(NestedClapInstance& instance) {
  return nested_clap_main_thread_service(instance, instance.clock().now());
}

base::Result<NestedHostRequests, NestedClapError> nested_clap_main_thread_service(NestedClapInstance& instance,
                                                                                base::MonotonicInstant now) {
  const clap_plugin_t& plugin = instance.plugin();
  instance.voice().tick(plugin, instance.processing_active(), instance.identities(), now);
  instance.mirror().tick(instance.editor(), plugin);
  MainThreadCallBudget budget;
  if (auto served = instance.callbacks().tick(plugin, budget); !served) {
    return std::unexpected(served.error());
  }
  if (auto fired = instance.timers().tick(plugin, now, budget); !fired) {
    return std::unexpected(fired.error());
  }
  const std::optional<NestedClapError> descriptor_fault = instance.fds().tick(plugin, budget);
  if (auto followed = follow_values(instance, now); !followed) {
    return std::unexpected(followed.error());
  }
  if (auto flushed = instance.nested_clap_inactive_flush(); !flushed) {
    return std::unexpected(flushed.error());
  }
  auto gui = instance.gui_requests().tick(instance.editor());
  if (!gui) {
    return std::unexpected(gui.error());
  }
  NestedHostRequests requests{*gui, instance.nested_clap_bridge_service(now), std::nullopt};
  if (descriptor_fault) requests.notice = descriptor_fault->text();
  return requests;
}

}  // namespace brindlex::plugin_host::nested_clap
