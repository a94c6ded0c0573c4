#pragma once
// The parameter events the host writes to a plugin, for a block and for a flush alike.

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <span>

#include "brindlex/plugin_host/hosted_bridge/parameter_slots.hpp"
#include "brindlex/plugin_host/nested_clap/parameter_mailbox.hpp"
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

// The phase of a hosted-parameter bridge command; one that names none is taken as a value change.
inline GesturePhase bridge_command_kind(const hosted_bridge::HostedParameterCommand& command) noexcept {
  return gesture_phase_known(command.phase) ? command.phase : GesturePhase::update;
}

// The events of one bridge command: the gesture's begin for a begin, the value for a begin, an update
// or an end that carries one, the gesture's end for an end or a cancel. False when the list is full.
[[nodiscard]] inline bool append_bridge_command(InputEventList& events, const ParameterLookupEntry& entry,
                                                const hosted_bridge::HostedParameterCommand& command,
                                                GesturePhase kind) noexcept {  // real-time
  bool appended = true;
  if (kind == GesturePhase::begin) {
    appended = events.append(gesture_event(entry.native_id, CLAP_EVENT_PARAM_GESTURE_BEGIN).header);
  }
  if (kind != GesturePhase::cancel && command.native_value) {
    appended = appended && events.append(value_event(entry, *command.native_value).header);
  }
  if (kind == GesturePhase::end || kind == GesturePhase::cancel) {
    appended = appended && events.append(gesture_event(entry.native_id, CLAP_EVENT_PARAM_GESTURE_END).header);
  }
  return appended;
}

// The events of one change the outer host sent: the gesture's begin for a begin, the value for a
// begin, an update or an end, the gesture's end for an end or a cancel. False when the list is full.
[[nodiscard]] inline bool append_host_change(InputEventList& events, const ParameterLookupEntry& entry,
                                             const PluginParameterChange& change) noexcept {  // real-time
  bool appended = true;
  if (change.kind == GesturePhase::begin) {
    appended = events.append(gesture_event(change.native_id, CLAP_EVENT_PARAM_GESTURE_BEGIN).header);
  }
  if (change.kind == GesturePhase::begin || change.kind == GesturePhase::update || change.kind == GesturePhase::end) {
    appended = appended && events.append(value_event(entry, change.plain_value).header);
  }
  if (change.kind == GesturePhase::end || change.kind == GesturePhase::cancel) {
    appended = appended && events.append(gesture_event(change.native_id, CLAP_EVENT_PARAM_GESTURE_END).header);
  }
  return appended;
}

// Where the plugin's reports go, in a block and in a flush alike: gestures and values into the
// mailbox's from-plugin half, values also to the bridge when there is one. Never fails toward the
// plugin.
struct PluginReports {
  hosted_bridge::HostedParameterAudioBridge* bridge;  // none when the instance has no bridge
  ParameterMailbox& mailbox;
  const ProcessorMailboxReader& reader;
  std::span<const ParameterLookupEntry> lookup;
  std::atomic<std::uint64_t>& changes;
  bool count_live_values;  // a block counts the plugin's live values as changes; a flush only its gestures

  void take(const clap_event_header_t& event) const noexcept {  // real-time
    if (event.space_id != CLAP_CORE_EVENT_SPACE_ID) {
      return;
    }
    if (event.type == CLAP_EVENT_PARAM_GESTURE_BEGIN && event.size == sizeof(clap_event_param_gesture_t)) {
      changes.fetch_add(1, std::memory_order_relaxed);
      const auto* gesture = reinterpret_cast<const clap_event_param_gesture_t*>(&event);
      if (gesture->param_id != CLAP_INVALID_ID) {
        (void)mailbox.param_mailbox_set_native(reader, gesture->param_id, std::nullopt, GesturePhase::begin);
      }
    } else if (event.type == CLAP_EVENT_PARAM_GESTURE_END && event.size == sizeof(clap_event_param_gesture_t)) {
      const auto* gesture = reinterpret_cast<const clap_event_param_gesture_t*>(&event);
      if (gesture->param_id != CLAP_INVALID_ID) {
        (void)mailbox.param_mailbox_set_native(reader, gesture->param_id, std::nullopt, GesturePhase::end);
      }
    } else if (event.type == CLAP_EVENT_PARAM_VALUE && event.size == sizeof(clap_event_param_value_t)) {
      const auto* value = reinterpret_cast<const clap_event_param_value_t*>(&event);
      if (count_live_values && (value->header.flags & CLAP_EVENT_IS_LIVE) != 0) {
        changes.fetch_add(1, std::memory_order_relaxed);
      }
      if (value->param_id == CLAP_INVALID_ID) {
        return;
      }
      const ParameterLookupEntry* entry = parameter_lookup(lookup, value->param_id);
      if (entry != nullptr && std::isfinite(value->value)) {
        const double clamped = std::min(std::max(entry->minimum, value->value), entry->maximum);
        if (bridge != nullptr) {
          (void)bridge->set_native(value->param_id, clamped);
        }
        (void)mailbox.param_mailbox_set_native(reader, value->param_id, clamped, GesturePhase::update);
      } else if (bridge != nullptr) {
        // A value for no parameter, or not a number (easily sent while the plugin rescans its
        // parameters), fails the exchange; without a bridge it is dropped.
        bridge->fail(hosted_bridge::HostedSlotFault::unplaceable_report, value->param_id);
      }
    }
  }
};

}  // namespace brindlex::plugin_host::nested_clap
