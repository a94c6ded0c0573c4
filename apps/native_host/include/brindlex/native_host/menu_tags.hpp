#pragma once
// Messages that the host delivers to a plugin's popup menu travel with a tag in their word
// parameter, so that a stale or foreign one can be told apart before the menu sees it: bits 0-31
// the message's own word, bits 32-47 the low 16 bits of the delivery sequence, bits 48-63 0x5158
// ("QX"). The Win32 message hook and modal delivery that use it have no X11 counterpart (X11 menus
// are ordinary client windows that receive input as any other); the codec and the hook's validity
// rule stay as pure functions.

#include <chrono>
#include <cstdint>
#include <optional>

namespace brindlex::native_host {

inline constexpr std::uint16_t kMenuTag = 0x5158;

// Mouse messages 0x0200 to 0x020E and key down, key up and character.
[[nodiscard]] bool is_menu_input_message(std::uint32_t message);
[[nodiscard]] std::uint64_t tag_menu_word(std::uint64_t word, std::uint64_t delivery_sequence);
struct MenuTag {
  std::uint32_t word = 0;
  std::uint16_t sequence = 0;
  friend bool operator==(const MenuTag&, const MenuTag&) = default;
};
// Nothing when the top 16 bits are not the tag.
[[nodiscard]] std::optional<MenuTag> read_menu_tag(std::uint64_t word);

struct MenuRectangle {
  std::int32_t left = 0, top = 0, right = 0, bottom = 0;
  friend bool operator==(const MenuRectangle&, const MenuRectangle&) = default;
};
struct PendingMenuDelivery {
  int delivery_depth = 0;
  std::uint64_t menu_epoch = 0;
  std::chrono::steady_clock::time_point prepared_at;
  MenuRectangle prepared_rectangle;
};
// Whether a pending menu message may still reach its menu: a delivery is running, the input epoch
// is the one it was prepared under, it is less than a second old, and the menu is still ours and
// where it was.
[[nodiscard]] bool menu_delivery_still_valid(const PendingMenuDelivery& pending, std::uint64_t input_epoch,
                                             std::chrono::steady_clock::time_point now, bool own_menu,
                                             const MenuRectangle& rectangle_now);

}  // namespace brindlex::native_host
