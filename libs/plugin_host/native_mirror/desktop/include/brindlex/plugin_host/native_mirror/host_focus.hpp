#pragma once
// What a privately hosted editor's viewers learn about the host: whether the Brindlex window that
// shows the editor has the focus, and for how long it has not. Sampled on the editor's thread;
// the sample becomes the session's owner status.

#include <chrono>
#include <cstdint>
#include <optional>

#include "brindlex/json/value.hpp"

namespace brindlex::plugin_host::native_mirror {

inline constexpr std::chrono::milliseconds kOwnerStatusInterval{200};
inline constexpr std::int64_t kUnfocusedCapMilliseconds = 60000;

enum class HostFocus : std::uint8_t { no, yes, not_reported };

class HostFocusSampler {
 public:
  using Clock = std::chrono::steady_clock;
  explicit HostFocusSampler(Clock::time_point created) : last_sample_(created) {}

  // Keeps the unfocused time (it runs from the first unfocused call, at most 60000 ms) and, once
  // 200 ms have passed since the last sample, counts and answers the next one:
  // {"focused":true|false|null,"sample":n,"type":"host_focus","unfocused_for_ms":ms|null}.
  [[nodiscard]] std::optional<json::Value> sample(HostFocus focused, Clock::time_point now);
  [[nodiscard]] std::uint64_t samples() const { return samples_; }

 private:
  Clock::time_point last_sample_;
  std::optional<Clock::time_point> unfocused_since_;
  std::uint64_t samples_ = 0;
};

// Pointer messages of the window system (0x200 to 0x20E, 0x2A1 hover, 0x2A3 leave): the ones an
// editor under injected input must not also get from the real pointer.
[[nodiscard]] constexpr bool is_pointer_message(std::uint32_t message) {
  return (message >= 0x200 && message <= 0x20E) || message == 0x2A1 || message == 0x2A3;
}

}  // namespace brindlex::plugin_host::native_mirror
