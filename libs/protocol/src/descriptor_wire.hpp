/*
 * Maps a parameter descriptor to and from protobuf fields. Reading fills plain message structs:
 * `read_descriptor` takes one field at a time, picks the member by field number, and hands nested
 * messages to the smaller readers. Writing goes the other way, from a `ParameterDescriptor`
 * through `write_descriptor` into a sink supplied by the caller. The two directions are tied only
 * by their field numbers, so a number changed on one side must change on the other. The readers do
 * no range or consistency checks of their own.
 */
#pragma once
// Reading and writing the `ParameterDescriptor` message and its parts.

#include "brindlex/protocol/descriptor.hpp"
#include "wire.hpp"

namespace brindlex::protocol::wire {

// Number and text are alternatives for the same `value`, so if a message carries both, the one
// read later replaces the earlier. Each is read into a local first, which leaves `out.value`
// untouched when the read fails. Unknown field numbers count as success here and in the other
// readers, so a message with extra fields still decodes.
inline proto3::Status read_native_id(NativeParameterIdMessage& out, proto3::Field& field) {
  switch (field.number()) {
    case 1: {
      std::uint32_t number = 0;
      if (auto status = field.read(number); !status) return status;
      out.value = number;
      return {};
    }
    case 2: {
      std::string_view text;
      if (auto status = field.read(text); !status) return status;
      out.value = text;
      return {};
    }
    default: return {};
  }
}

inline proto3::Status read_choice(ParameterChoiceMessage& out, proto3::Field& field) {
  switch (field.number()) {
    case 1: return field.read(out.normalized_value);
    case 2: return field.read(out.label);
    default: return {};
  }
}

// Step count and choices are stored whatever `kind` says; nothing here ties them together.
inline proto3::Status read_value_kind(ParameterValueKindMessage& out, proto3::Field& field) {
  switch (field.number()) {
    case 1: return field.read(out.kind);
    case 2: return field.read(out.step_count);
    case 3: return field.read_message(out.choices, read_choice);
    default: return {};
  }
}

inline proto3::Status read_flags(ParameterFlags& out, proto3::Field& field) {
  switch (field.number()) {
    case 1: return field.read(out.readable);
    case 2: return field.read(out.writable);
    case 3: return field.read(out.automatable);
    case 4: return field.read(out.hidden);
    default: return {};
  }
}

inline proto3::Status read_native_range(NativeValueRange& out, proto3::Field& field) {
  switch (field.number()) {
    case 1: return field.read(out.minimum);
    case 2: return field.read(out.maximum);
    default: return {};
  }
}

inline proto3::Status read_descriptor(ParameterDescriptorMessage& out, proto3::Field& field) {
  switch (field.number()) {
    case 1: return field.read(out.instance_id);
    case 2: return field.read(out.parameter_id);
    case 3: return field.read_message(out.native_id, read_native_id);
    case 4: return field.read(out.name);
    case 5: return field.read(out.short_name);
    case 6: return field.read(out.module_path);
    case 7: return field.read(out.semantic_path);
    case 8: return field.read(out.normalized_default);
    case 9: return field.read_message(out.value_kind, read_value_kind);
    case 10: return field.read_message(out.flags, read_flags);
    case 11: return field.read(out.unit);
    case 12: return field.read(out.display_text);
    case 13: return field.read(out.control_hint);
    case 14: return field.read(out.semantic_tags);
    case 15: return field.read_message(out.native_range, read_native_range);
    default: return {};
  }
}

template <class Sink>
void write_strings(Sink& sink, std::uint32_t number, const std::vector<std::string>& texts) {
  // An empty text is still written as an element, because dropping it would shorten the list and
  // shift the later entries.
  for (const auto& text : texts) sink.string_present(number, text);
}

template <class Sink>
void write_descriptor(Sink& sink, const ParameterDescriptor& descriptor) {
  const auto& d = descriptor.fields();
  sink.bytes(1, bytes_of(d.instance_id));
  sink.bytes(2, bytes_of(d.parameter_id));
  sink.message(3, [&](auto& inner) {
    // Exactly one alternative is written, and as present even when it is 0 or empty, since
    // otherwise the reader could not tell which alternative was meant.
    if (const auto* number = std::get_if<std::uint32_t>(&d.native_id)) {
      inner.uint32_present(1, *number);
    } else {
      inner.string_present(2, std::get<std::string>(d.native_id));
    }
  });
  sink.string(4, d.name);
  if (d.short_name) sink.string_present(5, *d.short_name);
  write_strings(sink, 6, d.module_path);
  if (d.semantic_path) sink.string_present(7, *d.semantic_path);
  sink.float64(8, d.normalized_default);
  sink.message(9, [&](auto& inner) {
    // The wire number is the variant position plus one, so the first alternative is sent as 1 and
    // 0 stays free for an absent kind. Reordering the alternatives of `value_kind` would change
    // the wire format.
    inner.enumeration(1, static_cast<std::int32_t>(d.value_kind.index() + 1));
    if (const auto* stepped = std::get_if<SteppedKind>(&d.value_kind)) inner.uint32(2, stepped->step_count);
    if (const auto* enumerated = std::get_if<EnumeratedKind>(&d.value_kind)) {
      for (const auto& choice : enumerated->choices) {
        inner.message(3, [&](auto& choice_sink) {
          choice_sink.float64(1, choice.normalized_value());
          choice_sink.string(2, choice.label());
        });
      }
    }
  });
  sink.message(10, [&](auto& inner) {
    inner.boolean(1, d.flags.readable);
    inner.boolean(2, d.flags.writable);
    inner.boolean(3, d.flags.automatable);
    inner.boolean(4, d.flags.hidden);
  });
  if (d.unit) sink.string_present(11, *d.unit);
  // The optional is reduced to two enumeration values, 1 when `display_text` holds true and 0
  // otherwise.
  sink.enumeration(12, d.display_text ? 1 : 0);
  sink.string(13, control_hint_text(d.control_hint));
  write_strings(sink, 14, d.semantic_tags);
  // The message is left out entirely without a range, which keeps "no range" distinct from a range
  // of 0 to 0.
  if (d.native_range) {
    sink.message(15, [&](auto& inner) {
      inner.float64(1, d.native_range->minimum);
      inner.float64(2, d.native_range->maximum);
    });
  }
}

}  // namespace brindlex::protocol::wire
