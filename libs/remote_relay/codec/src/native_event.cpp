/*
 * Converts native input events between nested JSON and the NativeEvent variant, and tests whether
 * an event's values lie within the accepted limits. Decoding and acceptance are separate steps:
 * native_event_decode can return an event that native_event_acceptable refuses, so a caller needs
 * both.
 */
#include "brindlex/remote_relay/native_event.hpp"

#include <cmath>

#include "brindlex/base/text.hpp"
#include "brindlex/json/rules.hpp"

namespace brindlex::remote_relay {

namespace {

// Coordinates are fractions with both ends included: (0, 1) passes, (1.01, 0.5) does not, and NaN
// or infinity is refused.
bool position_acceptable(double x, double y) {
  return std::isfinite(x) && std::isfinite(y) && x >= 0.0 && x <= 1.0 && y >= 0.0 && y <= 1.0;
}

// An allow-list: 33 and 40 pass, while 32 and 41 are refused like every other code not named here.
bool key_acceptable(std::uint16_t code) {
  return code == 8 || code == 9 || code == 13 || code == 27 || (code >= 33 && code <= 40) || code == 46;
}

}  // namespace

base::Result<NativeEvent, json::DecodeError> native_event_decode(std::string_view text) {
  return json::from_nested_json<NativeEvent>(text, json::kRelayRules);
}

json::Value native_event_to_map(const NativeEvent& event) { return json::to_value(event, json::kRelayRules); }

bool native_event_acceptable(const NativeEvent& event) {
  if (const auto* pointer = std::get_if<native_event::Pointer>(&event)) {
    return position_acceptable(pointer->x, pointer->y) && pointer->button <= 2;
  }
  if (const auto* wheel = std::get_if<native_event::Wheel>(&event)) {
    // The delta is signed and both limits are included, so -1200 passes and -1201 fails.
    return position_acceptable(wheel->x, wheel->y) && wheel->delta >= -1200 && wheel->delta <= 1200;
  }
  if (const auto* key = std::get_if<native_event::Key>(&event)) return key_acceptable(key->code);
  if (const auto* typed = std::get_if<native_event::Text>(&event)) {
    // Empty text is refused, and the limit applies to size(), so a character stored in several
    // units uses up more than one of the 256.
    return !typed->text.empty() && typed->text.size() <= 256 &&
           !base::contains_control(typed->text);
  }
  return true;  // a cancel
}

}  // namespace brindlex::remote_relay

BRINDLEX_JSON_INSTANTIATE_CODEC(brindlex::remote_relay::PointerPhase);
BRINDLEX_JSON_INSTANTIATE_CODEC(brindlex::remote_relay::native_event::Pointer);
BRINDLEX_JSON_INSTANTIATE_CODEC(brindlex::remote_relay::native_event::Wheel);
BRINDLEX_JSON_INSTANTIATE_CODEC(brindlex::remote_relay::native_event::Key);
BRINDLEX_JSON_INSTANTIATE_CODEC(brindlex::remote_relay::native_event::Text);
BRINDLEX_JSON_INSTANTIATE_CODEC(brindlex::remote_relay::native_event::Cancel);
BRINDLEX_JSON_INSTANTIATE_CODEC(brindlex::remote_relay::NativeEvent);
