#pragma once
// The commands (adapter to host, first member "action") and replies (host to adapter, first member
// "type") on the native host's pipes, built with their members in the protocol's order, and the
// correlation of a command with the reply that completes it.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "brindlex/json/value.hpp"

namespace brindlex::plugin_host::native_process {

// Commands, without "request" (and "input_epoch"): the adapter's queue adds those as it queues.
json::Value load_command(json::Value state, std::string_view outer, bool fork);
json::Value activate_command(double rate, std::int32_t maximum, std::int32_t inputs, std::int32_t outputs, bool offline);
json::Value deactivate_command();
json::Value capture_command();
json::Value view_command(bool visible);
json::Value focus_command(bool focused);
struct PointerInput {
  std::int32_t phase = 0;  // 0 release all, 1 press, 2 move, 3 release, 4 second press, 5 wheel
  double x = 0;            // 0..1 of the view's width
  double y = 0;            // 0..1 of the view's height
  std::int64_t button = 0; // the button, or for the wheel the movement times 1200
  std::int64_t geometry = 0;
  std::int64_t expires = 0;  // tick count in milliseconds after which the host drops it
};
json::Value input_command(const PointerInput& input);
json::Value event_command(std::string_view event, std::int64_t geometry, std::int64_t expires);
// Appends "input_epoch" (input and event commands) and "request", in that order.
void set_input_epoch(json::Value& command, std::int64_t epoch);
void set_request(json::Value& command, std::int64_t request);

// Replies.
json::Value reply_message(std::int64_t request);
// `state` null when encoding was refused; `error` empty on success.
json::Value captured_message(std::int64_t request, json::Value state, std::string_view error);
json::Value failed_message(std::string_view message);
json::Value stage_message(std::string_view name);
struct ParameterInfo {
  std::uint32_t id = 0;
  double default_value = 0;
  double value = 0;
  std::int64_t steps = 0;
  std::string name;
  std::string unit;
};
json::Value metadata_message(json::Value state, std::string_view canonical, std::string_view source,
                             const std::vector<ParameterInfo>& parameters, std::int32_t epoch);
json::Value image_health_message(std::string_view error);
json::Value project_dirty_message();

inline constexpr std::string_view kCapturedTooLarge =
    "Rack snapshot exceeds the bounded native transfer size; playback and controls remain available.";

enum class ReplyType : std::uint8_t { reply, captured, failed, stage, metadata, image_health, project_dirty, other };
ReplyType reply_type(const json::Value& reply);
// A command's "action", or empty.
std::string_view command_action(const json::Value& command);
// The "request" of a command, "reply" or "captured", when it is an integer.
std::optional<std::int64_t> request_of(const json::Value& message);
// The string member `key`, or empty.
std::string_view text_member(const json::Value& message, std::string_view key);

// The one command in flight: its request, action and when it went out. Only a "reply" or
// "captured" carrying its request completes it; a "failed" does not.
class OutstandingCommand {
 public:
  using Clock = std::chrono::steady_clock;

  void sent(std::int64_t request, std::string action, Clock::time_point at);
  // Whether `reply` completes the command in flight; if so, none is in flight any more.
  bool complete(const json::Value& reply);

  [[nodiscard]] bool in_flight() const { return request_.has_value(); }
  [[nodiscard]] const std::string& action() const { return action_; }
  // Whether the command has been in flight for longer than `limit` at `now`.
  [[nodiscard]] bool overdue(Clock::time_point now, Clock::duration limit) const {
    return in_flight() && now - sent_at_ > limit;
  }

 private:
  std::optional<std::int64_t> request_;
  std::string action_;
  Clock::time_point sent_at_{};
};

}  // namespace brindlex::plugin_host::native_process
