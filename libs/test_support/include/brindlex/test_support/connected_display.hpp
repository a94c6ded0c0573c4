#pragma once
// A private X server with one connection held open for the test's life: an X server resets itself,
// refusing clients for a moment, whenever its last client leaves, as happens between tests. The
// test program links X11 itself. GoogleTest comes first here: Xlib's macros would rename parts of it.
// `ConnectedDisplayTest` is a test suite's fixture over one such server; `HostWindowTest` adds the
// mapped top-level window an editor is embedded in, and the questions the window tests ask.

#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <xcb/composite.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "brindlex/test_support/virtual_display.hpp"

namespace brindlex::test_support {

class ConnectedVirtualDisplay {
 public:
  // Starts a private Xvfb, up to `attempts` times, and connects to it; on success DISPLAY names it
  // and XAUTHORITY its cookie, for this process and the programs it starts.
  // display() is null when Xvfb is missing or never served. The server leaves out the extensions
  // named (a server that lacks Composite, say).
  explicit ConnectedVirtualDisplay(int attempts = 1, int width = 1024, int height = 768,
                                   std::vector<std::string> disabled_extensions = {})
      : disabled_extensions_(std::move(disabled_extensions)) {
    // A death test's child runs its test again in a process that exits without tearing anything
    // down: it connects to its parent's server (inherited in DISPLAY and XAUTHORITY), so that no
    // server of its own leaves its folder behind.
    if (!GTEST_FLAG_GET(internal_run_death_test).empty() && std::getenv("DISPLAY") != nullptr) {
      display_ = XOpenDisplay(nullptr);
      if (display_ != nullptr) return;
    }
    for (int attempt = 0; attempt < attempts && display_ == nullptr; ++attempt) start(width, height);
  }
  ~ConnectedVirtualDisplay() {
    if (compositor_ != nullptr) xcb_disconnect(compositor_);
    if (display_ != nullptr) XCloseDisplay(display_);
  }
  ConnectedVirtualDisplay(const ConnectedVirtualDisplay&) = delete;
  ConnectedVirtualDisplay& operator=(const ConnectedVirtualDisplay&) = delete;

  [[nodiscard]] Display* display() const { return display_; }

  // For tests that capture top-level windows: from here on the server keeps an image of each, as
  // under a compositing manager, since a capture never reads the screen.
  void keep_top_level_images() {
    if (display_ == nullptr || compositor_ != nullptr) return;
    compositor_ = xcb_connect(DisplayString(display_), nullptr);
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(compositor_)).data->root;
    xcb_generic_error_t* refused = xcb_request_check(
        compositor_, xcb_composite_redirect_subwindows_checked(compositor_, root, XCB_COMPOSITE_REDIRECT_AUTOMATIC));
    EXPECT_EQ(refused, nullptr) << "the server refused CompositeRedirectSubwindows";
    std::free(refused);
  }

 private:
  void start(int width, int height) {
    const std::string name = server_.start(width, height, disabled_extensions_);
    if (name.empty()) return;
    setenv("XAUTHORITY", server_.authority_file().c_str(), 1);
    for (int wait = 0; wait < 100 && display_ == nullptr && server_.running(); ++wait) {
      display_ = XOpenDisplay(name.c_str());
      if (display_ == nullptr) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (display_ == nullptr) {
      server_.stop();
      return;
    }
    setenv("DISPLAY", name.c_str(), 1);
  }

  std::vector<std::string> disabled_extensions_;
  VirtualDisplayServer server_;
  Display* display_ = nullptr;
  xcb_connection_t* compositor_ = nullptr;  // holds the redirection while it lasts
};

// One private X server for a whole test suite, with X errors tolerated (tests provoke them); each
// test is skipped where Xvfb is missing. A fixture that extends SetUp calls this one first and
// returns when the test was skipped.
class ConnectedDisplayTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { start_suite_display({}); }
  // For a suite whose server lacks some extensions: its own SetUpTestSuite calls this.
  static void start_suite_display(std::vector<std::string> disabled_extensions) {
    display_server_ = new ConnectedVirtualDisplay(1, 1024, 768, std::move(disabled_extensions));
    display_ = display_server_->display();
    if (display_ == nullptr) return;
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  }
  static void TearDownTestSuite() {
    display_ = nullptr;
    delete display_server_;
    display_server_ = nullptr;
  }
  void SetUp() override {
    if (display_ == nullptr) GTEST_SKIP() << "Xvfb is not installed";
  }

  static void keep_top_level_images() {
    if (display_server_ != nullptr) display_server_->keep_top_level_images();
  }

  static inline ConnectedVirtualDisplay* display_server_ = nullptr;
  static inline Display* display_ = nullptr;
};

// The suite's display with a mapped top-level host window of the given size for each test (none
// for a size of 0: such tests make their own with make_host_window).
class HostWindowTest : public ConnectedDisplayTest {
 protected:
  HostWindowTest(unsigned width, unsigned height) : width_(width), height_(height) {}
  void SetUp() override {
    ConnectedDisplayTest::SetUp();
    if (IsSkipped() || width_ == 0 || height_ == 0) return;
    host_ = make_host_window(width_, height_);
  }
  void TearDown() override {
    if (display_ != nullptr && host_ != 0) XDestroyWindow(display_, host_);
    if (display_ != nullptr) XSync(display_, False);
  }

  // A mapped top-level window, seen by the server when this returns.
  static Window make_host_window(unsigned width, unsigned height) {
    const Window window = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, width, height, 0, 0, 0);
    XMapWindow(display_, window);
    XSync(display_, False);
    return window;
  }
  static std::vector<Window> children_of(Window window) {
    Window root = 0, parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    XSync(display_, False);
    std::vector<Window> found;
    if (XQueryTree(display_, window, &root, &parent, &children, &count) == 0) return found;
    found.assign(children, children + count);
    if (children != nullptr) XFree(children);
    return found;
  }
  // The window's parent, or 0 when it has gone.
  static Window parent_of(Window window) {
    Window root = 0, parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    XSync(display_, False);
    if (XQueryTree(display_, window, &root, &parent, &children, &count) == 0) return 0;
    if (children != nullptr) XFree(children);
    return parent;
  }
  static std::optional<XWindowAttributes> attributes(Window window) {
    XSync(display_, False);
    XWindowAttributes result{};
    if (XGetWindowAttributes(display_, window, &result) == 0) return std::nullopt;
    return result;
  }
  // IsUnmapped, IsUnviewable or IsViewable; -1 when the window has gone.
  static int map_state(Window window) {
    const auto found = attributes(window);
    return found ? found->map_state : -1;
  }

  Window host_ = 0;

 private:
  unsigned width_;
  unsigned height_;
};

}  // namespace brindlex::test_support
