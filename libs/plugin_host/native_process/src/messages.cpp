#include "brindlex/plugin_host/native_process/messages.hpp"

#include "brindlex/plugin_host/native_process/pipe_protocol.hpp"

namespace brindlex::plugin_host::native_process {
namespace {

// Members are appended in the order given: the protocol's order.
json::Value object(std::initializer_list<std::pair<std::string_view, json::Value>> members) {
  json::Value::Object built;
  built.reserve(members.size());
  for (const auto& [key, value] : members) built.push_back({std::string(key), value});
  return json::Value(std::move(built));
}

void append(json::Value& message, std::string_view key, json::Value value) {
  if (auto* members = message.if_object()) members->push_back({std::string(key), std::move(value)});
}

}  // namespace

json::Value load_command(json::Value state, std::string_view outer, bool fork) {
  return object({{"action", "load"},
                 {"state", std::move(state)},
                 {"outer", outer},
                 {"fork", fork},
                 {"abi", kAbiGeneration},
                 {"fingerprint", build_fingerprint()}});
}

json::Value activate_command(double rate, std::int32_t maximum, std::int32_t inputs, std::int32_t outputs,
                             bool offline) {
  return object({{"action", "activate"},
                 {"rate", rate},
                 {"maximum", maximum},
                 {"inputs", inputs},
                 {"outputs", outputs},
                 {"offline", offline}});
}

json::Value deactivate_command() { return object({{"action", "deactivate"}}); }
json::Value capture_command() { return object({{"action", "capture"}}); }
json::Value view_command(bool visible) { return object({{"action", "view"}, {"visible", visible}}); }
json::Value focus_command(bool focused) { return object({{"action", "focus"}, {"focused", focused}}); }

json::Value input_command(const PointerInput& input) {
  return object({{"action", "input"},
                 {"phase", input.phase},
                 {"x", input.x},
                 {"y", input.y},
                 {"button", input.button},
                 {"geometry", input.geometry},
                 {"expires", input.expires}});
}

json::Value event_command(std::string_view event, std::int64_t geometry, std::int64_t expires) {
  return object({{"action", "event"}, {"event", event}, {"geometry", geometry}, {"expires", expires}});
}

void set_input_epoch(json::Value& command, std::int64_t epoch) { append(command, "input_epoch", epoch); }
void set_request(json::Value& command, std::int64_t request) {
  if (auto* members = command.if_object()) {
    // A replacing command gets a new request in place of its old one.
    std::erase_if(*members, [](const json::Value::Member& member) { return member.key == "request"; });
  }
  append(command, "request", request);
}

json::Value reply_message(std::int64_t request) { return object({{"type", "reply"}, {"request", request}}); }

json::Value captured_message(std::int64_t request, json::Value state, std::string_view error) {
  return object({{"type", "captured"}, {"request", request}, {"state", std::move(state)}, {"error", error}});
}

json::Value failed_message(std::string_view message) { return object({{"type", "failed"}, {"message", message}}); }
json::Value stage_message(std::string_view name) { return object({{"type", "stage"}, {"name", name}}); }

json::Value metadata_message(json::Value state, std::string_view canonical, std::string_view source,
                             const std::vector<ParameterInfo>& parameters, std::int32_t epoch) {
  json::Value list = json::Value::array();
  for (const auto& parameter : parameters) {
    list.push_back(object({{"id", parameter.id},
                           {"default", parameter.default_value},
                           {"value", parameter.value},
                           {"steps", parameter.steps},
                           {"name", parameter.name},
                           {"unit", parameter.unit}}));
  }
  return object({{"type", "metadata"},
                 {"state", std::move(state)},
                 {"canonical", canonical},
                 {"source", source},
                 {"parameters", std::move(list)},
                 {"epoch", epoch}});
}

json::Value image_health_message(std::string_view error) {
  return object({{"type", "image_health"}, {"error", error}});
}
json::Value project_dirty_message() { return object({{"type", "project_dirty"}}); }

std::string_view text_member(const json::Value& message, std::string_view key) {
  const json::Value* member = message.find(key);
  const std::string* text = member != nullptr ? member->if_string() : nullptr;
  return text != nullptr ? std::string_view(*text) : std::string_view();
}

ReplyType reply_type(const json::Value& reply) {
  const std::string_view type = text_member(reply, "type");
  if (type == "reply") return ReplyType::reply;
  if (type == "captured") return ReplyType::captured;
  if (type == "failed") return ReplyType::failed;
  if (type == "stage") return ReplyType::stage;
  if (type == "metadata") return ReplyType::metadata;
  if (type == "image_health") return ReplyType::image_health;
  if (type == "project_dirty") return ReplyType::project_dirty;
  return ReplyType::other;
}

std::string_view command_action(const json::Value& command) { return text_member(command, "action"); }

std::optional<std::int64_t> request_of(const json::Value& message) {
  const json::Value* request = message.find("request");
  if (request == nullptr) return std::nullopt;
  if (const auto* value = request->if_unsigned()) {
    if (*value <= static_cast<std::uint64_t>(INT64_MAX)) return static_cast<std::int64_t>(*value);
    return std::nullopt;
  }
  if (const auto* value = request->if_signed()) return *value;
  return std::nullopt;
}


void OutstandingCommand::sent(std::int64_t request, std::string action, Clock::time_point at) {
  request_ = request;
  action_ = std::move(action);
  sent_at_ = at;
}

bool OutstandingCommand::complete(const json::Value& reply) {
  const ReplyType type = reply_type(reply);
  if (!request_ || (type != ReplyType::reply && type != ReplyType::captured) || request_of(reply) != request_) {
    return false;
  }
  request_.reset();
  action_.clear();
  return true;
}

}  // namespace brindlex::plugin_host::native_process
