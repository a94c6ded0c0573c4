/*
 * Finds the menu item under a screen point in one window's accessibility tree and, on request,
 * opens or invokes it. find_item makes the bounded walk, and menu_item_at_point checks what it
 * found and acts on it. It is used in two steps: a call without an identity returns one, and a
 * later call hands it back to activate that item. Nothing is kept between calls, so the second
 * walks the tree again. Errors come only from failed tree queries.
 */
#include "brindlex/plugin_host/editor/menu_search.hpp"

#include <utility>

namespace brindlex::plugin_host::editor {
namespace {

using platform::AutomationElementRef;
using SearchResult = base::Result<std::optional<MenuItemIdentity>, platform::AutomationError>;

struct WorkEntry {
  AutomationElementRef element;
  std::uint32_t depth = 0;
};

constexpr std::size_t kMaxRuntimeIdParts = 64;

struct Found {
  AutomationElementRef item;
  platform::ScreenRect bounds;
};

// The walk: the reported element first (when it lies under the window), then depth first, the last
// child of each element before its earlier siblings.
base::Result<std::optional<Found>, platform::AutomationError> find_item(platform::AutomationTree& tree,
                                                                         platform::NativeWindowHandle window,
                                                                         std::int32_t x, std::int32_t y) {
  auto root = tree.window_element(window);
  if (!root) return std::unexpected(root.error());
  std::vector<WorkEntry> work;
  work.reserve(1);
  // The list is used as a stack. The root goes in first, so a reported element pushed after it is
  // examined before it.
  work.push_back({*root, 0});
  std::uint32_t visited = 0;

  if (AutomationElementRef reported = tree.element_at(x, y); reported != nullptr) {
    if (auto raw = tree.prepare_raw_view(); !raw) return std::unexpected(raw.error());
    AutomationElementRef current = reported;
    // Nine comparisons cover the reported element and eight ancestors, which matches the eight
    // levels of the walk. If none is the window, the element is ignored, as it may belong to
    // another window at that point.
    for (int compared = 0; compared < kMenuSearchAncestorComparisons && current != nullptr; ++compared) {
      auto same = tree.same_element(*current, **root);
      if (!same) return std::unexpected(same.error());
      if (*same) {
        // Its depth keeps its children out of the walk.
        work.push_back({reported, kMenuSearchDepth});
        break;
      }
      current = tree.raw_parent(*current);
    }
  }

  while (!work.empty()) {
    WorkEntry entry = std::move(work.back());
    work.pop_back();
    if (++visited > kMenuSearchVisited) return std::optional<Found>{};
    auto bounds = tree.cached_bounds(*entry.element);
    if (!bounds) return std::unexpected(bounds.error());
    // Right and bottom are outside: bounds from 10 to 20 hold x from 10 to 19, so a point on the
    // edge shared by two items belongs to just one.
    const bool inside = bounds->left <= x && x < bounds->right && bounds->top <= y && y < bounds->bottom;
    // Being outside only skips the type check. The children are still walked, because they need
    // not lie within their parent's bounds.
    if (inside) {
      auto type = tree.cached_control_type(*entry.element);
      if (!type) return std::unexpected(type.error());
      if (*type == platform::kMenuItemControlType) return std::optional<Found>(Found{entry.element, *bounds});
    }
    // The window is depth 0, so elements at depth 8 are examined but their children are not.
    if (entry.depth >= kMenuSearchDepth) continue;
    for (AutomationElementRef child = tree.first_child(*entry.element); child != nullptr; child = tree.next_sibling(*child)) {
      // Ends the whole search, not just this element. With only the window examined, 255 children
      // fit; at the 256th, 255 pending plus 1 visited exceeds the limit.
      if (work.size() + visited > kMenuSearchWorkList) return std::optional<Found>{};
      work.push_back({child, entry.depth + 1});
    }
  }
  return std::optional<Found>{};
}

}  // namespace

SearchResult menu_item_at_point(platform::AutomationTree& tree, platform::NativeWindowHandle window, std::int32_t x,
                                std::int32_t y, const std::optional<MenuItemIdentity>& previous, bool focus) {
  auto found = find_item(tree, window, x, y);
  if (!found) return std::unexpected(found.error());
  if (!found->has_value()) return std::optional<MenuItemIdentity>{};
  const platform::AutomationElement& item = *(*found)->item;

  // A disabled item ends the search; another item under the point is not looked for.
  auto enabled = tree.is_enabled(item);
  if (!enabled) return std::unexpected(enabled.error());
  if (!*enabled) return std::optional<MenuItemIdentity>{};

  auto runtime_id = tree.runtime_id(item);
  if (!runtime_id) return std::unexpected(runtime_id.error());
  // Tested before any focus or activation, so an unusable id leaves the menu as it was.
  if (runtime_id->empty() || runtime_id->size() > kMaxRuntimeIdParts) return std::optional<MenuItemIdentity>{};

  const platform::AutomationPatterns patterns = tree.patterns(item);
  // An item that can be neither expanded nor invoked is not offered by the first call either.
  if (!patterns.expand_collapse && !patterns.invoke) return std::optional<MenuItemIdentity>{};

  MenuItemIdentity identity{std::move(*runtime_id), (*found)->bounds};
  // Focus comes before the comparison, so with focus set it also reaches an item that then proves
  // not to match.
  if (!previous.has_value() || focus) tree.set_focus(item);
  if (!previous.has_value()) return std::optional<MenuItemIdentity>(std::move(identity));
  // Something else, or the same item moved, is not what the user pointed at before.
  if (identity != *previous) return std::optional<MenuItemIdentity>{};

  // Expanding has precedence over invoking when an item offers both; its state then decides.
  if (patterns.expand_collapse) {
    auto state = tree.expand_collapse_state(item);
    if (!state) return std::unexpected(state.error());
    switch (static_cast<platform::ExpandCollapseState>(*state)) {
      case platform::ExpandCollapseState::collapsed:
      case platform::ExpandCollapseState::expanded:
      case platform::ExpandCollapseState::partially_expanded:
        // Also when already open: the submenu comes back to the front.
        if (auto expanded = tree.expand(item); !expanded) return std::unexpected(expanded.error());
        break;
      case platform::ExpandCollapseState::leaf_node:
        // A leaf has no submenu to open, so it is invoked where it can be.
        if (patterns.invoke) {
          if (auto invoked = tree.invoke(item); !invoked) return std::unexpected(invoked.error());
        }
        break;
      default:
        // A state outside the known values activates nothing.
        return std::optional<MenuItemIdentity>{};
    }
  } else if (auto invoked = tree.invoke(item); !invoked) {
    return std::unexpected(invoked.error());
  }
  // After an activation this equals the identity passed in, so the caller can use it again.
  return std::optional<MenuItemIdentity>(std::move(identity));
}

}  // namespace brindlex::plugin_host::editor
