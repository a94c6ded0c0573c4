/*
 * Turns polled focus readings into host_focus status objects, spaced at least kOwnerStatusInterval
 * apart, with the capped time spent without focus.
 */
#include "brindlex/plugin_host/native_mirror/host_focus.hpp"

#include <algorithm>

namespace brindlex::plugin_host::native_mirror {

std::optional<json::Value> HostFocusSampler::sample(HostFocus focused, Clock::time_point now) {
  std::optional<std::int64_t> unfocused_ms;
  if (focused != HostFocus::no) {
    unfocused_since_.reset();
  } else {
    // The first no starts the clock and later ones keep it, even in calls that return nothing,
    // which is why this runs before the interval check; not_reported clears it just as yes does.
    if (!unfocused_since_) unfocused_since_ = now;
    const auto since = std::chrono::duration_cast<std::chrono::milliseconds>(now - *unfocused_since_);
    unfocused_ms = std::min<std::int64_t>(since.count(), kUnfocusedCapMilliseconds);
  }
  if (now - last_sample_ < kOwnerStatusInterval) return std::nullopt;
  last_sample_ = now;
  ++samples_;
  json::Value status = json::Value::object();
  status.set("type", "host_focus");
  status.set("sample", samples_);
  status.set("focused", focused == HostFocus::not_reported ? json::Value() : json::Value(focused == HostFocus::yes));
  status.set("unfocused_for_ms", unfocused_ms ? json::Value(*unfocused_ms) : json::Value());
  return status;
}

}  // namespace brindlex::plugin_host::native_mirror
