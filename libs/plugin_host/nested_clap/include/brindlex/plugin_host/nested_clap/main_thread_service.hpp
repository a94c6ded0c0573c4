#pragma once
// The periodic main-thread duty of a nested instance. It holds no state of its own: each concern
// is an object the instance owns with its own tick, and this calls them in order: the voice
// instrument, the editor mirror, the plugin's callbacks and timers (one bound between them), the
// value follow-up while the parameters may have moved, the inactive flush, the GUI requests, and
// the hosted bridge.

#include "brindlex/base/error.hpp"
#include "brindlex/plugin_host/nested_clap/gui_request_service.hpp"
#include "brindlex/plugin_host/nested_clap/instance.hpp"
#include "brindlex/plugin_host/nested_clap/main_thread_calls.hpp"

#include <optional>
#include <string>

namespace brindlex::plugin_host::nested_clap {

// What the editor's host must act on, whether the bridge's registration is current, and a fault of
// the plugin that stopped nothing else (its descriptors), told once for the host's log.
struct NestedHostRequests : NestedGuiRequests {
  bool bridge_ready = false;
  std::optional<std::string> notice;
};

// A failing step ends the call; the steps after it wait for the next one. The descriptors are the
// exception: what goes wrong with them is only told (NestedHostRequests::notice). At `now`, or at
// the instance's clock's reading.
[[nodiscard]] base::Result<NestedHostRequests, NestedClapError> nested_clap_main_thread_service(
    NestedClapInstance& instance, base::MonotonicInstant now);
[[nodiscard]] base::Result<NestedHostRequests, NestedClapError> nested_clap_main_thread_service(
    NestedClapInstance& instance);

}  // namespace brindlex::plugin_host::nested_clap
