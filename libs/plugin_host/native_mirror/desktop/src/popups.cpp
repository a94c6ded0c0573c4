/*
 * Finds the popups and tool windows that belong to one editor among the display's top-level
 * windows, and keeps them within the editor's area. collect_popups filters the windows by look,
 * owner and process and returns them bottom-most first; popup_containing searches such a list from
 * the top, and place_popup moves one inside and reports its position. Where the chain of owners
 * does not settle which editor a popup belongs to, PopupOwnerMemo ties it to the editor that last
 * received input.
 */
#include "brindlex/plugin_host/native_mirror/popups.hpp"

#include <algorithm>

#include "brindlex/plugin_host/native_mirror/native_owner.hpp"

namespace brindlex::plugin_host::native_mirror {
namespace {

bool contains(std::span<const WindowId> windows, WindowId window) {
  return std::find(windows.begin(), windows.end(), window) != windows.end();
}

// A captioned window with a class of its own, owned (within 8 steps) by the editor, its top-level
// window or a window inside the editor: a tool window of the editor.
bool is_linked_tool(const WindowTree& tree, WindowId window, WindowId container) {
  if (!tree.captioned(window)) return false;
  const std::string name = tree.class_name(window);
  if (name.empty() || name.front() == '#') return false;
  const WindowId root = tree.root_ancestor(container);
  WindowId owner = tree.owner(window);
  // The step limit also ends a chain of owners that loops back on itself.
  for (std::size_t step = 0; step < kMaxOwnerSteps && owner != 0; ++step) {
    if (owner == container || owner == root || tree.is_descendant(owner, container)) return true;
    owner = tree.owner(owner);
  }
  return false;
}

// With no retained windows there is no other editor to confuse it with, so the popup belongs.
// Otherwise the first owner whose top-level window is retained decides, and the memo is asked only
// if none is found.
bool belongs_to_editor(const WindowTree& tree, WindowId window, WindowId container, std::span<const WindowId> retained,
                       PopupOwnerMemo& memo) {
  if (retained.empty()) return true;
  const WindowId container_root = tree.root_ancestor(container);
  WindowId owner = tree.owner(window);
  for (std::size_t step = 0; step < kMaxOwnerSteps && owner != 0; ++step) {
    const WindowId root = tree.root_ancestor(owner);
    if (contains(retained, root)) return root == container_root;
    owner = tree.owner(owner);
  }
  return memo.belongs(tree, window, container);
}

}  // namespace

// Binds a popup to the current editor when first asked and keeps that answer. If 50 is first seen
// while 10 is current, it still belongs to 10 after 20 becomes current. With no current editor or
// a full memo the answer is false and nothing is bound.
bool PopupOwnerMemo::belongs(const WindowTree& tree, WindowId popup, WindowId container) {
  // Entries of vanished windows go first, so that a reused id does not inherit an old binding.
  std::erase_if(entries_, [&](const auto& entry) { return !tree.exists(entry.first); });
  if (current_ == 0) return false;
  const auto found = std::find_if(entries_.begin(), entries_.end(), [&](const auto& entry) { return entry.first == popup; });
  if (found != entries_.end()) return found->second == container;
  if (entries_.size() >= kMaxMemoEntries) return false;
  entries_.emplace_back(popup, current_);
  return current_ == container;
}

void PopupOwnerMemo::forget(WindowId container) {
  std::erase_if(entries_, [&](const auto& entry) { return entry.second == container; });
  if (current_ == container) current_ = 0;
}

base::Result<std::vector<WindowId>, CaptureError> collect_popups(const WindowTree& tree, WindowId container,
                                                                std::span<const WindowId> retained,
                                                                PopupOwnerMemo& memo, PopupTopology* topology) {
  PopupTopology counts;
  std::vector<WindowId> kept;
  // One more than the limit, to tell "exactly 64" from "more than 64".
  for (const WindowId window : tree.top_level_windows(kMaxTopLevelWindows + 1)) {
    // With a limit of 64 the 65th window ends the loop, and the check below turns that into
    // too_many_popups.
    if (++counts.counted > kMaxTopLevelWindows) break;
    if (!tree.visible(window)) continue;
    ++counts.visible;
    const bool tool = is_linked_tool(tree, window, container);
    if (tool) ++counts.linked_tools;
    // The container, the retained windows and the windows around the container are editors or
    // their frames, not popups.
    if (window == container || contains(retained, window) || tree.is_descendant(container, window)) continue;
    if (!tool && !tree.popup_style(window)) continue;
    if (!belongs_to_editor(tree, window, container, retained, memo)) continue;
    const auto rectangle = tree.rectangle(window);
    if (!rectangle) continue;
    // The centre stands for the whole window: one at (10, 20) sized 200 by 100 is tested at (110,
    // 70).
    if (tree.transparent_at(window, rectangle->x + rectangle->width / 2, rectangle->y + rectangle->height / 2)) continue;
    kept.push_back(window);
    if (kept.size() > kMaxPopups) break;
  }
  // Filled in before the limits are checked, so the caller gets the counts on failure too; kept
  // still includes windows of other processes.
  counts.kept = kept.size();
  if (topology != nullptr) *topology = counts;
  if (counts.counted > kMaxTopLevelWindows || kept.size() > kMaxPopups) return std::unexpected(CaptureError::of(CaptureError::Kind::too_many_popups));
  std::erase_if(kept, [&](WindowId window) { return !tree.of_this_thread_and_process(window); });
  // Bottom-most first: most windows above it first; ties keep the system's order.
  std::vector<std::pair<std::size_t, WindowId>> ranked;
  for (const WindowId window : kept) ranked.emplace_back(tree.windows_above(window, kMaxTopLevelWindows), window);
  std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<WindowId> ordered;
  for (const auto& [above, window] : ranked) ordered.push_back(window);
  return ordered;
}

base::Result<std::vector<WindowId>, CaptureError> mirror_collect_popups(const WindowTree& tree, WindowId container,
                                                                       std::span<const WindowId> retained,
                                                                       PopupOwnerMemo& memo, PopupTopology* topology) {
  // Outside the mirror desktop this is an empty list, not an error.
  if (!mirror_desktop_active_flag()) return std::vector<WindowId>{};
  return collect_popups(tree, container, retained, memo, topology);
}

PopupOwnerMemo& this_thread_popup_owner_memo() {
  thread_local PopupOwnerMemo memo;
  return memo;
}

std::optional<WindowId> popup_containing(const WindowTree& tree, std::span<const WindowId> tracked, WindowId window) {
  for (auto popup = tracked.rbegin(); popup != tracked.rend(); ++popup) {
    if (!tree.of_this_thread_and_process(*popup) || !tree.visible(*popup)) continue;
    if (*popup == window || tree.is_descendant(window, *popup)) return *popup;
  }
  return std::nullopt;
}

// Moves the popup by the least amount that fits it into the area. With origin 100 and width 800, a
// popup 200 wide at x 950 goes to 700, a move of −250, and is reported at 600. One wider than the
// area is aligned with its left edge.
base::Result<std::optional<PopupPlacement>, CaptureError> place_popup(WindowTree& tree, WindowId popup,
                                                                     std::int32_t origin_x, std::int32_t origin_y,
                                                                     std::int32_t width, std::int32_t height) {
  auto area = tree.rectangle(popup);
  if (!area) return std::unexpected(CaptureError::of(CaptureError::Kind::popup_not_kept_inside));
  if (area->width > 0 && area->height > 0) {
    const std::int32_t x = std::clamp(area->x, origin_x, origin_x + std::max(width - area->width, 0));
    const std::int32_t y = std::clamp(area->y, origin_y, origin_y + std::max(height - area->height, 0));
    if (x != area->x || y != area->y) {
      if (!tree.move_by(popup, x - area->x, y - area->y)) return std::unexpected(CaptureError::of(CaptureError::Kind::popup_not_kept_inside));
      // Read again because the window may not land exactly where asked; the placement reports
      // where it really is.
      area = tree.rectangle(popup);
      if (!area) return std::unexpected(CaptureError::of(CaptureError::Kind::popup_not_kept_inside));
    }
  }
  const std::int32_t dx = area->x - origin_x;
  const std::int32_t dy = area->y - origin_y;
  // An empty or wholly outside popup gives an empty optional, not an error, and this comes before
  // the size limit.
  if (area->width <= 0 || area->height <= 0 || dy + area->height <= 0 || dx + area->width <= 0 || dx >= width ||
      dy >= height) {
    return std::optional<PopupPlacement>{};
  }
  if (area->width > 1600 || area->height > 1200) return std::unexpected(CaptureError::of(CaptureError::Kind::popup_too_large));
  return std::optional<PopupPlacement>(PopupPlacement{dx, dy, area->width, area->height});
}

}  // namespace brindlex::plugin_host::native_mirror
