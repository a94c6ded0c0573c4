/*
 * Answers WindowTree queries from two stores: a map of windows by id, and one bottom-to-top list
 * that holds every id, whatever its parent. Ids grow with creation, so walking the map gives
 * creation order, while the list alone decides what lies on top. A test adds windows, changes them
 * through the index operator between calls, and reads back the counters and the points asked
 * about. Queries such as visible answer false for an id that is gone, whereas transparent_at and
 * move_by throw.
 */
#pragma once
// An in-memory window tree for the popup and capture rules: windows with their family, properties,
// rectangles (screen positions) and one colour each, which a read paints with the colours of the
// windows inside it over it.
#include <algorithm>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "brindlex/plugin_host/native_mirror/popups.hpp"

namespace brindlex::plugin_host::native_mirror {

struct FakeWindow {
  bool visible = true;
  bool captioned = false;
  bool popup = false;
  std::string class_name = "Menu";
  WindowId owner = 0;
  WindowId parent = 0;  // 0: top level
  WindowRectangle rectangle{100, 100, 50, 40};
  bool transparent = false;
  bool foreign = false;  // of another thread or process
  bool unmovable = false;
  std::uint32_t colour = 0;  // 0xRRGGBB, what it paints
  bool unreadable = false;
  bool unmeasurable = false;  // its rectangle cannot be read
  bool focused = false;
};

// Windows in creation order; stacking order is creation order unless raised (later is higher).
class FakeTree : public WindowTree {
 public:
  WindowId add(FakeWindow window) {
    const WindowId id = next_++;
    windows_[id] = window;
    stacking_.push_back(id);
    return id;
  }
  // Only this entry goes. Children keep the removed id as their parent, so a parent walk from them
  // ends at an id that no longer exists.
  void remove(WindowId id) {
    windows_.erase(id);
    std::erase(stacking_, id);
  }
  // Throws for an unknown id instead of creating a window, unlike the map's own index operator.
  // The reference survives later adds, but not the removal of that window.
  FakeWindow& operator[](WindowId id) { return windows_.at(id); }

