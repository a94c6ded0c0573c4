// Murmelin.clap's editor opened through clap.gui inside a host's X11 window on a private Xvfb,
// captured with XGetImage and driven with XTest pointer and key events: the painted page, the
// keyboard's plain keys, and the keyboard focus surviving a click on Panic (the computer key C then
// presses C4 on screen).
#include "brindlex/clap_test_host/test_host.hpp"

#include <gtest/gtest.h>
// After GoogleTest: Xlib's macros would rename parts of it.
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <cstdlib>
#include <string_view>

#include "test_display.hpp"

namespace brindlex::clap_test_host {
namespace {

struct Rgb {
  int r, g, b;
};
Rgb rgb(unsigned long pixel) {
  return {static_cast<int>((pixel >> 16) & 0xff), static_cast<int>((pixel >> 8) & 0xff), static_cast<int>(pixel & 0xff)};
}
// Within a small tolerance per channel (antialiasing and rounding of blended colours).
bool near(unsigned long pixel, unsigned long expected, int tolerance = 3) {
  const Rgb a = rgb(pixel);
  const Rgb b = rgb(expected);
  return std::abs(a.r - b.r) <= tolerance && std::abs(a.g - b.g) <= tolerance && std::abs(a.b - b.b) <= tolerance;
}

// The centre of C4's lower half: the keyboard spans x 28..932 from y 450 at 29 white keys from C2.
constexpr int kC4X = 28 + static_cast<int>(14.5 * 904.0 / 29.0);
constexpr int kC4Y = 450 + 130;
constexpr unsigned long kPlainWhite = 0xE8EDF7;
// 55 % of the way from the plain white key to the accent 7C63FF.
constexpr unsigned long kPressedWhite = 0xACA1FB;

// The CLAP parameter id the wrapper gives a JUCE parameter id.
clap_id id_of(std::string_view text) {
  uint32_t hash = 0;
  for (const char c : text) hash = hash * 31u + static_cast<unsigned char>(c);
  return hash;
}

class MurmelinWindow : public ::testing::Test {
 protected:
  MurmelinWindow() : host_window((test_display(), std::make_unique<HostWindow>(960, 700))) {}
  void SetUp() override {
    ASSERT_NE(host.display, nullptr) << "no X display";
    auto opened = Bundle::open(MURMELIN_BUNDLE);
    ASSERT_TRUE(opened.has_value()) << opened.error().text();
    bundle = std::move(*opened);
    auto created = Instance::create(*bundle, "org.murmelin.plugin.v06", HostOptions{.timer_support = true, .posix_fd_support = false});
    ASSERT_TRUE(created.has_value()) << created.error().text();
    plugin = std::move(*created);
    gui = plugin->extension<clap_plugin_gui_t>(CLAP_EXT_GUI);
    ASSERT_NE(gui, nullptr) << "the bundle offers no editor";
    const clap_plugin_t* p = &plugin->plugin();
    ASSERT_TRUE(gui->create(p, CLAP_WINDOW_API_X11, false));
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    ASSERT_TRUE(gui->get_size(p, &width, &height));
    EXPECT_EQ(width, 960u);
    EXPECT_EQ(height, 700u);
    clap_window_t window{};
    window.api = CLAP_WINDOW_API_X11;
    window.x11 = host.window;
    ASSERT_TRUE(gui->set_parent(p, &window));
    ASSERT_TRUE(gui->show(p));
    for (int attempt = 0; attempt < 200 && child == 0; ++attempt) {
      plugin->pump(std::chrono::milliseconds(50));
      child = host.viewable_child();
    }
    ASSERT_NE(child, 0u) << "the editor's window is not shown inside the host's";
    ASSERT_TRUE(waitForPixel(5, 5, 0x11141D)) << "the editor never painted its background";
  }
  void TearDown() override {
    if (gui != nullptr && plugin) gui->destroy(&plugin->plugin());
    if (plugin) plugin->pump(std::chrono::milliseconds(100));
    plugin.reset();
  }

