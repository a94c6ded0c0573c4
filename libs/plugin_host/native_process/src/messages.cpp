/*
 * Builds the commands and replies as JSON trees and reads such trees back into structs. A builder
 * fills a struct, `message_value` writes it as tagged text by its declaration and parses that text
 * into a tree, and a large state is moved in at the end. A command leaves its builder without a
 * request number; `set_request` adds one later. `OutstandingCommand` then remembers that number
 * through `sent`, and `complete` compares it with the replies that come in.
 */
#include "brindlex/plugin_host/native_process/messages.hpp"

#include "brindlex/plugin_host/native_process/pipe_protocol.hpp"
#include "message_records.hpp"

namespace brindlex::plugin_host::native_process {
namespace {

// Does nothing when `message` is not an object. It does not look for the key among the present
// members, so a caller that may be replacing one has to remove it first.
void append(json::Value& message, std::string_view key, json::Value value) {
  if (auto* members = message.if_object()) members->push_back({std::string(key), std::move(value)});
}

// The message as its declaration writes it: the tag ("action" or "type") first, then its members
// in declared order.
// What the writer holds as a tree, its members in the order written.
json::Value tree_of(const json::Writer& writer) {
  // What we wrote always reads back; no depth limit applies to our own values.
  json::Rules unlimited = json::kPluginRules;
  // The cast turns -1 into the largest `size_t`, a depth no tree reaches. The other plugin rules
  // stay as they are.
  unlimited.max_depth = static_cast<std::size_t>(-1);
  // The result is used without a check, so the writer must hold one complete JSON value at this
  // point.
  return *json::parse_value(writer.text(), unlimited);
}

// For `view_command(true)` the text is {"action":"view","visible":true}: the tag comes first, and
// "request" is missing because it is still none. Members declared without omission would appear as
// null.
template <class Message>
json::Value message_value(std::string_view tag_key, std::string_view tag, const Message& message) {
  json::Writer writer(json::kPluginRules);
  json::write_tagged(writer, tag_key, tag, message);
  return tree_of(writer);
}

template <class Command>
json::Value command_value(std::string_view action, const Command& command) {
  return message_value("action", action, command);
}

// A message written without its state (a null "state" member) gets it moved in afterwards: a large
// state is not copied through text.
json::Value with_state(json::Value message, json::Value state) {
  // `message` must be an object, since the pointer is not tested. Only its top-level members are
  // searched, and without a "state" among them the given state would be dropped silently.
  for (auto& member : *message.if_object()) {
    if (member.key == "state") member.value = std::move(state);
  }
  return message;
}

}  // namespace

// A tree that cannot be read gives a default-constructed `Command`, not an error. Callers
// therefore cannot tell a failed read from a message without usable members and must check the
// members they need.
template <class Command>
Command read_command(const json::Value& command) {
  auto read = json::from_value<Command>(command);
  return read ? std::move(*read) : Command{};
}

// The reading is the same as for commands. What makes replies stricter is the `IntegerOrNone`
// codec in their declarations.
template <class Reply>
Reply read_reply(const json::Value& reply) {
  return read_command<Reply>(reply);
}

// The templates are defined in this source file, so other sources can link only against the types
// instantiated here. A new command that is read elsewhere needs its own line.
template LoadCommand read_command<LoadCommand>(const json::Value&);
template ActivateCommand read_command<ActivateCommand>(const json::Value&);
template BareCommand read_command<BareCommand>(const json::Value&);
template ViewCommand read_command<ViewCommand>(const json::Value&);
template FocusCommand read_command<FocusCommand>(const json::Value&);
template InputCommand read_command<InputCommand>(const json::Value&);
template EventCommand read_command<EventCommand>(const json::Value&);
template ParameterTextCommand read_command<ParameterTextCommand>(const json::Value&);
template ParameterValueCommand read_command<ParameterValueCommand>(const json::Value&);
// The same goes for replies: each type that other sources read needs an instantiation of
// `read_reply`.
template ReplyMessage read_reply<ReplyMessage>(const json::Value&);
template CapturedMessage read_reply<CapturedMessage>(const json::Value&);
template FailedMessage read_reply<FailedMessage>(const json::Value&);
template StageMessage read_reply<StageMessage>(const json::Value&);
template MetadataMessage read_reply<MetadataMessage>(const json::Value&);
template ImageHealthMessage read_reply<ImageHealthMessage>(const json::Value&);
template ParameterTextMessage read_reply<ParameterTextMessage>(const json::Value&);
template ParameterValueMessage read_reply<ParameterValueMessage>(const json::Value&);

json::Value load_command(json::Value state, std::string_view outer, bool fork) {
  LoadCommand load;
  load.outer = std::string(outer);
  load.fork = fork;
  // The generation and the fingerprint describe the build that sends the command; the caller has
  // no say in them.
  load.abi = kAbiGeneration;
  load.fingerprint = std::string(build_fingerprint());
  // `load.state` was left none, so the text carries a null that `with_state` replaces with the
  // real tree.
  return with_state(command_value("load", load), std::move(state));
}

json::Value activate_command(double rate, std::int32_t maximum, std::int32_t inputs, std::int32_t outputs,
                             bool offline) {
  ActivateCommand activate;
  activate.rate = rate;
  activate.maximum = maximum;
  activate.inputs = inputs;
  activate.outputs = outputs;
  activate.offline = offline;
  return command_value("activate", activate);
}

// Both commands share one struct and differ only in their tag.
json::Value deactivate_command() { return command_value("deactivate", BareCommand{}); }
json::Value capture_command() { return command_value("capture", BareCommand{}); }

json::Value view_command(bool visible) {
  ViewCommand view;
  view.visible = visible;
  return command_value("view", view);
}

json::Value focus_command(bool focused) {
  FocusCommand focus;
  focus.focused = focused;
  return command_value("focus", focus);
}

// Copies the pointer data only. `input_epoch` stays none and so is absent until `set_input_epoch`
// adds it.
json::Value input_command(const PointerInput& input) {
  InputCommand command;
  command.phase = input.phase;
  command.x = input.x;
  command.y = input.y;
  command.button = input.button;
  command.geometry = input.geometry;
  command.expires = input.expires;
  return command_value("input", command);
}

json::Value event_command(std::string_view event, std::int64_t geometry, std::int64_t expires) {
  EventCommand command;
  command.event = std::string(event);
  command.geometry = geometry;
  command.expires = expires;
  return command_value("event", command);
}

json::Value parameter_text_command(std::uint32_t id, double normalized) {
  ParameterTextCommand command;
  // The unsigned id widens to int64 without loss, so 4294967295 does not turn negative.
  command.id = id;
  command.value = normalized;
  return command_value("parameter_text", command);
}

json::Value parameter_value_command(std::uint32_t id, std::string_view text) {
  ParameterValueCommand command;
  command.id = id;
  command.text = std::string(text);
  return command_value("parameter_value", command);
}

// Meant for a command that has no epoch yet, as `append` would put a second member beside an
// existing one.
void set_input_epoch(json::Value& command, std::int64_t epoch) { append(command, "input_epoch", epoch); }
void set_request(json::Value& command, std::int64_t request) {
  if (auto* members = command.if_object()) {
    // A replacing command gets a new request in place of its old one.
    std::erase_if(*members, [](const json::Value::Member& member) { return member.key == "request"; });
  }
  // Calling this with 7 and then with 8 leaves a single "request":8 at the end of the command.
  append(command, "request", request);
}

json::Value reply_message(std::int64_t request) {
  ReplyMessage reply;
  reply.request = request;
  return message_value("type", "reply", reply);
}

json::Value captured_message(std::int64_t request, json::Value state, std::string_view error) {
  CapturedMessage captured;
  captured.request = request;
  // The text is set even when `error` is empty, so the message then holds an empty string and not
  // a null.
  captured.error = std::string(error);
  return with_state(message_value("type", "captured", captured), std::move(state));
}

json::Value failed_message(std::string_view message) {
  FailedMessage failed;
  failed.message = std::string(message);
  return message_value("type", "failed", failed);
}

json::Value stage_message(std::string_view name) {
  StageMessage stage;
  stage.name = std::string(name);
  return message_value("type", "stage", stage);
}

json::Value metadata_message(json::Value state, std::string_view canonical, std::string_view source,
                             const std::vector<ParameterInfo>& parameters, std::int32_t epoch) {
  MetadataMessage metadata;
  metadata.canonical = std::string(canonical);
  metadata.source = std::string(source);
  // The list gets a writer of its own because `metadata.parameters` holds a tree. `message_value`
  // writes that tree again with the rest, so the parameters pass through text twice while the
  // state does not pass through it at all.
  json::Writer list(json::kPluginRules);
  json::write(list, parameters);
  metadata.parameters = tree_of(list);
  metadata.epoch = epoch;
  return with_state(message_value("type", "metadata", metadata), std::move(state));
}

json::Value image_health_message(std::string_view error) {
  ImageHealthMessage health;
  health.error = std::string(error);
  return message_value("type", "image_health", health);
}

json::Value project_dirty_message() { return message_value("type", "project_dirty", ProjectDirtyMessage{}); }

json::Value parameter_text_message(std::int64_t request, std::string_view text) {
  ParameterTextMessage answer;
  answer.request = request;
  answer.text = std::string(text);
  return message_value("type", "parameter_text", answer);
}

json::Value parameter_value_message(std::int64_t request, std::optional<double> normalized) {
  ParameterValueMessage answer;
  answer.request = request;
  // No number is passed on as none, which the declaration writes as null.
  answer.value = normalized;
  return message_value("type", "parameter_value", answer);
}

// The view points into the string held by `message`, so it is valid only while that message lives
// unchanged. A missing member, one of another kind and an empty string all give an empty view.
std::string_view text_member(const json::Value& message, std::string_view key) {
  const json::Value* member = message.find(key);
  const std::string* text = member != nullptr ? member->if_string() : nullptr;
  return text != nullptr ? std::string_view(*text) : std::string_view();
}

// The names must match the tags the builders above pass to `message_value`. A message without a
// text "type" falls through to `other`.
ReplyType reply_type(const json::Value& reply) {
  const std::string_view type = text_member(reply, "type");
  if (type == "reply") return ReplyType::reply;
  if (type == "captured") return ReplyType::captured;
  if (type == "failed") return ReplyType::failed;
  if (type == "stage") return ReplyType::stage;
  if (type == "metadata") return ReplyType::metadata;
  if (type == "image_health") return ReplyType::image_health;
  if (type == "project_dirty") return ReplyType::project_dirty;
  if (type == "parameter_text") return ReplyType::parameter_text;
  if (type == "parameter_value") return ReplyType::parameter_value;
  return ReplyType::other;
}

// As with `text_member`, the result must not outlive `command`.
std::string_view command_action(const json::Value& command) { return text_member(command, "action"); }

std::optional<std::int64_t> request_of(const json::Value& message) {
  return read_reply<ReplyMessage>(message).request;
}


// Holds one command at a time: a second call replaces the number, action and time of the first.
void OutstandingCommand::sent(std::int64_t request, std::string action, Clock::time_point at) {
  request_ = request;
  action_ = std::move(action);
  sent_at_ = at;
}

bool OutstandingCommand::complete(const json::Value& reply) {
  const ReplyType type = reply_type(reply);
  // The remaining types, such as `stage` or `failed`, leave the command outstanding even if they
  // carry its request number.
  const bool completing = type == ReplyType::reply || type == ReplyType::captured || type == ReplyType::parameter_text ||
                          type == ReplyType::parameter_value;
  // The test of `request_` comes first for a reason: two empty optionals compare equal, so a reply
  // without a number would otherwise complete a command that was never sent.
  if (!request_ || !completing || request_of(reply) != request_) {
    return false;
  }
  // `sent_at_` keeps its old value, so it means something only while `request_` is set.
  request_.reset();
  action_.clear();
  return true;
}

}  // namespace brindlex::plugin_host::native_process
