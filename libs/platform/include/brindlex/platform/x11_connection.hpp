#pragma once
// A connection of our own to the X server, for the few requests that must reach the server at once
// although the toolkit that owns a window buffers its own requests until its loop next runs.
//
// Windows are named by their X window id; the toolkit's connection is never touched, so this
// header needs none of the toolkit's or the X libraries' declarations. Every request is checked:
// a refusal comes back as a value, never through the process's X error handler.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "brindlex/base/error.hpp"

namespace brindlex::platform {

// An X window id as the toolkit hands it out (JUCE's native handle, a CLAP host's x11 window).
using X11WindowId = std::uint64_t;

struct X11Error {
  enum class Kind : std::uint8_t {
    no_display,  // no X server could be reached
    request,     // the server refused a request
    not_viewable,  // the window, or every part of it, is hidden: unmapped or an ancestor is
    no_own_image,  // the server keeps no image of the window or its top-level window of their own
  };
  Kind kind = Kind::no_display;
  std::string subject;  // the display name, or the request refused

  // "cannot open X display <name>", "X server refused <request>", "the window is not shown on the
  // screen" or "the X server keeps no image of the window of its own (it lacks the Composite
  // extension, or nothing redirects the window), and the screen would show the windows above it"
  [[nodiscard]] std::string text() const;
};

// A window's pixels as 0x00RRGGBB words, rows from the top.
struct WindowImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint32_t> pixels;
};

class X11Connection {
 public:
  // The display in DISPLAY.
  static base::Result<X11Connection, X11Error> open_default();

  X11Connection(X11Connection&& other) noexcept;
  X11Connection& operator=(X11Connection&& other) noexcept;
  X11Connection(const X11Connection&) = delete;
  X11Connection& operator=(const X11Connection&) = delete;
  ~X11Connection();

  // Creates the named atoms that do not exist yet; atoms outlive the connection that made them.
  [[nodiscard]] base::Result<void, X11Error> intern_atoms(std::span<const char* const> names);

  // Maps or unmaps a window now, and waits until the server has done it.
  [[nodiscard]] base::Result<void, X11Error> set_mapped(X11WindowId window, bool mapped);

  // Takes a window out of its parent now (unmapped, moved under the root window), so that the
  // parent's owner no longer sees it while its toolkit has yet to send the window's destruction.
  [[nodiscard]] base::Result<void, X11Error> withdraw(X11WindowId window);

  // What a shown window holds now, its children included (at most 8192 by 8192): the parts that its
  // ancestors leave visible, the rest black; from the image that Composite keeps of the window itself
  // where there is one, whatever covers it on the screen, else from the one of its top-level window,
  // wherever that window lies. A window that is not viewable, or of which nothing is visible, is
  // `not_viewable`. Without either image it is `no_own_image`: the screen is never read, since
  // what lies above the window there belongs to other programs.
  [[nodiscard]] base::Result<WindowImage, X11Error> capture(X11WindowId window);

  // The default screen's root window: the parent of a top-level window.
  [[nodiscard]] X11WindowId root_window() const { return root_; }

 private:
  X11Connection(void* connection, std::uint32_t root) : connection_(connection), root_(root) {}
  void* connection_ = nullptr;
  std::uint32_t root_ = 0;
};

}  // namespace brindlex::platform
