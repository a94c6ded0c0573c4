#pragma once
// A private X server with one connection held open for the test's life: an X server resets itself,
// refusing clients for a moment, whenever its last client leaves, as happens between tests. The
// test program links X11 itself. Include after GoogleTest: Xlib's macros would rename parts of it.

#include <X11/Xlib.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "brindlex/test_support/virtual_display.hpp"

namespace brindlex::test_support {

class ConnectedVirtualDisplay {
 public:
  // Starts a private Xvfb, up to `attempts` times, and connects to it; on success DISPLAY names it.
  // display() is null when Xvfb is missing or never served.
  explicit ConnectedVirtualDisplay(int attempts = 1) {
    for (int attempt = 0; attempt < attempts && display_ == nullptr; ++attempt) start();
  }
  ~ConnectedVirtualDisplay() {
    if (display_ != nullptr) XCloseDisplay(display_);
  }
  ConnectedVirtualDisplay(const ConnectedVirtualDisplay&) = delete;
  ConnectedVirtualDisplay& operator=(const ConnectedVirtualDisplay&) = delete;

  [[nodiscard]] Display* display() const { return display_; }

 private:
  void start() {
    const std::string name = server_.start();
    if (name.empty()) return;
    // The server listens before it says its number; the first connection proves it serves.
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

  VirtualDisplayServer server_;
  Display* display_ = nullptr;
};

}  // namespace brindlex::test_support
