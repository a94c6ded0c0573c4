#include "brindlex/plugin_host/native_mirror/input.hpp"

#include <cmath>
#include <type_traits>

#include "brindlex/base/text.hpp"
#include "brindlex/json/codec.hpp"

namespace brindlex::plugin_host::native_mirror {

namespace {

constexpr std::int32_t kMaxWheelDelta = 1200;
constexpr std::size_t kMaxTextBytes = 256;
constexpr std::uint32_t kMinWidth = 160;
constexpr std::uint32_t kMaxWidth = 1600;
constexpr std::uint32_t kMinHeight = 120;
constexpr std::uint32_t kMaxHeight = 1200;

// The keys the mirror page sends: Backspace, Tab, Enter, Escape, Page Up, Page Down, End, Home, the
// four arrows and Delete.
constexpr bool is_sent_key(std::uint16_t code) {
  return code == 8 || code == 9 || code == 13 || code == 27 || (code >= 33 && code <= 40) || code == 46;
}

// NaN fails both comparisons; −0.0 compares equal to 0.0.
bool is_image_fraction(double value) { return std::isfinite(value) && value >= 0.0 && value <= 1.0; }

}  // namespace

base::Result<Input, InputRejected> input_from_json(std::string_view text) {
  auto event = json::from_json<Input>(text);
  if (!event) return std::unexpected(InputRejected{});
  return std::move(*event);
}

base::Result<Input, InputRejected> mirror_input_from_json(std::string_view text) { return input_from_json(text); }

bool native_input_event_is_valid(const Input& event) noexcept {
  return std::visit(
      [](const auto& input) -> bool {
        using Kind = std::decay_t<decltype(input)>;
        if constexpr (std::is_same_v<Kind, PointerInput>) {
          return is_image_fraction(input.x) && is_image_fraction(input.y) && input.button <= 2;
        } else if constexpr (std::is_same_v<Kind, WheelInput>) {
          return is_image_fraction(input.x) && is_image_fraction(input.y) && input.delta >= -kMaxWheelDelta &&
                 input.delta <= kMaxWheelDelta;
        } else if constexpr (std::is_same_v<Kind, KeyInput>) {
          return is_sent_key(input.code);
        } else if constexpr (std::is_same_v<Kind, TextInput>) {
          // An event built in memory may hold bytes that are not UTF-8: those are not text to type.
          return !input.text.empty() && input.text.size() <= kMaxTextBytes && base::is_valid_utf8(input.text) &&
                 !base::contains_control(input.text);
        } else if constexpr (std::is_same_v<Kind, ResizeInput>) {
          return input.width >= kMinWidth && input.width <= kMaxWidth && input.height >= kMinHeight &&
                 input.height <= kMaxHeight;
        } else {
          static_assert(std::is_same_v<Kind, CancelInput>);
          return true;
        }
      },
      event);
}

}  // namespace brindlex::plugin_host::native_mirror
