#pragma once
// What the test host hands its plugin in a call: the block's input events in time order, a list that
// keeps the values the plugin reports, and the streams a state is saved to and loaded from (both
// taking or giving few bytes at a time, so that a plugin that does not loop shows).

#include <clap/clap.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "brindlex/clap_test_host/test_host.hpp"

namespace brindlex::clap_test_host::call_buffers {

struct InputEvents {
  std::vector<clap_event_param_value_t> values;
  std::vector<clap_event_param_gesture_t> gestures;
  std::vector<clap_event_note_t> notes;
  std::vector<const clap_event_header_t*> ordered;  // by time, the changes first at a time
  clap_input_events_t list{this, size, get};
  static uint32_t size(const clap_input_events_t* list) noexcept {
    return static_cast<uint32_t>(static_cast<const InputEvents*>(list->ctx)->ordered.size());
  }
  static const clap_event_header_t* get(const clap_input_events_t* list, uint32_t index) noexcept {
    const auto& ordered = static_cast<const InputEvents*>(list->ctx)->ordered;
    return index < ordered.size() ? ordered[index] : nullptr;
  }
  InputEvents(const std::vector<ParamChange>& changes, const std::vector<NoteEvent>& note_events) {
    gestures.reserve(changes.size());
    values.reserve(changes.size());
    for (const auto& change : changes) {
      if (change.type != CLAP_EVENT_PARAM_VALUE) {
        clap_event_param_gesture_t gesture{};
        gesture.header = {sizeof(gesture), change.time, CLAP_CORE_EVENT_SPACE_ID, change.type, 0};
        gesture.param_id = change.id;
        gestures.push_back(gesture);
        continue;
      }
      clap_event_param_value_t event{};
      event.header.size = sizeof(event);
      event.header.time = change.time;
      event.header.space_id = CLAP_CORE_EVENT_SPACE_ID;
      event.header.type = CLAP_EVENT_PARAM_VALUE;
      event.param_id = change.id;
      event.note_id = -1;
      event.port_index = -1;
      event.channel = -1;
      event.key = -1;
      event.value = change.value;
      values.push_back(event);
    }
    for (const auto& note : note_events) {
      clap_event_note_t event{};
      event.header.size = sizeof(event);
      event.header.time = note.time;
      event.header.space_id = CLAP_CORE_EVENT_SPACE_ID;
      event.header.type = note.on ? CLAP_EVENT_NOTE_ON : CLAP_EVENT_NOTE_OFF;
      event.note_id = -1;
      event.port_index = 0;
      event.channel = 0;
      event.key = note.key;
      event.velocity = note.velocity;
      notes.push_back(event);
    }
    // In the order given, then the notes; a stable sort by time keeps that order at each time.
    size_t next_value = 0;
    size_t next_gesture = 0;
    for (const auto& change : changes) {
      ordered.push_back(change.type != CLAP_EVENT_PARAM_VALUE ? &gestures[next_gesture++].header : &values[next_value++].header);
    }
    for (const auto& event : notes) ordered.push_back(&event.header);
    std::stable_sort(ordered.begin(), ordered.end(), [](const auto* a, const auto* b) { return a->time < b->time; });
  }
};

struct OutputEvents {
  std::vector<ParamChange> values;
  clap_output_events_t list{this, try_push};
  static bool try_push(const clap_output_events_t* list, const clap_event_header_t* event) noexcept {
    if (event == nullptr) return false;
    auto& self = *static_cast<OutputEvents*>(list->ctx);
    if (event->space_id == CLAP_CORE_EVENT_SPACE_ID && event->type == CLAP_EVENT_PARAM_VALUE &&
        event->size >= sizeof(clap_event_param_value_t)) {
      const auto* value = reinterpret_cast<const clap_event_param_value_t*>(event);
      self.values.push_back({value->param_id, value->value, event->time});
    }
    return true;
  }
};

struct ByteSink {
  std::vector<uint8_t> bytes;
  clap_ostream_t stream{this, write};
  static int64_t write(const clap_ostream_t* stream, const void* buffer, uint64_t size) noexcept {
    auto& self = *static_cast<ByteSink*>(stream->ctx);
    // Short writes as well: a writer must loop.
    const uint64_t taken = std::min<uint64_t>(size, 97);
    const auto* begin = static_cast<const uint8_t*>(buffer);
    self.bytes.insert(self.bytes.end(), begin, begin + taken);
    return static_cast<int64_t>(taken);
  }
};

struct ByteSource {
  const std::vector<uint8_t>& bytes;
  size_t position = 0;
  clap_istream_t stream{this, read};
  static int64_t read(const clap_istream_t* stream, void* buffer, uint64_t size) noexcept {
    auto& self = *static_cast<ByteSource*>(stream->ctx);
    // Short reads as well: a reader must loop.
    const uint64_t left = self.bytes.size() - self.position;
    const uint64_t given = std::min<uint64_t>({size, left, 777});
    if (given == 0) return 0;  // an empty state has no bytes to copy from
    std::memcpy(buffer, self.bytes.data() + self.position, given);
    self.position += given;
    return static_cast<int64_t>(given);
  }
};

}  // namespace brindlex::clap_test_host::call_buffers
