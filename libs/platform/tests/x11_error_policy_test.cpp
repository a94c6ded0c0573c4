// Xlib's default ends a process on the first refused request; under the policy the process goes on.
// Each case runs in a child process, on a connection of its own to the suite's private X server.
#include "brindlex/platform/x11_error_policy.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

// After GoogleTest: Xlib's macros would rename parts of it.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include "brindlex/test_support/connected_display.hpp"

namespace brindlex::platform {
namespace {

using X11ErrorPolicyTest = test_support::ConnectedDisplayTest;

// A property named by no atom at all, which every server refuses (as a plugin that asks for a window
// manager's atom on a bare display and uses the None it got).
[[noreturn]] void set_a_property_without_a_name(const std::string& display_name) {
  Display* display = XOpenDisplay(display_name.c_str());
  if (display == nullptr) std::exit(3);
  const long value = 1;
  XChangeProperty(display, DefaultRootWindow(display), None, XA_ATOM, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&value), 1);
  XSync(display, False);
  XCloseDisplay(display);
  std::exit(0);
}

TEST_F(X11ErrorPolicyTest, ARefusedRequestEndsTheProcessOnlyWithoutThePolicy) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string name = DisplayString(display_);
  EXPECT_EXIT(
      {
        XSetErrorHandler(nullptr);  // Xlib's own default
        set_a_property_without_a_name(name);
      },
      ::testing::ExitedWithCode(1), "BadAtom");
  EXPECT_EXIT(
      {
        x11_tolerate_protocol_errors();
        set_a_property_without_a_name(name);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace brindlex::platform
