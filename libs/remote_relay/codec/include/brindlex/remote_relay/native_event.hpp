#pragma once
// One input event that a guest sends toward the hosted editor it watches, and the bounds within
// which the media relay forwards it.

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "brindlex/base/error.hpp"
#include "brindlex/json/codec.hpp"

namespace brindlex::remote_relay {

enum class PointerPhase : std::uint8_t { move, down, up, double_click };

namespace native_event {

struct Pointer {
  PointerPhase phase = PointerPhase::move;
  double x = 0.0;  // within the editor image, 0.0 .. 1.0
  double y = 0.0;
  std::uint8_t button = 0;
  friend bool operator==(const Pointer&, const Pointer&) = default;
};
struct Wheel {
  double x = 0.0;
  double y = 0.0;
  std::int32_t delta = 0;
  friend bool operator==(const Wheel&, const Wheel&) = default;
};
struct Key {
  std::uint16_t code = 0;  // a Windows virtual-key code
  bool down = false;
  friend bool operator==(const Key&, const Key&) = default;
};
struct Text {
  std::string text;
  friend bool operator==(const Text&, const Text&) = default;
};
// Ends whatever input is in progress; a record without fields, so it admits no other member.
struct Cancel {
  friend bool operator==(const Cancel&, const Cancel&) = default;
};

}  // namespace native_event

// Tagged by "kind"; the alternatives stand in the order that a numeric tag counts.
using NativeEvent = std::variant<native_event::Pointer, native_event::Wheel, native_event::Key, native_event::Text,
                                 native_event::Cancel>;

// Reads the event as a value nested in a guest request.
base::Result<NativeEvent, json::DecodeError> native_event_decode(std::string_view text);
// The event as it goes to the local media endpoint: "kind" among the fields, every field written.
json::Value native_event_to_map(const NativeEvent& event);
// Whether the media relay forwards the event: positions finite within 0..1, buttons 0 to 2, wheel
// steps within ±1200, only the editing and navigation keys, typed text of 1 to 256 bytes without
// control characters; a cancel always.
bool native_event_acceptable(const NativeEvent& event);

// ---- JSON form -------------------------------------------------------------------------------------

inline auto json_description(json::TypeTag<PointerPhase>) {
  return json::enumeration<PointerPhase>("PointerPhase", {{PointerPhase::move, "move"},
                                                          {PointerPhase::down, "down"},
                                                          {PointerPhase::up, "up"},
                                                          {PointerPhase::double_click, "double"}});
}

namespace native_event {

inline auto json_description(json::TypeTag<Pointer>) {
  using json::field;
  return json::record<Pointer>("Pointer", json::UnknownKeys::refuse, field("phase", &Pointer::phase),
                               field("x", &Pointer::x), field("y", &Pointer::y), field("button", &Pointer::button));
}
inline auto json_description(json::TypeTag<Wheel>) {
  using json::field;
  return json::record<Wheel>("Wheel", json::UnknownKeys::refuse, field("x", &Wheel::x), field("y", &Wheel::y),
                             field("delta", &Wheel::delta));
}
inline auto json_description(json::TypeTag<Key>) {
  using json::field;
  return json::record<Key>("Key", json::UnknownKeys::refuse, field("code", &Key::code), field("down", &Key::down));
}
inline auto json_description(json::TypeTag<Text>) {
  return json::record<Text>("Text", json::UnknownKeys::refuse, json::field("text", &Text::text));
}
inline auto json_description(json::TypeTag<Cancel>) { return json::record<Cancel>("Cancel", json::UnknownKeys::refuse); }

// Found by argument-dependent lookup through the alternatives' namespace.
inline auto json_description(json::TypeTag<NativeEvent>) {
  return json::tagged<NativeEvent>("NativeEvent", "kind", json::variant<Pointer>("pointer"),
                                   json::variant<Wheel>("wheel"), json::variant<Key>("key"),
                                   json::variant<Text>("text"), json::variant<Cancel>("cancel"));
}

}  // namespace native_event

}  // namespace brindlex::remote_relay

// Compiled once, in native_event.cpp.
BRINDLEX_JSON_EXTERN_CODEC(brindlex::remote_relay::PointerPhase);
BRINDLEX_JSON_EXTERN_CODEC(brindlex::remote_relay::native_event::Pointer);
BRINDLEX_JSON_EXTERN_CODEC(brindlex::remote_relay::native_event::Wheel);
BRINDLEX_JSON_EXTERN_CODEC(brindlex::remote_relay::native_event::Key);
BRINDLEX_JSON_EXTERN_CODEC(brindlex::remote_relay::native_event::Text);
BRINDLEX_JSON_EXTERN_CODEC(brindlex::remote_relay::native_event::Cancel);
BRINDLEX_JSON_EXTERN_CODEC(brindlex::remote_relay::NativeEvent);
