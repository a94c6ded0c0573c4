#pragma once
// The one event by which a gesture reaches a privately hosted editor without the real mouse and
// keyboard: a pointer press, move or release, a wheel turn, a key, typed text, a requested editor
// size, or a cancel. Browsers send it inside a mirror message (client_message.hpp); the C interfaces
// of the nested CLAP host and the hosted bridge receive it as JSON text of its own.
//
// JSON form: one object holding "kind" (the variant's name, exactly) and exactly the variant's
// members, in any order; also the array form, the tag first and then the members in declared order.
// Reading checks shape, types and integer widths only; native_input_event_is_valid judges ranges,
// and every consumer applies it right before it queues or injects an event.

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "brindlex/base/error.hpp"
#include "brindlex/json/record.hpp"

namespace brindlex::plugin_host::native_mirror {

enum class PointerPhase : std::uint8_t { move = 0, down = 1, up = 2, double_click = 3 };

// x and y are fractions of the mirrored image: 0.0 the first pixel column or row, 1.0 the last one
// (pixel = fraction × (size − 1)).
struct PointerInput {
  PointerPhase phase = PointerPhase::move;
  double x = 0;
  double y = 0;
  std::uint8_t button = 0;  // 0 left, 1 middle, 2 right, as browsers number them; moves carry 0
  friend bool operator==(const PointerInput&, const PointerInput&) = default;
};

// A positive delta turns the wheel away from the user, as a Windows wheel message does.
struct WheelInput {
  double x = 0;
  double y = 0;
  std::int32_t delta = 0;
  friend bool operator==(const WheelInput&, const WheelInput&) = default;
};

// A Windows virtual-key code; printable characters travel as TextInput instead.
struct KeyInput {
  std::uint16_t code = 0;
  bool down = false;
  friend bool operator==(const KeyInput&, const KeyInput&) = default;
};

struct TextInput {
  std::string text;
  friend bool operator==(const TextInput&, const TextInput&) = default;
};

// The editor size in pixels that the client asks for.
struct ResizeInput {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const ResizeInput&, const ResizeInput&) = default;
};

// The client gave up the gesture: consumers release what they hold of it. Holds no members, and
// its object refuses any key besides "kind".
struct CancelInput {
  friend bool operator==(const CancelInput&, const CancelInput&) = default;
};

// In this order: the index form of "kind" (inside a mirror message only) counts from pointer 0.
using Input = std::variant<PointerInput, WheelInput, KeyInput, TextInput, ResizeInput, CancelInput>;

// A refused document. It carries no text on purpose: no caller shows the reader's reasons; each
// answers with its own outcome (a failure status, "Invalid mirror message").
struct InputRejected {
  friend bool operator==(const InputRejected&, const InputRejected&) = default;
};

// The longest JSON text the C interfaces' editor-input entries accept; they check it themselves.
inline constexpr std::size_t kMaxInputJsonBytes = 1024;

// One whole JSON text holding one Input, whitespace only around it, at most 127 levels deep.
// "kind" must be a string here. The C interfaces' entry.
[[nodiscard]] base::Result<Input, InputRejected> input_from_json(std::string_view text);
// The same decoder under the name the mirror's message codecs give it.
[[nodiscard]] base::Result<Input, InputRejected> mirror_input_from_json(std::string_view text);

// Pure and allocation-free, safe on any thread:
//   pointer  x and y finite within 0.0..1.0; button 0, 1 or 2
//   wheel    x and y as for pointer; delta within −1200..1200
//   key      code one of 8, 9, 13, 27, 33..40, 46
//   text     1 to 256 bytes of UTF-8, no character below U+0020 nor within U+007F..U+009F
//   resize   width within 160..1600, height within 120..1200
//   cancel   always
[[nodiscard]] bool native_input_event_is_valid(const Input& event) noexcept;

// ---- JSON declarations ------------------------------------------------------------------------------

inline auto json_description(json::TypeTag<PointerPhase> /*tag*/) {
  return json::enumeration<PointerPhase>("PointerPhase", {{PointerPhase::move, "move"},
                                                          {PointerPhase::down, "down"},
                                                          {PointerPhase::up, "up"},
                                                          {PointerPhase::double_click, "double"}});
}
inline auto json_description(json::TypeTag<PointerInput> /*tag*/) {
  return json::record<PointerInput>("Pointer", json::UnknownKeys::refuse, json::field("phase", &PointerInput::phase),
                                    json::field("x", &PointerInput::x), json::field("y", &PointerInput::y),
                                    json::field("button", &PointerInput::button));
}
inline auto json_description(json::TypeTag<WheelInput> /*tag*/) {
  return json::record<WheelInput>("Wheel", json::UnknownKeys::refuse, json::field("x", &WheelInput::x),
                                  json::field("y", &WheelInput::y), json::field("delta", &WheelInput::delta));
}
inline auto json_description(json::TypeTag<KeyInput> /*tag*/) {
  return json::record<KeyInput>("Key", json::UnknownKeys::refuse, json::field("code", &KeyInput::code),
                                json::field("down", &KeyInput::down));
}
inline auto json_description(json::TypeTag<TextInput> /*tag*/) {
  return json::record<TextInput>("Text", json::UnknownKeys::refuse, json::field("text", &TextInput::text));
}
inline auto json_description(json::TypeTag<ResizeInput> /*tag*/) {
  return json::record<ResizeInput>("Resize", json::UnknownKeys::refuse, json::field("width", &ResizeInput::width),
                                   json::field("height", &ResizeInput::height));
}
inline auto json_description(json::TypeTag<CancelInput> /*tag*/) {
  return json::record<CancelInput>("Cancel", json::UnknownKeys::refuse);
}
inline auto json_description(json::TypeTag<Input> /*tag*/) {
  return json::tagged<Input>("Input", "kind", json::variant<PointerInput>("pointer"), json::variant<WheelInput>("wheel"),
                             json::variant<KeyInput>("key"), json::variant<TextInput>("text"),
                             json::variant<ResizeInput>("resize"), json::variant<CancelInput>("cancel"));
}

}  // namespace brindlex::plugin_host::native_mirror
