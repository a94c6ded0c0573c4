#pragma once
// The commands (adapter to host, first member "action") and replies (host to adapter, first member
// "type") on the native host's pipes, and the correlation of a command with the reply that
// completes it. Each message is a record declared once (src/message_records.hpp) in the protocol's
// member order: the end that writes it and the end that reads it go through that one declaration.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "brindlex/json/value.hpp"

namespace brindlex::plugin_host::native_process {

struct LoadCommand {
  std::optional<json::Value> state;  // the instrument state object
  std::optional<std::string> outer;
  std::optional<bool> fork;
  std::optional<std::int64_t> abi;
  std::optional<std::string> fingerprint;
  std::optional<std::int64_t> request;
};
struct ActivateCommand {
  std::optional<double> rate;
  std::optional<std::int64_t> maximum;
  std::optional<std::int64_t> inputs;
  std::optional<std::int64_t> outputs;
  std::optional<bool> offline;
  std::optional<std::int64_t> request;
};
// "deactivate" and "capture".
struct BareCommand {
  std::optional<std::int64_t> request;
};
struct ViewCommand {
  std::optional<bool> visible;
  std::optional<std::int64_t> request;
};
struct FocusCommand {
  std::optional<bool> focused;
  std::optional<std::int64_t> request;
};
struct InputCommand {
  std::optional<std::int64_t> phase;
  std::optional<double> x;
  std::optional<double> y;
  std::optional<std::int64_t> button;
  std::optional<std::int64_t> geometry;
  std::optional<std::int64_t> expires;
  std::optional<std::int64_t> input_epoch;
  std::optional<std::int64_t> request;
};
struct EventCommand {
  std::optional<std::string> event;
  std::optional<std::int64_t> geometry;
  std::optional<std::int64_t> expires;
  std::optional<std::int64_t> input_epoch;
  std::optional<std::int64_t> request;
};
// "parameter_text": the plugin's own text for one of its parameters at a normalized value.
struct ParameterTextCommand {
  std::optional<std::int64_t> id;  // the plugin's parameter id
  std::optional<double> value;     // normalized, 0..1
  std::optional<std::int64_t> request;
};
// "parameter_value": the normalized value the plugin reads in a text for one of its parameters,
// as a value typed in the DAW.
struct ParameterValueCommand {
  std::optional<std::int64_t> id;  // the plugin's parameter id
  std::optional<std::string> text;
  std::optional<std::int64_t> request;
};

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
json::Value parameter_text_command(std::uint32_t id, double normalized);
json::Value parameter_value_command(std::uint32_t id, std::string_view text);
// Appends "input_epoch" (input and event commands) and "request", in that order.
void set_input_epoch(json::Value& command, std::int64_t epoch);
void set_request(json::Value& command, std::int64_t request);

// Replies.
json::Value reply_message(std::int64_t request);
// `state` null when encoding was refused; `error` empty on success.
json::Value captured_message(std::int64_t request, json::Value state, std::string_view error);
json::Value failed_message(std::string_view message);
json::Value stage_message(std::string_view name);
// One entry of "parameters", as the host writes it and the adapter reads it.
struct ParameterInfo {
  std::uint32_t id = 0;
  double default_value = 0;
  double value = 0;
  std::int64_t steps = 0;
  std::string name;
  std::string unit;
};
// The replies (first member "type"), each declared once for the host that writes it and the
// adapter that reads it. Where the adapter reads a member it finds missing or of another kind as
// none, the member is optional; "state" is the instrument state object.
struct ReplyMessage {
  std::optional<std::int64_t> request;
};
struct CapturedMessage {
  std::optional<std::int64_t> request;
  std::optional<json::Value> state;  // null when encoding was refused
  std::optional<std::string> error;
};
struct FailedMessage {
  std::optional<std::string> message;
};
struct StageMessage {
  std::optional<std::string> name;
};
struct MetadataMessage {
  std::optional<json::Value> state;
  std::optional<std::string> canonical;
  std::optional<std::string> source;
  std::optional<json::Value> parameters;  // read as ParameterInfo entries once it is known to be a list
  std::optional<std::int64_t> epoch;
};
struct ImageHealthMessage {
  std::optional<std::string> error;
};
struct ProjectDirtyMessage {};
// The answer to "parameter_text": the plugin's text, empty when it gives none.
struct ParameterTextMessage {
  std::optional<std::int64_t> request;
  std::optional<std::string> text;
};
// The answer to "parameter_value": the normalized value, null when the plugin reads none in the text.
struct ParameterValueMessage {
  std::optional<std::int64_t> request;
  std::optional<double> value;
};

// A command's or a reply's members by its declaration, for each of the records above: every member
// the message lacks, or holds of another kind, is none (a message that is no object has none at
// all), and a number where a whole number is asked for is taken whole.
template <class Command>
Command read_command(const json::Value& command);
template <class Reply>
Reply read_reply(const json::Value& reply);

json::Value metadata_message(json::Value state, std::string_view canonical, std::string_view source,
                             const std::vector<ParameterInfo>& parameters, std::int32_t epoch);
json::Value image_health_message(std::string_view error);
json::Value project_dirty_message();
json::Value parameter_text_message(std::int64_t request, std::string_view text);
json::Value parameter_value_message(std::int64_t request, std::optional<double> normalized);

inline constexpr std::string_view kCapturedTooLarge =
    "Rack snapshot exceeds the bounded native transfer size; playback and controls remain available.";

enum class ReplyType : std::uint8_t {
  reply,
  captured,
  failed,
  stage,
  metadata,
  image_health,
  project_dirty,
  parameter_text,
  parameter_value,
  other
};
ReplyType reply_type(const json::Value& reply);
// A command's "action", or empty.
std::string_view command_action(const json::Value& command);
// The "request" of a command or of a reply that carries one, when it is an integer.
std::optional<std::int64_t> request_of(const json::Value& message);
// The string member `key`, or empty.
std::string_view text_member(const json::Value& message, std::string_view key);

// The one command in flight: its request, action and when it went out. Only a "reply", "captured",
// "parameter_text" or "parameter_value" carrying its request completes it; a "failed" does not.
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