  // Pumps the plugin's loop until the pixel is near the colour, for at most about 10 s.
  bool waitForPixel(int x, int y, unsigned long colour) {
    for (int attempt = 0; attempt < 200; ++attempt) {
      if (near(host.pixel_at(child, x, y), colour)) return true;
      plugin->pump(std::chrono::milliseconds(50));
    }
    return false;
  }

  void click(int x, int y) {
    XTestFakeMotionEvent(host.display, DefaultScreen(host.display), x, y, CurrentTime);
    XTestFakeButtonEvent(host.display, 1, True, CurrentTime);
    XTestFakeButtonEvent(host.display, 1, False, CurrentTime);
    XSync(host.display, False);
  }
  void key(KeySym symbol, bool down) {
    XTestFakeKeyEvent(host.display, XKeysymToKeycode(host.display, symbol), down ? True : False, CurrentTime);
    XSync(host.display, False);
  }

  // Made once the private display runs.
  std::unique_ptr<HostWindow> host_window;
  HostWindow& host = *host_window;
  std::unique_ptr<Bundle> bundle;
  std::unique_ptr<Instance> plugin;
  const clap_plugin_gui_t* gui = nullptr;
  Window child = 0;
};

TEST_F(MurmelinWindow, PaintsItsPageAndKeepsTheComputerKeysAfterPanic) {
  // Card, unison panel and the input meter's track, where no component covers them.
  EXPECT_TRUE(near(host.pixel_at(child, 20, 400), 0x1A1F2C));
  EXPECT_TRUE(near(host.pixel_at(child, 48, 443), 0x202637));
  EXPECT_TRUE(near(host.pixel_at(child, 28 + 60, 180 + 4), 0x343D52)) << "silent input: an empty track";
  EXPECT_TRUE(near(host.pixel_at(child, kC4X, kC4Y), kPlainWhite)) << "an unmapped white key";

  click(793, 129);  // Panic
  plugin->pump(std::chrono::milliseconds(200));
  key(XK_c, true);
  EXPECT_TRUE(waitForPixel(kC4X, kC4Y, kPressedWhite)) << "the computer key C did not press C4 after Panic; pixel "
                                                       << std::hex << host.pixel_at(child, kC4X, kC4Y);
  key(XK_c, false);
  EXPECT_TRUE(waitForPixel(kC4X, kC4Y, kPlainWhite)) << "C4 stayed down";
}

TEST_F(MurmelinWindow, HoldingCAcrossAnOctaveChangeMovesTheNote) {
  // At octave 5 the keyboard shows C3..C7, so C5 sits where C4 sat and C4 one octave to the left.
  constexpr int kC4AtOctave5X = 28 + static_cast<int>(7.5 * 904.0 / 29.0);
  click(100, 20);  // the heading: focus back to the keyboard
  plugin->pump(std::chrono::milliseconds(200));
  key(XK_c, true);
  ASSERT_TRUE(waitForPixel(kC4X, kC4Y, kPressedWhite)) << "C4 not pressed";
  key(XK_bracketright, true);
  key(XK_bracketright, false);
  double octave = 0;
  for (int attempt = 0; attempt < 100 && octave != 5.0 / 8.0; ++attempt) {
    plugin->pump(std::chrono::milliseconds(20));
    const auto value = plugin->param_value(id_of("computer_keyboard_octave"));
    ASSERT_TRUE(value.has_value());
    octave = *value;
  }
  EXPECT_EQ(octave, 5.0 / 8.0) << "\"]\" did not raise the octave to 5 of 0..8 (normalised by the wrapper)";
  EXPECT_TRUE(waitForPixel(kC4X, kC4Y, kPressedWhite)) << "C5 is not held after the change";
  EXPECT_TRUE(waitForPixel(kC4AtOctave5X, kC4Y, kPlainWhite)) << "C4 was not released";
  key(XK_c, false);
  EXPECT_TRUE(waitForPixel(kC4X, kC4Y, kPlainWhite)) << "C5 stayed down";
}

}  // namespace
}  // namespace brindlex::clap_test_host
