#pragma once
// The parameter events the host writes to a plugin, for a block and for a flush alike.

#include <cstdint>

#include "brindlex/plugin_host/nested_clap/parameter_model.hpp"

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

}  // namespace brindlex::plugin_host::nested_clap
