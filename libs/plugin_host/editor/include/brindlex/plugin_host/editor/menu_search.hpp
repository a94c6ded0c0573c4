#pragma once
// Finding, focusing and activating the native menu item under a screen point inside a window (a
// popup of a privately hosted editor), through the system's accessibility tree. No caller outside
// its tests yet: the editor mirror will forward a viewer's clicks on a popup menu through it.

#include <cstdint>
#include <optional>
#include <vector>

#include "brindlex/base/error.hpp"
#include "brindlex/platform/ui_automation.hpp"

namespace brindlex::plugin_host::editor {

struct MenuItemIdentity {
  std::vector<std::int32_t> runtime_id;  // 1 to 64 parts
  platform::ScreenRect bounds;
  friend bool operator==(const MenuItemIdentity&, const MenuItemIdentity&) = default;
};

// Bounds of the walk: elements compared on the way up from the reported one, levels below the
// window, elements examined, and pending plus examined elements before a push.
inline constexpr int kMenuSearchAncestorComparisons = 9;
inline constexpr std::uint32_t kMenuSearchDepth = 8;
inline constexpr std::uint32_t kMenuSearchVisited = 256;
inline constexpr std::size_t kMenuSearchWorkList = 255;

// Without `previous`: the enabled menu item under (x, y), focused, or none. With `previous`: the
// item again, activated (submenu opened or item invoked) only when it is still the same item with
// the same bounds; none otherwise. `focus` also focuses the item when `previous` is given. A walk
// that reaches its bounds gives none, never an error. The caller prepares the thread.
[[nodiscard]] base::Result<std::optional<MenuItemIdentity>, platform::AutomationError> menu_item_at_point(
    platform::AutomationTree& tree, platform::NativeWindowHandle window, std::int32_t x, std::int32_t y,
    const std::optional<MenuItemIdentity>& previous, bool focus);

}  // namespace brindlex::plugin_host::editor
