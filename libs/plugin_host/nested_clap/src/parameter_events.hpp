#pragma once
// The parameter events the host writes to a plugin, for a block and for a flush alike.

#include <cstdint>

#include "brindlex/plugin_host/hosted_bridge/parameter_slots.hpp"
#include "brindlex/plugin_host/nested_clap/parameter_model.hpp"
#include "brindlex/plugin_host/nested_clap/processor.hpp"

namespace brindlex::plugin_host::nested_clap {

// A value change for every note, port, channel and key.
inline clap_event_param_value_t value_event(const ParameterLookupEntry& entry, double value) {
  clap_event_param_value_t event{};
  event.header = {sizeof(clap_event_param_value_t), 0, CLAP_CORE_EVENT_SPACE_ID, CLAP_EVENT_PARAM_VALUE, 0};
  event.param_id = entry.native_id;
  event.cookie = entry.cookie;
  event.note_id = -1;
  event.port_index = -1;
  event.channel = -1;
  event.key = -1;
  event.value = value;
  return event;
}

// A gesture's begin or end (`type` is the event type).
inline clap_event_param_gesture_t gesture_event(clap_id id, std::uint16_t type) {
  clap_event_param_gesture_t event{};
  event.header = {sizeof(clap_event_param_gesture_t), 0, CLAP_CORE_EVENT_SPACE_ID, type, 0};
  event.param_id = id;
  return event;
}

// The phase of a hosted-parameter bridge command, 1 to 4; any other is taken as 2, a value change.
inline std::uint8_t bridge_command_kind(const hosted_bridge::HostedParameterCommand& command) noexcept {
  return command.phase >= 1 && command.phase <= 4 ? command.phase : 2;
}

// The events of one bridge command: a gesture's begin (kind 1), the value (kinds 1 to 3, when the
// command carries one) and the gesture's end (kinds 3 and 4). False when the list is full.
[[nodiscard]] inline bool append_bridge_command(InputEventList& events, const ParameterLookupEntry& entry,
                                                const hosted_bridge::HostedParameterCommand& command,
                                                std::uint8_t kind) noexcept {  // real-time
  bool appended = true;
  if (kind == 1) {
    appended = events.append(gesture_event(entry.native_id, CLAP_EVENT_PARAM_GESTURE_BEGIN).header);
  }
  if (kind <= 3 && command.native_value) {
    appended = appended && events.append(value_event(entry, *command.native_value).header);
  }
  if (kind >= 3) {
    appended = appended && events.append(gesture_event(entry.native_id, CLAP_EVENT_PARAM_GESTURE_END).header);
  }
  return appended;
}

}  // namespace brindlex::plugin_host::nested_clap
