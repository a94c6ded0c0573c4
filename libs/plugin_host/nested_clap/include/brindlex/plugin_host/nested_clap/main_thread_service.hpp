#pragma once
// The periodic main-thread duty of a nested instance: the plugin's main-thread callbacks and
// timers, the value follow-up while its parameters may have moved, and the GUI requests it raised.

#include <cstdint>

#include "brindlex/base/error.hpp"
#include "brindlex/plugin_host/nested_clap/instance.hpp"

namespace brindlex::plugin_host::nested_clap {

// Main-thread callbacks and timer calls together, per service call.
inline constexpr int kMainThreadCallBound = 256;

struct NestedHostRequests {
  bool resize_requested = false;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool show_requested = false;
  bool hide_requested = false;
  bool closed = false;
  bool closed_and_destroyed = false;
  bool bridge_ready = false;
};

[[nodiscard]] base::Result<NestedHostRequests, NestedClapError> nested_clap_main_thread_service(
    NestedClapInstance& instance, NestedHostShared::Clock::time_point now = NestedHostShared::Clock::now());

}  // namespace brindlex::plugin_host::nested_clap
