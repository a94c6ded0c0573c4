/*
 * Packs a 32-bit menu word and a delivery number under a marker in the top 16 bits, unpacks such
 * words again, and decides whether a prepared menu delivery may still go ahead.
 */
#include "brindlex/native_host/menu_tags.hpp"

namespace brindlex::native_host {

bool is_menu_input_message(std::uint32_t message) {
  return (message >= 0x0200 && message <= 0x020E) || message == 0x0100 || message == 0x0101 || message == 0x0102;
}

// The sequence keeps its low 16 bits: 0x1'0007 is stored, and read back, as 7.
std::uint64_t tag_menu_word(std::uint64_t word, std::uint64_t delivery_sequence) {
  return (std::uint64_t{kMenuTag} << 48) | ((delivery_sequence & 0xFFFF) << 32) | (word & 0xFFFF'FFFF);
}

std::optional<MenuTag> read_menu_tag(std::uint64_t word) {
  if ((word >> 48) != kMenuTag) return std::nullopt;
  return MenuTag{static_cast<std::uint32_t>(word & 0xFFFF'FFFF), static_cast<std::uint16_t>((word >> 32) & 0xFFFF)};
}

// A delivery exactly one second old is already refused.
bool menu_delivery_still_valid(const PendingMenuDelivery& pending, std::uint64_t input_epoch,
                               std::chrono::steady_clock::time_point now, bool own_menu,
                               const MenuRectangle& rectangle_now) {
  return pending.delivery_depth > 0 && pending.menu_epoch == input_epoch &&
         now - pending.prepared_at < std::chrono::seconds(1) && own_menu && rectangle_now == pending.prepared_rectangle;
}

}  // namespace brindlex::native_host
