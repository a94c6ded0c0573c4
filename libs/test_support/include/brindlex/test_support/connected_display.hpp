#pragma once
// A private X server with one connection held open for the test's life: an X server resets itself,
// refusing clients for a moment, whenever its last client leaves, as happens between tests. The
// test program links X11 itself. GoogleTest comes first here: Xlib's macros would rename parts of it.
// `ConnectedDisplayTest` is a test suite's fixture over one such server.

#include <gtest/gtest.h>

#include <X11/Xlib.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "brindlex/test_support/virtual_display.hpp"

namespace brindlex::test_support {

class ConnectedVirtualDisplay {
 public:
  // Starts a private Xvfb, up to `attempts` times, and connects to it; on success DISPLAY names it
  // and XAUTHORITY its cookie, for this process and the programs it starts.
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

  VirtualDisplayServer server_;
  Display* display_ = nullptr;
};

// One private X server for a whole test suite, with X errors tolerated (tests provoke them); each
// test is skipped where Xvfb is missing. A fixture that extends SetUp calls this one first and
// returns when the test was skipped.
class ConnectedDisplayTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    display_server_ = new ConnectedVirtualDisplay();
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

  static inline ConnectedVirtualDisplay* display_server_ = nullptr;
  static inline Display* display_ = nullptr;
};

}  // namespace brindlex::test_support
