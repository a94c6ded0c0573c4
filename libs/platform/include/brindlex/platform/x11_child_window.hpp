#pragma once
// A plain child window inside another window (a toolkit's or a host's), on a connection of its
// own: the frame into which a hosted plugin's editor is embedded, and the frame around it that
// clips and scrolls it. The window is drawn by the server alone (its background), so nothing here
// ever reads an event; input reaches whatever windows the plugin puts inside.
//
// Every request is checked and reaches the server before the call returns. Destroying the window
// takes the windows inside it along, whoever made them, so a plugin's editor is closed first.

#include <cstdint>
#include <string>

#include "brindlex/base/error.hpp"
#include "brindlex/platform/x11_connection.hpp"

namespace brindlex::platform {

class X11ChildWindow {
 public:
  // A shown window titled `title`, at (0, 0) with size 1 x 1 inside `parent`, filled with the
  // 0x00RRGGBB `background`. The parent must be a window of the default screen.
  static base::Result<X11ChildWindow, X11Error> create(X11WindowId parent, const std::string& title,
                                                       std::uint32_t background = 0);

  X11ChildWindow(X11ChildWindow&& other) noexcept;
  X11ChildWindow& operator=(X11ChildWindow&& other) noexcept;
  X11ChildWindow(const X11ChildWindow&) = delete;
  X11ChildWindow& operator=(const X11ChildWindow&) = delete;
  // Destroys the window (and everything inside it).
  ~X11ChildWindow();

  // Moves and sizes the window inside its parent (sizes below 1 become 1), keeping its place in
  // the stacking order, and shows it.
  [[nodiscard]] base::Result<void, X11Error> place(std::int32_t x, std::int32_t y, std::uint32_t width, std::uint32_t height);
  // The window's background becomes this picture (tiled where the window is larger); the server
  // paints it whenever the window is exposed.
  [[nodiscard]] base::Result<void, X11Error> set_background_image(const WindowImage& image);

  [[nodiscard]] X11WindowId id() const { return window_; }

 private:
  X11ChildWindow(void* connection, X11WindowId window, std::uint8_t depth)
      : connection_(connection), window_(window), depth_(depth) {}
  void release();

  void* connection_ = nullptr;
  X11WindowId window_ = 0;
  std::uint8_t depth_ = 24;
};

}  // namespace brindlex::platform
