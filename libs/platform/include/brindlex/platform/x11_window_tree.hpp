#pragma once
// The window tree of an X display as a private editor's capture and popup rules read it, and the
// pixels of its windows.
//
// Its own connection redirects every top-level window into an off-screen image of its own
// (Composite, automatic mode: whatever shows them still does), so that a window can be read while
// it is covered or lies off the screen, as the background parents of retained editors do. Reads go
// through one shared-memory segment made once and reused. The redirection lasts as long as the
// connection: open the tree before the windows to be read are painted, or they are read blank
// until they paint again.
//
// X knows no owning thread or process of a window: a window counts as this process's unless its
// client named another process in _NET_WM_PID (the private display admits only clients that hold
// its owner-only cookie). Windows are X window ids; every request is checked.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "brindlex/base/error.hpp"
#include "brindlex/platform/shared_memory.hpp"
#include "brindlex/platform/x11_connection.hpp"

namespace brindlex::platform {

// The inside of a window (its border left out), in root coordinates.
struct X11Rectangle {
  std::int32_t x = 0, y = 0;
  std::int32_t width = 0, height = 0;
  friend bool operator==(const X11Rectangle&, const X11Rectangle&) = default;
};

class X11WindowTree {
 public:
  // The display in DISPLAY; reads of at most `max_image_bytes` (4 bytes a pixel).
  static base::Result<X11WindowTree, X11Error> open_default(std::size_t max_image_bytes = std::size_t{1600} * 1200 * 4);

  X11WindowTree(X11WindowTree&& other) noexcept;
  X11WindowTree& operator=(X11WindowTree&& other) noexcept;
  X11WindowTree(const X11WindowTree&) = delete;
  X11WindowTree& operator=(const X11WindowTree&) = delete;
  ~X11WindowTree();

  [[nodiscard]] X11WindowId root() const { return root_; }

  // The root's children, bottom-most first (the stacking order), at most `limit` of them.
  [[nodiscard]] std::vector<X11WindowId> top_level_windows(std::size_t limit) const;
  [[nodiscard]] bool exists(X11WindowId window) const;
  // Mapped with every ancestor mapped.
  [[nodiscard]] bool viewable(X11WindowId window) const;
  [[nodiscard]] bool override_redirect(X11WindowId window) const;
  // _NET_WM_WINDOW_TYPE names a menu (dropdown, popup), tooltip or combo list.
  [[nodiscard]] bool menu_or_tooltip_type(X11WindowId window) const;
  // The class part of WM_CLASS, empty without one.
  [[nodiscard]] std::string class_name(X11WindowId window) const;
  // WM_TRANSIENT_FOR, or 0.
  [[nodiscard]] X11WindowId transient_for(X11WindowId window) const;
  // The ancestor that is a child of the root (the window itself when it is one); 0 for none.
  [[nodiscard]] X11WindowId top_level_of(X11WindowId window) const;
  // Whether `window` lies inside `ancestor` (not counting `ancestor` itself).
  [[nodiscard]] bool is_inside(X11WindowId window, X11WindowId ancestor) const;
  // The topmost child, or 0.
  [[nodiscard]] X11WindowId top_child(X11WindowId window) const;
  // Its children, bottom-most first.
  [[nodiscard]] std::vector<X11WindowId> children(X11WindowId window) const;
  // Up to `limit` windows inside `window`, breadth first, each level bottom-most first.
  [[nodiscard]] std::vector<X11WindowId> descendants(X11WindowId window, std::size_t limit) const;
  [[nodiscard]] std::optional<X11Rectangle> rectangle(X11WindowId window) const;
  // Input passes through the window at this root point: it is input-only, or its input shape
  // leaves the point out.
  [[nodiscard]] bool input_transparent_at(X11WindowId window, std::int32_t x, std::int32_t y) const;
  // How many root children are stacked above the window's top-level window, counting at most `limit`.
  [[nodiscard]] std::size_t windows_above(X11WindowId window, std::size_t limit) const;
  [[nodiscard]] bool of_this_process(X11WindowId window) const;
  [[nodiscard]] bool has_input_focus(X11WindowId window) const;
  // The window holding the input focus, or 0.
  [[nodiscard]] X11WindowId input_focus() const;
  [[nodiscard]] base::Result<void, X11Error> set_input_focus(X11WindowId window);
  // The topmost mapped child of `window` (the root for 0) under the root point, or 0.
  [[nodiscard]] X11WindowId child_at(X11WindowId window, std::int32_t x, std::int32_t y) const;
  // To the top of its siblings.
  [[nodiscard]] base::Result<void, X11Error> raise(X11WindowId window);
  // Moves the window by (dx, dy) within its parent, keeping its size and stacking.
  [[nodiscard]] base::Result<void, X11Error> move_by(X11WindowId window, std::int32_t dx, std::int32_t dy);

  // The window's inside as it holds it now, children included: width x height pixels from its
  // top-left corner, 4 bytes each (red, green, blue, 255), rows from the top, into `out` (at
  // least width x height x 4 bytes, at most the segment).
  [[nodiscard]] base::Result<void, X11Error> read_pixels(X11WindowId window, std::uint32_t width, std::uint32_t height,
                                                         std::span<std::uint8_t> out);
  // A plain shared-memory read of a window shown on the screen, without the redirection, its bytes
  // as the server gives them (blue, green, red, unused): what the read above is measured against.
  [[nodiscard]] base::Result<void, X11Error> read_shown_pixels(X11WindowId window, std::uint32_t width,
                                                               std::uint32_t height, std::span<std::uint8_t> out);

 private:
  X11WindowTree(void* connection, std::uint32_t root, SharedMemory segment);
  void close() noexcept;
  [[nodiscard]] base::Result<void, X11Error> read_drawable(std::uint32_t drawable, std::int32_t x, std::int32_t y,
                                                           std::uint32_t width, std::uint32_t height,
                                                           std::span<std::uint8_t> out, bool as_rgba);

  void* connection_ = nullptr;
  std::uint32_t root_ = 0;
  SharedMemory segment_;
  std::uint32_t segment_id_ = 0;
  bool shape_ = false;
  // _NET_WM_PID, _NET_WM_WINDOW_TYPE and the window types that make a popup.
  std::uint32_t pid_atom_ = 0;
  std::uint32_t type_atom_ = 0;
  std::vector<std::uint32_t> popup_types_;
};

}  // namespace brindlex::platform