  std::vector<WindowId> top_level_windows(std::size_t limit) const override {
    std::vector<WindowId> found;
    for (const auto& [id, window] : windows_) {
      if (window.parent == 0 && found.size() < limit) found.push_back(id);
    }
    return found;
  }
  bool exists(WindowId id) const override { return windows_.contains(id); }
  bool visible(WindowId id) const override { return exists(id) && windows_.at(id).visible; }
  bool captioned(WindowId id) const override { return exists(id) && windows_.at(id).captioned; }
  bool popup_style(WindowId id) const override { return exists(id) && windows_.at(id).popup; }
  std::string class_name(WindowId id) const override { return exists(id) ? windows_.at(id).class_name : ""; }
  WindowId owner(WindowId id) const override { return exists(id) ? windows_.at(id).owner : 0; }
  WindowId root_ancestor(WindowId id) const override {
    while (exists(id) && windows_.at(id).parent != 0) id = windows_.at(id).parent;
    return id;
  }
  bool is_descendant(WindowId id, WindowId ancestor) const override {
    while (exists(id) && windows_.at(id).parent != 0) {
      id = windows_.at(id).parent;
      if (id == ancestor) return true;
    }
    return false;
  }
  std::optional<WindowRectangle> rectangle(WindowId id) const override {
    if (!exists(id) || windows_.at(id).unmeasurable) return std::nullopt;
    return windows_.at(id).rectangle;
  }
  bool transparent_at(WindowId id, std::int32_t x, std::int32_t y) const override {
    const auto& window = windows_.at(id);
    // The point is logged for the test and has no effect on the answer, which is one flag for the
    // whole window.
    centres_asked.emplace_back(x, y);
    return window.transparent;
  }
  std::size_t windows_above(WindowId id, std::size_t limit) const override {
    const auto at = std::find(stacking_.begin(), stacking_.end(), id);
    // Counts everything later in the shared list, children included: with 1, 2, 3, 4 stacked,
    // window 1 has 4 - 0 - 1 = 3 above it. For an absent id the -1 wraps to a huge value, so the
    // result is the limit.
    return std::min<std::size_t>(static_cast<std::size_t>(stacking_.end() - at - 1), limit);
  }
  bool of_this_thread_and_process(WindowId id) const override { return exists(id) && !windows_.at(id).foreign; }
  bool move_by(WindowId id, std::int32_t dx, std::int32_t dy) override {
    auto& window = windows_.at(id);
    if (window.unmovable) return false;
    // Rectangles are screen positions, so the children of a moved window stay where they were
    // unless they are moved too.
    window.rectangle.x += dx;
    window.rectangle.y += dy;
    ++moves;
    return true;
  }
  WindowId first_child(WindowId id) const override {
    WindowId topmost = 0;
    for (const WindowId child : stacking_) {
      // No early exit: the last match in the list is the topmost child.
      if (windows_.at(child).parent == id) topmost = child;
    }
    return topmost;
  }
  std::vector<WindowId> descendants(WindowId id, std::size_t limit) const override {
    std::vector<WindowId> found;
    for (const WindowId child : stacking_) {
      if (found.size() < limit && child != id && is_descendant(child, id)) found.push_back(child);
    }
    return found;
  }
  bool focused(WindowId id) const override { return exists(id) && windows_.at(id).focused; }
  WindowId child_at(WindowId id, std::int32_t x, std::int32_t y) const override {
    WindowId topmost = 0;
    for (const WindowId child : stacking_) {
      const FakeWindow& window = windows_.at(child);
      const WindowRectangle& r = window.rectangle;
      // Right and bottom edges are exclusive: a window at x 30, 10 wide, takes 30 to 39. Only
      // direct children count, so reaching a grandchild takes another call.
      if (window.parent == id && window.visible && !window.transparent && x >= r.x && y >= r.y && x < r.x + r.width &&
          y < r.y + r.height) {
        topmost = child;
      }
    }
    return topmost;
  }
  WindowId focused_window() const override {
    for (const auto& [id, window] : windows_) {
      if (window.focused) return id;
    }
    return 0;
  }
  bool set_focus(WindowId id) override {
    if (!exists(id)) return false;
    // Clears all other windows in the same pass, so at most one is focused afterwards.
    for (auto& [other, window] : windows_) window.focused = other == id;
    return true;
  }
  bool raise(WindowId id) override {
    if (!exists(id) || windows_.at(id).unmovable) return false;
    std::erase(stacking_, id);
    stacking_.push_back(id);
    return true;
  }
  // The window's colour with its descendants painted over it where they lie, as X keeps them.
  bool read_pixels(WindowId id, std::int32_t width, std::int32_t height, std::span<std::uint8_t> out) override {
    // Counted before the checks, so refused reads are included.
    ++reads;
    if (!exists(id) || windows_.at(id).unreadable) return false;
    const WindowRectangle origin = windows_.at(id).rectangle;
    // Pixels that no window covers stay at alpha 0. The buffer must hold at least width * height *
    // 4 bytes.
    std::fill(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(std::size_t(width) * std::size_t(height) * 4), 0);
    auto fill = [&](const FakeWindow& window) {
      for (std::int32_t y = 0; y < height; ++y) {
        for (std::int32_t x = 0; x < width; ++x) {
          const std::int32_t sx = origin.x + x;
          const std::int32_t sy = origin.y + y;
          const WindowRectangle& r = window.rectangle;
          if (sx < r.x || sy < r.y || sx >= r.x + r.width || sy >= r.y + r.height) continue;
          std::uint8_t* pixel = out.data() + (static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + static_cast<std::size_t>(x)) * 4;
          // Bytes go out as R, G, B, A: 0xCC8800 becomes CC, 88, 00, FF.
          pixel[0] = static_cast<std::uint8_t>(window.colour >> 16);
          pixel[1] = static_cast<std::uint8_t>(window.colour >> 8);
          pixel[2] = static_cast<std::uint8_t>(window.colour);
          pixel[3] = 255;
        }
      }
    };
    fill(windows_.at(id));
    // Descendants come in stacking order, so a later one overwrites an earlier one. Visibility is
    // not consulted here.
    for (const WindowId child : descendants(id, 1000)) fill(windows_.at(child));
    return true;
  }

  mutable std::vector<std::pair<std::int32_t, std::int32_t>> centres_asked;
  int moves = 0;
  int reads = 0;

 private:
  std::map<WindowId, FakeWindow> windows_;
  std::vector<WindowId> stacking_;
  // Starts at 1 because 0 means no window, and ids are not reused after a removal.
  WindowId next_ = 1;
};

}  // namespace brindlex::plugin_host::native_mirror
