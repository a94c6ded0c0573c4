// Made-up device input on a private X server, as a plugin's window receives it through Xlib.
#include "brindlex/platform/x11_fake_input.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

// After GoogleTest: Xlib's macros would rename parts of it.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

#include "brindlex/test_support/connected_display.hpp"
#include "brindlex/test_support/eventually.hpp"

namespace brindlex::platform {
namespace {

// Input is injected through X11FakeInput and observed on display_, so each check waits for the
// server to deliver the event.
class X11FakeInputTest : public test_support::ConnectedDisplayTest {
 protected:
  // The next event of the window of one of these types, within 10 s.
  static std::optional<XEvent> next_event(Window window, std::initializer_list<int> types) {
    std::optional<XEvent> found;
    (void)test_support::eventually(
        [&] {
          // XPending does not block, which lets the time limit work; XNextEvent on an empty queue
          // would wait forever.
          while (XPending(display_) > 0) {
            XEvent event{};
            XNextEvent(display_, &event);
            // Events that do not match are taken off the queue and lost, so callers must ask in
            // the order in which events arrive: asking for the release first would discard the
            // press.
            if (event.xany.window != window) continue;
            for (const int type : types) {
              if (event.type == type) {
                found = event;
                return true;
              }
            }
          }
          return false;
        },
        std::chrono::seconds(10), std::chrono::milliseconds(2));
    return found;
  }
};

TEST_F(X11FakeInputTest, PointerButtonsKeysAndCharactersReachTheWindowUnderThePointer) {
  const Window window = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 100, 80, 200, 150, 0, 0, 0);
  XSelectInput(display_, window, PointerMotionMask | ButtonPressMask | ButtonReleaseMask | KeyPressMask | KeyReleaseMask);
  XMapRaised(display_, window);
  XSync(display_, False);
  XSetInputFocus(display_, window, RevertToParent, CurrentTime);
  // The server must have handled the mapping and the focus before input is sent, as the input
  // object is not handed display_. Key events go to the focus window, pointer events to the one
  // under the pointer.
  XSync(display_, False);
  auto input = X11FakeInput::open_default();
  ASSERT_TRUE(input.has_value()) << input.error().text();

  ASSERT_TRUE(input->move_pointer(150, 120).has_value());
  auto moved = next_event(window, {MotionNotify});
  ASSERT_TRUE(moved.has_value());
  // Event coordinates are relative to the window at 100,80: 150 - 100 = 50 and 120 - 80 = 40.
  EXPECT_EQ(moved->xmotion.x, 50);
  EXPECT_EQ(moved->xmotion.y, 40);

  ASSERT_TRUE(input->button(3, true).has_value());
  ASSERT_TRUE(input->button(3, false).has_value());
  auto pressed = next_event(window, {ButtonPress});
  ASSERT_TRUE(pressed.has_value());
  EXPECT_EQ(pressed->xbutton.button, 3u);
  auto released = next_event(window, {ButtonRelease});
  ASSERT_TRUE(released.has_value());
  // The state field holds the buttons as they were just before the event, so a release still shows
  // its own button as down.
  EXPECT_NE(released->xbutton.state & Button3Mask, 0u) << "held until the release";

  ASSERT_TRUE(input->key(XK_Return, true).has_value());
  ASSERT_TRUE(input->key(XK_Return, false).has_value());
  auto key = next_event(window, {KeyPress});
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ(XLookupKeysym(&key->xkey, 0), static_cast<KeySym>(XK_Return));

  // One character from Latin-1 and one outside it, because their keysyms are formed differently.
  for (const char32_t character : {U'\u00E9', U'\u20AC'}) {
    ASSERT_TRUE(input->character(character).has_value());
    ASSERT_TRUE(input->flush().has_value());
    auto typed = next_event(window, {KeyPress});
    ASSERT_TRUE(typed.has_value());
    // The keycode now holds the character's keysym.
    int per_keycode = 0;
    KeySym* mapped = XGetKeyboardMapping(display_, static_cast<KeyCode>(typed->xkey.keycode), 1, &per_keycode);
    ASSERT_NE(mapped, nullptr);
    // A Latin-1 keysym equals its code point, here 0xE9; the other is the code point plus
    // 0x01000000, so U+20AC gives 0x010020AC.
    EXPECT_EQ(mapped[0], character == U'\u00E9' ? static_cast<KeySym>(0xE9) : static_cast<KeySym>(0x010020AC));
    XFree(mapped);
  }
  EXPECT_FALSE(input->button(6, true).has_value());
  EXPECT_FALSE(input->key(0x12345678, true).has_value()) << "a keysym the map does not hold";
  XDestroyWindow(display_, window);
  XSync(display_, False);
}

}  // namespace
}  // namespace brindlex::platform
