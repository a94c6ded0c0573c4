#pragma once
// How input reaches a shared editor (the nested instance hosted privately in brindlex-native-host):
// the C interface queues each event here and the next request poll delivers the queue to the
// private editor, before the instance's main-thread service. A burst of pointer moves keeps one
// entry, a full queue or an event that waited too long releases the gesture instead of replaying it
// late, and a cancel always leads the way out. The poll also samples the host window's focus for
// the mirror session's viewers.
//
// One thread: the instance's. Delivery works on the entries taken out, so input that arrives while
// they are delivered waits in the emptied queue for the next poll.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "brindlex/base/error.hpp"
#include "brindlex/base/monotonic_clock.hpp"
#include "brindlex/json/value.hpp"
#include "brindlex/plugin_host/native_mirror/host_focus.hpp"
#include "brindlex/plugin_host/native_mirror/input.hpp"

namespace brindlex::plugin_host::nested_clap {

inline constexpr std::string_view kInvalidEditorInput = "Invalid editor input";
inline constexpr std::string_view kEditorInputQueueFull = "Editor input queue full; gesture released, retry";
inline constexpr std::string_view kEditorInputDelayed = "Editor input delayed; gesture released, retry";
inline constexpr std::size_t kEditorInputQueueCapacity = 64;
// Older than this at delivery, an event is released rather than replayed.
inline constexpr std::chrono::milliseconds kEditorInputFreshness{250};
// A focus report older than this says nothing any more.
inline constexpr std::chrono::milliseconds kHostFocusReportLifetime{500};

struct QueuedEditorInput {
  base::MonotonicInstant enqueued_at;
  native_mirror::Input event;
};

// Every time is the caller's reading of the instance's clock.
class NestedEditorInputHost {
 public:
  // Hands one event to the private editor (from the editor host's own view).
  using Delivery = std::function<base::Result<void, std::string>(const native_mirror::Input&)>;

  // Not explicit, so that a handle aggregate holding one can leave it out of its initializer.
  NestedEditorInputHost() : NestedEditorInputHost(false, {}) {}
  NestedEditorInputHost(bool shared, base::MonotonicInstant created) : shared_(shared), focus_(created) {}

  [[nodiscard]] bool shared() const { return shared_; }

  // kInvalidEditorInput unless shared and the event is valid (queue unchanged). A cancel empties
  // the queue first; a move replaces a newest move; a 65th entry is refused with
  // kEditorInputQueueFull, leaving exactly one cancel queued.
  [[nodiscard]] base::Result<void, std::string> enqueue(const native_mirror::Input& event, base::MonotonicInstant now);

  // The host window's focus (1 focused, anything else not), as the native host last reported it.
  void report_focus(std::uint8_t focused, base::MonotonicInstant now);
  // Not reported when there is no report or it is over 500 ms old; no whenever the private editor's
  // picture is not wanted.
  [[nodiscard]] native_mirror::HostFocus focus_state(bool private_capture, base::MonotonicInstant now) const;
  // The owner status to publish this poll, when one is due (counted whether or not it is published).
  [[nodiscard]] std::optional<json::Value> sample_focus(bool private_capture, base::MonotonicInstant now);

  // Delivers everything queued, in order. An event (other than a cancel) queued more than 250 ms
  // before `now` gives kEditorInputDelayed, a refused one its error: a cancel is delivered then
  // (its own failure ignored) and the rest discarded.
  [[nodiscard]] base::Result<void, std::string> deliver_queued(const Delivery& deliver, base::MonotonicInstant now);

  [[nodiscard]] const std::deque<QueuedEditorInput>& queued() const { return queue_; }
  [[nodiscard]] std::uint64_t samples() const { return focus_.samples(); }

 private:
  bool shared_ = false;
  std::deque<QueuedEditorInput> queue_;
  std::uint8_t host_focused_ = 0;
  std::optional<base::MonotonicInstant> host_focus_at_;
  native_mirror::HostFocusSampler focus_;
};

}  // namespace brindlex::plugin_host::nested_clap
