/*
 * Queues input for a shared editor and tracks whether the host window has focus. enqueue stores
 * validated events with their time, and deliver_queued later hands them on in order, ending with a
 * cancel if one is stale or refused. Focus reports expire, so they have to be renewed.
 */
#include "brindlex/plugin_host/nested_clap/editor_input_host.hpp"

#include <utility>
#include <variant>

namespace brindlex::plugin_host::nested_clap {
namespace {

namespace mirror = native_mirror;

bool is_move(const mirror::Input& event) {
  const auto* pointer = std::get_if<mirror::PointerInput>(&event);
  return pointer != nullptr && pointer->phase == mirror::PointerPhase::move;
}

}  // namespace

base::Result<void, std::string> NestedEditorInputHost::enqueue(const mirror::Input& event, base::MonotonicInstant now) {
  if (!shared_ || !mirror::native_input_event_is_valid(event)) return std::unexpected(std::string(kInvalidEditorInput));
  if (std::holds_alternative<mirror::CancelInput>(event)) queue_.clear();
  // Only the newest of successive moves is kept, with its own time, so dragging cannot fill the
  // queue.
  if (is_move(event) && !queue_.empty() && is_move(queue_.back().event)) queue_.pop_back();
  if (queue_.size() < kEditorInputQueueCapacity) {
    queue_.push_back({now, event});
    return {};
  }
  // Dropping single events could lose a release, so on overflow a lone cancel replaces everything.
  queue_.clear();
  queue_.push_back({now, mirror::CancelInput{}});
  return std::unexpected(std::string(kEditorInputQueueFull));
}

void NestedEditorInputHost::report_focus(std::uint8_t focused, base::MonotonicInstant now) {
  // Any value other than 1 counts as unfocused.
  host_focused_ = focused == 1 ? 1 : 0;
  host_focus_at_ = now;
}

mirror::HostFocus NestedEditorInputHost::focus_state(bool private_capture, base::MonotonicInstant now) const {
  if (!private_capture) return mirror::HostFocus::no;
  if (!host_focus_at_ || now - *host_focus_at_ > kHostFocusReportLifetime) return mirror::HostFocus::not_reported;
  return host_focused_ == 1 ? mirror::HostFocus::yes : mirror::HostFocus::no;
}

std::optional<json::Value> NestedEditorInputHost::sample_focus(bool private_capture, base::MonotonicInstant now) {
  return focus_.sample(focus_state(private_capture, now), now);
}

base::Result<void, std::string> NestedEditorInputHost::deliver_queued(const Delivery& deliver, base::MonotonicInstant now) {
  std::deque<QueuedEditorInput> taken;
  // The queue is emptied up front, so events behind a failure are dropped, not retried.
  taken.swap(queue_);
  for (const QueuedEditorInput& entry : taken) {
    std::optional<std::string> stop;
    // A cancel is delivered however old it is.
    if (!std::holds_alternative<mirror::CancelInput>(entry.event) && now - entry.enqueued_at > kEditorInputFreshness) {
      stop = std::string(kEditorInputDelayed);
    } else if (auto delivered = deliver(entry.event); !delivered) {
      stop = std::move(delivered.error());
    }
    if (stop) {
      (void)deliver(mirror::CancelInput{});  // the first error is the one that counts
      return std::unexpected(std::move(*stop));
    }
  }
  return {};
}

}  // namespace brindlex::plugin_host::nested_clap
