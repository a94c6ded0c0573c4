#pragma once
// The popups of a private editor: which top-level windows of the editor's UI thread belong to one
// editor (its menus and tool windows), in which order they are drawn, and where they sit inside
// the mirrored viewport. The rules are written once against a small window-tree interface: the
// windowing system's form lives beside the capture, an in-memory one serves the rule tables.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "brindlex/base/error.hpp"
#include "brindlex/plugin_host/native_mirror/capture_error.hpp"

namespace brindlex::plugin_host::native_mirror {

using WindowId = std::uint64_t;  // 0 is no window

struct WindowRectangle {
  std::int32_t x = 0, y = 0;  // screen position of the top-left corner
  std::int32_t width = 0, height = 0;
  friend bool operator==(const WindowRectangle&, const WindowRectangle&) = default;
};

// What the popup rules ask of the windowing system, on the editor's UI thread.
class WindowTree {
 public:
  virtual ~WindowTree() = default;
  // The UI thread's top-level windows in the system's order, at most `limit` of them.
  virtual std::vector<WindowId> top_level_windows(std::size_t limit) const = 0;
  virtual bool exists(WindowId window) const = 0;
  virtual bool visible(WindowId window) const = 0;
  // A title bar (a managed, decorated window).
  virtual bool captioned(WindowId window) const = 0;
  // A menu, tooltip or other window placed by its client (override-redirect, or a menu/tooltip type).
  virtual bool popup_style(WindowId window) const = 0;
  virtual std::string class_name(WindowId window) const = 0;
  // The window it is transient for, or 0.
  virtual WindowId owner(WindowId window) const = 0;
  // Its top-level ancestor (itself for a top-level window).
  virtual WindowId root_ancestor(WindowId window) const = 0;
  // Whether `window` lies inside `ancestor` (not counting `ancestor` itself).
  virtual bool is_descendant(WindowId window, WindowId ancestor) const = 0;
  virtual std::optional<WindowRectangle> rectangle(WindowId window) const = 0;
  // Input passes through it at this screen point (input-only, or an empty input shape there).
  virtual bool transparent_at(WindowId window, std::int32_t x, std::int32_t y) const = 0;
  // How many windows lie above it in stacking order, counting at most `limit`.
  virtual std::size_t windows_above(WindowId window, std::size_t limit) const = 0;
  virtual bool of_this_thread_and_process(WindowId window) const = 0;
  // Moves the window by (dx, dy), keeping its size and stacking; false when that fails.
  virtual bool move_by(WindowId window, std::int32_t dx, std::int32_t dy) = 0;

  // What the capture asks besides.
  // The topmost child window more than a pixel either way (the plugin's editor inside its
  // container; a toolkit's one-pixel helper window beside it does not count), else the topmost, or 0.
  virtual WindowId first_child(WindowId window) const = 0;
  // Up to `limit` windows inside `window`.
  virtual std::vector<WindowId> descendants(WindowId window, std::size_t limit) const = 0;
  virtual bool focused(WindowId window) const = 0;
  // The window's inside as it holds it now, its children included: width x height pixels from its
  // top-left corner, 4 bytes each (red, green, blue, 255), rows from the top, into `out`.
  // False when it cannot be read.
  virtual bool read_pixels(WindowId window, std::int32_t width, std::int32_t height, std::span<std::uint8_t> out) = 0;

  // What the input injection asks besides.
  // The topmost visible child of `window` (a top-level window of the screen for 0) that lies under
  // the screen point and takes input there, or 0.
  virtual WindowId child_at(WindowId window, std::int32_t x, std::int32_t y) const = 0;
  // The window that has the keyboard focus, or 0.
  virtual WindowId focused_window() const = 0;
  // Gives the window the keyboard focus; false when that fails.
  virtual bool set_focus(WindowId window) = 0;
  // Raises the window to the top of its siblings; false when that fails.
  virtual bool raise(WindowId window) = 0;
};

inline constexpr std::size_t kMaxTopLevelWindows = 64;
inline constexpr std::size_t kMaxPopups = 8;
inline constexpr std::size_t kMaxOwnerSteps = 8;
inline constexpr std::size_t kMaxMemoEntries = 64;

// Which editor a popup without a traceable owner belongs to: the editor that was receiving injected
// input when the popup was first seen. One per UI thread.
class PopupOwnerMemo {
 public:
  void set_current_input_editor(WindowId container) { current_ = container; }
  [[nodiscard]] WindowId current_input_editor() const { return current_; }
  // Whether `popup` belongs to `container`; a new popup is remembered for the current input editor.
  bool belongs(const WindowTree& tree, WindowId popup, WindowId container);
  // Forgets every popup remembered for `container` (its capture state is gone).
  void forget(WindowId container);
  [[nodiscard]] std::size_t size() const { return entries_.size(); }

 private:
  std::vector<std::pair<WindowId, WindowId>> entries_;  // popup, container
  WindowId current_ = 0;
};

// The calling thread's memo.
[[nodiscard]] PopupOwnerMemo& this_thread_popup_owner_memo();

// The counts of one collection, for the capture's diagnostics.
struct PopupTopology {
  std::size_t counted = 0;
  std::size_t visible = 0;
  std::size_t linked_tools = 0;
  std::size_t kept = 0;
};

// The popups of the editor in `container`, bottom-most first, at most 8 of at most 64 top-level
// windows; `retained` are the thread's registered retained editor windows. kTooManyPopups when
// there are more.
base::Result<std::vector<WindowId>, CaptureError> collect_popups(const WindowTree& tree, WindowId container,
                                                                std::span<const WindowId> retained,
                                                                PopupOwnerMemo& memo, PopupTopology* topology = nullptr);

// The same on the calling thread: empty unless the thread runs on a mirror desktop it entered.
base::Result<std::vector<WindowId>, CaptureError> mirror_collect_popups(const WindowTree& tree, WindowId container,
                                                                       std::span<const WindowId> retained,
                                                                       PopupOwnerMemo& memo,
                                                                       PopupTopology* topology = nullptr);

// Of the tracked popups (bottom-most first), the top-most one that is `window` or one of its
// ancestors and is still a visible window of this thread and process.
std::optional<WindowId> popup_containing(const WindowTree& tree, std::span<const WindowId> tracked, WindowId window);

// Where a popup goes in the capture of a viewport of `width` x `height` whose top-left corner is
// at (`origin_x`, `origin_y`) on the screen: moved first so that it lies inside the viewport where
// it fits, then its offset within the capture; nothing when it lies outside (or is empty).
struct PopupPlacement {
  std::int32_t x = 0, y = 0;  // within the capture
  std::int32_t width = 0, height = 0;
  friend bool operator==(const PopupPlacement&, const PopupPlacement&) = default;
};
base::Result<std::optional<PopupPlacement>, CaptureError> place_popup(WindowTree& tree, WindowId popup,
                                                                     std::int32_t origin_x, std::int32_t origin_y,
                                                                     std::int32_t width, std::int32_t height);

}  // namespace brindlex::plugin_host::native_mirror
