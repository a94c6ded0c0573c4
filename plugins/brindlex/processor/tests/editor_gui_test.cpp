// The editor embedded in a host's X11 window, with JUCE's message loop driven by the host: first by
// its timer alone, then with neither timer nor descriptors (the plugin's own message thread).
#include "brindlex/clap_test_host/test_host.hpp"

#include <gtest/gtest.h>
// After GoogleTest: Xlib's macros would rename parts of it.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <string>
#include <thread>

#include "brindlex/test_support/virtual_display.hpp"

namespace brindlex::clap_test_host {
namespace {

// A display for the test: a private Xvfb of this process, else (no Xvfb installed) the one in
// DISPLAY. A shared server is not relied on: parallel runs that pick a server number by guessing
// race for it, and the loser's tests end up on a server that another run stops. Xvfb picks a free
// number itself (-displayfd) and says which once it listens; the test then waits until the server
// accepts a connection. One connection stays open throughout, because an X server resets itself,
// refusing clients for a moment, whenever its last client leaves, as happens between the tests.
class TestDisplay {
 public:
  TestDisplay() {
    for (int attempt = 0; attempt < 3 && keeper_ == nullptr; ++attempt) start_private_server();
    if (keeper_ == nullptr) keeper_ = XOpenDisplay(nullptr);
  }
  ~TestDisplay() {
    if (keeper_ != nullptr) XCloseDisplay(keeper_);
  }
  TestDisplay(const TestDisplay&) = delete;
  TestDisplay& operator=(const TestDisplay&) = delete;

 private:
  void start_private_server() {
    const std::string name = server_.start();
    if (name.empty()) return;
    // The server listens before it says its number; the first connection proves it serves.
    for (int wait = 0; wait < 100 && keeper_ == nullptr && server_.running(); ++wait) {
      keeper_ = XOpenDisplay(name.c_str());
      if (keeper_ == nullptr) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (keeper_ == nullptr) {
      server_.stop();
      return;
    }
    setenv("DISPLAY", name.c_str(), 1);
  }

  test_support::VirtualDisplayServer server_;
  Display* keeper_ = nullptr;
};

TestDisplay& test_display() {
  static TestDisplay display;
  return display;
}

// Xlib's default handler ends the process on any protocol error; hosts install their own and go
// on, and so does this one (a plugin asking for an atom that a bare X server lacks is harmless).
int tolerate_x_error(Display*, XErrorEvent*) { return 0; }

struct HostWindow {
  Display* display = nullptr;
  Window window = 0;
  HostWindow() {
    XSetErrorHandler(tolerate_x_error);
    for (int attempt = 0; attempt < 50 && display == nullptr; ++attempt) {
      display = XOpenDisplay(nullptr);
      if (display == nullptr) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (display == nullptr) return;
    window = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 640, 400, 0, 0, 0);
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

void run_editor(HostOptions options) {
  test_display();
  HostWindow host_window;
  ASSERT_NE(host_window.display, nullptr) << "no X display";
  auto bundle = Bundle::open(BRINDLEX_CLAP_BUNDLE);
  ASSERT_TRUE(bundle.has_value()) << bundle.error().text();
  auto created = Instance::create(**bundle, "audio.tovik.brindlex", options);
  ASSERT_TRUE(created.has_value()) << created.error().text();
  Instance& plugin = **created;
  const auto* gui = plugin.extension<clap_plugin_gui_t>(CLAP_EXT_GUI);
  ASSERT_NE(gui, nullptr);
  const clap_plugin_t* p = &plugin.plugin();
  EXPECT_TRUE(gui->is_api_supported(p, CLAP_WINDOW_API_X11, false));
  EXPECT_FALSE(gui->is_api_supported(p, CLAP_WINDOW_API_WAYLAND, false));
  ASSERT_TRUE(gui->create(p, CLAP_WINDOW_API_X11, false));
  uint32_t width = 0, height = 0;
  ASSERT_TRUE(gui->get_size(p, &width, &height));
  EXPECT_EQ(width, 480u);
  EXPECT_EQ(height, 240u);
  // X11 sizes are the host's pixels: a scale of 2 doubles them.
  ASSERT_TRUE(gui->set_scale(p, 2.0));
  ASSERT_TRUE(gui->get_size(p, &width, &height));
  EXPECT_EQ(width, 960u);
  EXPECT_EQ(height, 480u);
  ASSERT_TRUE(gui->set_scale(p, 1.0));
  ASSERT_TRUE(gui->get_size(p, &width, &height));
  EXPECT_EQ(width, 480u);
  clap_window_t window{};
  window.api = CLAP_WINDOW_API_X11;
  window.x11 = host_window.window;
  ASSERT_TRUE(gui->set_parent(p, &window));
  ASSERT_TRUE(gui->show(p));

  // The editor paints its background once JUCE's loop has run; only the loop makes that happen.
  const unsigned long background = 0x1d2126;
  Window child = 0;
  unsigned long pixel = 0;
  // Generous: a loaded machine may take seconds to map and paint.
  for (int attempt = 0; attempt < 200 && pixel != background; ++attempt) {
    plugin.pump(std::chrono::milliseconds(50));
    child = host_window.viewable_child();
    if (child != 0) pixel = host_window.pixel_at(child, 5, 5);
  }
  EXPECT_NE(child, 0u) << "the editor's window is not shown inside the host's";
  EXPECT_EQ(pixel, background);
  if (options.timer_support) {
    EXPECT_GT(plugin.requests().timer_callbacks, 0);
  }
  gui->destroy(p);
  Window left = host_window.viewable_child();
  for (int attempt = 0; attempt < 100 && left != 0; ++attempt) {
    plugin.pump(std::chrono::milliseconds(50));
    left = host_window.viewable_child();
  }
  EXPECT_EQ(left, 0u) << "the editor's window outlived gui destroy";
}

TEST(BrindlexEditor, ShowsInTheHostWindowDrivenByTheHostTimer) {
  run_editor(HostOptions{.timer_support = true, .posix_fd_support = false});
}

TEST(BrindlexEditor, ShowsWithTheHostsDescriptorsAndTimer) {
  run_editor(HostOptions{.timer_support = true, .posix_fd_support = true});
}

TEST(BrindlexEditor, ShowsWithItsOwnMessageThreadWhenTheHostOffersNoLoop) {
  run_editor(HostOptions{.timer_support = false, .posix_fd_support = false});
}

}  // namespace
}  // namespace brindlex::clap_test_host
