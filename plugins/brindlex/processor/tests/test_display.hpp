#pragma once
// A private X server for the editor tests, shared by the test programs that need one.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "brindlex/test_support/connected_display.hpp"
#include "brindlex/test_support/eventually.hpp"

namespace brindlex::clap_test_host {

// A display for the test: a private Xvfb of this process, else (no Xvfb installed) the one in
// DISPLAY. A shared server is not relied on: parallel runs that pick a server number by guessing
// race for it, and the loser's tests end up on a server that another run stops. Xvfb picks a free
// number itself and says which once it listens; the test then waits until the server accepts a
// connection. One connection stays open throughout, because an X server resets itself, refusing
// clients for a moment, whenever its last client leaves, as happens between the tests.
class TestDisplay {
 public:
  explicit TestDisplay(int width, int height) : server_(3, width, height) {
    if (server_.display() == nullptr) fallback_ = XOpenDisplay(nullptr);
  }
  ~TestDisplay() {
    if (fallback_ != nullptr) XCloseDisplay(fallback_);
  }
  TestDisplay(const TestDisplay&) = delete;
  TestDisplay& operator=(const TestDisplay&) = delete;
  // Captures read the images the server keeps of top-level windows (see ConnectedVirtualDisplay).
  void keep_top_level_images() { server_.keep_top_level_images(); }

 private:
  test_support::ConnectedVirtualDisplay server_;
  Display* fallback_ = nullptr;
};

// The first call decides the screen's size for the whole process.
inline TestDisplay& test_display(int width = 1024, int height = 768) {
  static TestDisplay display(width, height);
  return display;
}

// A host's window into which the editor is embedded, on its own connection.
struct HostWindow {
  Display* display = nullptr;
  Window window = 0;
  explicit HostWindow(unsigned int width = 640, unsigned int height = 400) {
    (void)test_support::eventually(
        [&] {
          display = XOpenDisplay(nullptr);
          return display != nullptr;
        },
        test_support::kEventuallyLimit, std::chrono::milliseconds(100));
    if (display == nullptr) return;
    window = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, width, height, 0, 0, 0);
    XMapWindow(display, window);
    XSync(display, False);
  }
  ~HostWindow() {
    if (display == nullptr) return;
    XDestroyWindow(display, window);
    XCloseDisplay(display);
  }
  HostWindow(const HostWindow&) = delete;
  HostWindow& operator=(const HostWindow&) = delete;

  // The plugin's window inside ours, when there is exactly one and it is shown.
  Window viewable_child() const {
    Window root = 0, parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    XSync(display, False);
    if (XQueryTree(display, window, &root, &parent, &children, &count) == 0) return 0;
    Window found = 0;
    if (count == 1) {
      XWindowAttributes attributes{};
      if (XGetWindowAttributes(display, children[0], &attributes) != 0 && attributes.map_state == IsViewable) {
        found = children[0];
      }
    }
    if (children != nullptr) XFree(children);
    return found;
  }
  unsigned long pixel_at(Window of, int x, int y) const {
    XImage* image = XGetImage(display, of, x, y, 1, 1, AllPlanes, ZPixmap);
    if (image == nullptr) return ~0ul;
    const unsigned long value = XGetPixel(image, 0, 0) & 0xffffff;
    XDestroyImage(image);
    return value;
  }
};

}  // namespace brindlex::clap_test_host
