// The editor entries over a real mirror: an editor window of this process on the private mirror
// desktop, its context's mirror opened through the C interface, captured, driven and closed. A
// program of its own: it records a native owner for the life of the process.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>
#include <string>
#include <vector>

#include "brindlex/plugin_host/native_mirror/hosted_bridge_editor.h"
#include "brindlex/plugin_host/native_mirror/testing/native_host_desktop.hpp"
#include "bridge_fixture.hpp"
// After GoogleTest: Xlib's macros would rename parts of it.
#include <X11/Xlib.h>

namespace brindlex::plugin_host::hosted_bridge {
namespace {

namespace mirror = native_mirror;
using testing::BridgeFixture;
using testing::BridgePtr;

// A folder that doesn't exist counts as 0: the iterator's constructor then sets the error and the
// loop is never entered. The tests can therefore expect 0 whether or not the folder outlives its
// last session.
std::size_t descriptors_in(const std::filesystem::path& folder) {
  std::error_code error;
  std::size_t count = 0;
  for (auto it = std::filesystem::directory_iterator(folder, error); !error && it != std::filesystem::directory_iterator();
       ++it) {
    ++count;
  }
  return count;
}

class BridgeEditorDesktop : public ::testing::Test {
 protected:
  void SetUp() override {
    // Entered before the display is opened, because XOpenDisplay(nullptr) takes the display's name
    // from the environment.
    const auto entered = desktop_.enter();
    ASSERT_TRUE(entered.has_value()) << entered.error().text();
    display_ = XOpenDisplay(nullptr);
    ASSERT_NE(display_, nullptr);
    auto opened = fixture_.open(testing::parameters(2));
    ASSERT_EQ(opened.status, BRINDLEX_STATUS_OK) << opened.error;
    bridge_.reset(opened.bridge);
  }
  void TearDown() override {
    // The bridge goes first, so that its mirror ends while the editor window still exists; closing
    // the display destroys the windows made through it. GoogleTest runs TearDown even after a
    // failed assertion in SetUp, hence the null test.
    bridge_.reset();
    if (display_ != nullptr) XCloseDisplay(display_);
  }

  // An editor as the adapter holds one: a container with the plugin's drawing area filling it and a
  // knob on it (a blank editor is never shown).
  std::uint64_t editor_window(int width, int height, unsigned long colour) {
    const Window container = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, width, height, 0, 0, 0);
    const Window drawable = XCreateSimpleWindow(display_, container, 0, 0, width, height, 0, 0, colour);
    // The knob covers x 30 to 39 and y 50 to 59 and so stays clear of the top left pixel, which a
    // test compares with the background colour. Children are mapped before the container, so the
    // editor appears complete.
    XMapWindow(display_, XCreateSimpleWindow(display_, drawable, 30, 50, 10, 10, 0, 0, 0xCC8800));
    XMapWindow(display_, drawable);
    XMapWindow(display_, container);
    // Waits until the server has carried out the requests, so the returned id names a window that
    // exists when the mirror is opened on it.
    XSync(display_, False);
    return container;
  }
  // Ticks until the first capture is kept (the host's copy is taken at most every 66 ms).
  bool captured() {
    // 500 attempts with 20 ms of sleep after each give a slow machine at least 10 seconds before
    // the test fails.
    for (int attempt = 0; attempt < 500; ++attempt) {
      if (brindlex_hosted_bridge_mirror_tick(bridge_.get(), 1, 1, 0) == 1) {
        int32_t width = 0, height = 0;
        // As large as the biggest owned image, 7680000 bytes, so that a 0 from the image entry
        // means there is no image yet and not that the buffer is short.
        std::vector<std::uint8_t> pixels(1600 * 1200 * 4);
        if (brindlex_hosted_bridge_editor_image(bridge_.get(), pixels.data(), pixels.size(), &width, &height) > 0) {
          return true;
        }
      }
      XSync(display_, False);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // The text is cut to 511 bytes and terminated, so it can be streamed as it is.
    char diagnostics[512];
    brindlex_hosted_bridge_diagnostics(bridge_.get(), diagnostics, sizeof diagnostics);
    ADD_FAILURE() << "never captured: " << diagnostics;
    return false;
  }
  std::filesystem::path mirrors() const { return fixture_.runtime.path() / "daw-mirrors"; }

  BridgeFixture fixture_;
  BridgePtr bridge_;
  Display* display_ = nullptr;
  mirror::testing::NativeHostDesktop desktop_;  // left after TearDown, once the bridge and display are gone
};

// Follows one mirror from opening to closing with both options off: the image is taken from the
// window and input goes out at once. The steps build on each other, as the press made by the last
// pointer case is needed by the ownership checks after it.
TEST_F(BridgeEditorDesktop, ImageInputAndMessagesGoThroughTheOpenMirror) {
  const std::uint64_t window = editor_window(320, 200, 0x336699);
  ASSERT_EQ(brindlex_hosted_bridge_editor_private(bridge_.get(), window, 0, 0), 1);
  EXPECT_EQ(descriptors_in(mirrors()), 1u) << "the session's descriptor";
  EXPECT_EQ(brindlex_hosted_bridge_mirror_handle(bridge_.get()), reinterpret_cast<void*>(window));
  ASSERT_TRUE(captured());

  // The image: a byte short writes nothing.
  const std::uint64_t bytes = 320 * 200 * 4;
  // Zeros here and -1 below are values the real image can't produce at these places, so a write by
  // a refused call would show.
  std::vector<std::uint8_t> pixels(bytes, 0);
  int32_t width = -1, height = -1;
  EXPECT_EQ(brindlex_hosted_bridge_editor_image(bridge_.get(), pixels.data(), bytes - 1, &width, &height), 0u);
  EXPECT_EQ(width, -1);
  EXPECT_EQ(height, -1);
  EXPECT_EQ(pixels[0], 0);
  EXPECT_EQ(brindlex_hosted_bridge_editor_image(bridge_.get(), pixels.data(), bytes, nullptr, &height), 0u);
  ASSERT_EQ(brindlex_hosted_bridge_editor_image(bridge_.get(), pixels.data(), bytes, &width, &height), bytes);
  EXPECT_EQ(width, 320);
  EXPECT_EQ(height, 200);
  // The colour 0x336699 comes out byte by byte in RGBA order, with full alpha.
  EXPECT_EQ((std::vector<std::uint8_t>{pixels[0], pixels[1], pixels[2], pixels[3]}),
            (std::vector<std::uint8_t>{0x33, 0x66, 0x99, 0xFF}));

  // JSON input: exactly 1024 bytes is read, one more is refused before it is read.
  const std::string move = R"({"kind":"pointer","phase":"move","x":0.5,"y":0.5,"button":0})";
  // JSON allows blanks after the value, so the padding changes the length and nothing else.
  std::string padded = move + std::string(1024 - move.size(), ' ');
  ASSERT_EQ(padded.size(), 1024u);
  EXPECT_EQ(brindlex_hosted_bridge_editor_input(bridge_.get(), padded.data(), padded.size()), 1);
  padded += ' ';
  EXPECT_EQ(brindlex_hosted_bridge_editor_input(bridge_.get(), padded.data(), padded.size()), 0);
  // Well-formed and short enough, so only the x outside 0 to 1 can be the reason for the refusal.
  const std::string wide = R"({"kind":"pointer","phase":"move","x":1.5,"y":0.5,"button":0})";
  EXPECT_EQ(brindlex_hosted_bridge_editor_input(bridge_.get(), wide.data(), wide.size()), 0) << "invalid event";
  EXPECT_EQ(brindlex_hosted_bridge_editor_input(bridge_.get(), "{", 1), 0) << "not an event";
  EXPECT_EQ(brindlex_hosted_bridge_editor_input(bridge_.get(), nullptr, 0), 0);

  struct PointerCase {
    const char* name;
    std::uint32_t type;
    double x, y;
    std::uint32_t value;
    int applied;
  };
  // 300 fails the entry's bound of 256, while button 3 passes that bound and is turned down later
  // as an event. Keep the plain press last: it leaves the button down, and the ownership checks
  // below expect a gesture under way.
  const PointerCase pointers[] = {
      {"move with button 300", BRINDLEX_HOSTED_POINTER_MOVE, 0.5, 0.5, 300, 0},
      {"move with button 2", BRINDLEX_HOSTED_POINTER_MOVE, 0.5, 0.5, 2, 1},
      {"down with button 3 (no such button)", BRINDLEX_HOSTED_POINTER_DOWN, 0.5, 0.5, 3, 0},
      {"outside the image", BRINDLEX_HOSTED_POINTER_MOVE, 1.01, 0.5, 0, 0},
      {"an unknown type", 6, 0.5, 0.5, 0, 0},
      {"wheel -100", BRINDLEX_HOSTED_POINTER_WHEEL, 0.5, 0.5, static_cast<std::uint32_t>(-100), 1},
      {"wheel beyond its range", BRINDLEX_HOSTED_POINTER_WHEEL, 0.5, 0.5, 1201, 0},
      {"down", BRINDLEX_HOSTED_POINTER_DOWN, 0.5, 0.5, 0, 1},
  };
  for (const auto& c : pointers) {
    EXPECT_EQ(brindlex_hosted_bridge_editor_pointer(bridge_.get(), c.type, c.x, c.y, c.value), c.applied) << c.name;
  }

  // A press is under way: pointer messages for the editor's windows are the mirror's.
  const brindlex_editor_message wheel{window, 0x20A, 0, 0};
  // The same window but a key message, then a pointer message for a window outside the editor:
  // each misses one of the two conditions.
  const brindlex_editor_message key{window, 0x100, 0, 0};
  const brindlex_editor_message elsewhere{DefaultRootWindow(display_), 0x200, 0, 0};
  EXPECT_EQ(brindlex_hosted_bridge_editor_owns_message(bridge_.get(), &wheel), 1);
  EXPECT_EQ(brindlex_hosted_bridge_editor_owns_message(bridge_.get(), &key), 0);
  EXPECT_EQ(brindlex_hosted_bridge_editor_owns_message(bridge_.get(), &elsewhere), 0);
  EXPECT_EQ(brindlex_hosted_bridge_editor_owns_message(bridge_.get(), nullptr), 0);
  brindlex_editor_message out{};
  // The mirror was opened without the retained queue, so the input applied above must not turn up
  // here.
  EXPECT_EQ(brindlex_hosted_bridge_editor_next_message(bridge_.get(), &out), 0) << "nothing is retained";
  EXPECT_EQ(brindlex_hosted_bridge_editor_pointer(bridge_.get(), BRINDLEX_HOSTED_POINTER_CANCEL, 0, 0, 0), 1);
  EXPECT_EQ(brindlex_hosted_bridge_editor_owns_message(bridge_.get(), &wheel), 0) << "the cancel ended the gesture";

  // No owned-surface adapter was asked for.
  const std::vector<std::uint8_t> surface(bytes, 0x80);
  // Size, length and age are all in order, so the refusal comes from the surface, which was opened
  // without the adapter.
  EXPECT_EQ(brindlex_hosted_bridge_editor_surface(bridge_.get(), window, 320, 200, surface.data(), bytes, 0), 0);

  char diagnostics[8];
  // The refused calls above are not capture failures and must leave the text empty.
  EXPECT_EQ(brindlex_hosted_bridge_diagnostics(bridge_.get(), diagnostics, sizeof diagnostics), 0u);
  EXPECT_EQ(diagnostics[0], '\0');

  brindlex_hosted_bridge_mirror_reset(bridge_.get());
  EXPECT_EQ(brindlex_hosted_bridge_editor_owns_message(bridge_.get(), &wheel), 0);

  brindlex_hosted_bridge_editor_closed(bridge_.get());
  EXPECT_EQ(brindlex_hosted_bridge_mirror_handle(bridge_.get()), nullptr);
  EXPECT_EQ(brindlex_hosted_bridge_editor_pointer(bridge_.get(), BRINDLEX_HOSTED_POINTER_MOVE, 0.5, 0.5, 0), 0);
  EXPECT_EQ(descriptors_in(mirrors()), 0u) << "the session ended with the mirror";
}

// With the queue on, applied input is collected and has to come out in order as editor messages:
// first the wheel notch, then the press.
TEST_F(BridgeEditorDesktop, RetainedInputWaitsForTheAdapterAsMessages) {
  const std::uint64_t window = editor_window(320, 200, 0x224466);
  ASSERT_EQ(brindlex_hosted_bridge_editor_private(bridge_.get(), window, 0, 1), 1);
  ASSERT_TRUE(captured());
  // A delta of -100 is less than a full notch of 120 and still has to arrive as one whole notch.
  ASSERT_EQ(brindlex_hosted_bridge_editor_pointer(bridge_.get(), BRINDLEX_HOSTED_POINTER_WHEEL, 0.5, 0.5,
                                                  static_cast<std::uint32_t>(-100)),
            1);
  ASSERT_EQ(brindlex_hosted_bridge_editor_pointer(bridge_.get(), BRINDLEX_HOSTED_POINTER_DOWN, 0.25, 0.5, 0), 1);

  // The limit of 16 in the loop keeps a queue that never runs dry from hanging the test.
  std::vector<brindlex_editor_message> taken;
  brindlex_editor_message out{};
  while (brindlex_hosted_bridge_editor_next_message(bridge_.get(), &out) == 1 && taken.size() < 16) taken.push_back(out);
  // The wheel goes as one message a notch (its release half is not one), then the press: any
  // moves to its point and the button.
  ASSERT_GE(taken.size(), 2u);
  EXPECT_EQ(taken[0].message, 0x20Au);
  // The high half is 0xFF88, which reads as -120 once it is taken as signed.
  EXPECT_EQ(static_cast<std::int16_t>(taken[0].word_parameter >> 16), -120) << "one notch towards the user";
  EXPECT_NE(taken[0].window, 0u);
  for (std::size_t i = 1; i + 1 < taken.size(); ++i) EXPECT_EQ(taken[i].message, 0x200u) << i;
  EXPECT_EQ(taken.back().message, 0x201u);
  // The normalized point spans the pixels 0 to 319 and 0 to 199: 0.25 * 319 = 79.75 and 0.5 * 199
  // = 99.5, rounded to 80 and 100.
  EXPECT_EQ(taken.back().long_parameter, (100 << 16) | 80) << "x 79.75 and y 99.5 of the 320 x 200 editor";
  EXPECT_EQ(brindlex_hosted_bridge_editor_next_message(bridge_.get(), &out), 0);
  EXPECT_EQ(brindlex_hosted_bridge_editor_next_message(bridge_.get(), nullptr), 0);
}

// Tries the limits of the image entry on the largest editor it allows. No tick is needed, as
// storing an image doesn't wait for a capture.
TEST_F(BridgeEditorDesktop, AnOwnedSurfaceIsStoredWithinItsBounds) {
  const std::uint64_t window = editor_window(1600, 1200, 0x112233);
  ASSERT_EQ(brindlex_hosted_bridge_editor_private(bridge_.get(), window, 1, 0), 1);
  Window root = 0, parent = 0;
  Window* children = nullptr;
  unsigned count = 0;
  // The images are submitted for the drawing area, not for the container the mirror was opened on.
  // The knob is a child of the drawing area, so the container has exactly one child.
  ASSERT_NE(XQueryTree(display_, window, &root, &parent, &children, &count), 0);
  ASSERT_EQ(count, 1u);
  const std::uint64_t drawable = children[0];
  XFree(children);

  const std::vector<std::uint8_t> full(7680000, 0x40);
  struct SurfaceCase {
    const char* name;
    std::uint32_t width, height;
    std::uint64_t length;
    std::uint32_t age;
    int stored;
  };
  // Each refused row breaks one rule and keeps the others: the length for height 1201 is right for
  // that height, and 800 x 600 is consistent in itself but doesn't match the window.
  const SurfaceCase cases[] = {
      {"1600 x 1200 aged 999 ms", 1600, 1200, 7680000, 999, 1},
      {"aged 1000 ms", 1600, 1200, 7680000, 1000, 1},
      {"aged 1001 ms", 1600, 1200, 7680000, 1001, 0},
      {"height 1201", 1600, 1201, 1600ULL * 1201 * 4, 0, 0},
      {"width 0", 0, 1200, 0, 0, 0},
      {"a length one byte short", 1600, 1200, 7679999, 0, 0},
      {"a size other than the viewport's", 800, 600, 800ULL * 600 * 4, 0, 0},
  };
  // Sized for the longest length in the table, 7686400 bytes, so that no row claims more than the
  // buffer holds.
  std::vector<std::uint8_t> large(1600ULL * 1201 * 4, 0x40);
  for (const auto& c : cases) {
    EXPECT_EQ(brindlex_hosted_bridge_editor_surface(bridge_.get(), drawable, c.width, c.height, large.data(), c.length,
                                                    c.age),
              c.stored)
        << c.name;
  }
  EXPECT_EQ(brindlex_hosted_bridge_editor_surface(bridge_.get(), drawable, 1600, 1200, nullptr, 7680000, 0), 0);
  EXPECT_EQ(brindlex_hosted_bridge_editor_surface(bridge_.get(), drawable, 1600, 1200, full.data(), 7680000, 0), 1);

  // A second open replaces the first mirror; the context's end ends the last one.
  ASSERT_EQ(brindlex_hosted_bridge_editor_private(bridge_.get(), window, 1, 0), 1);
  // Still a single descriptor: the replaced mirror took its own along.
  EXPECT_EQ(descriptors_in(mirrors()), 1u);
  // Window 0 can't be mirrored, so this open fails and must leave the slot alone.
  EXPECT_EQ(brindlex_hosted_bridge_editor_private(bridge_.get(), 0, 1, 0), 0);
  EXPECT_EQ(brindlex_hosted_bridge_mirror_handle(bridge_.get()), reinterpret_cast<void*>(window))
      << "a refused open keeps the open mirror";
  // No closing call comes first: ending the context alone has to end the session and remove its
  // descriptor.
  bridge_.reset();
  EXPECT_EQ(descriptors_in(mirrors()), 0u);
}

}  // namespace
}  // namespace brindlex::plugin_host::hosted_bridge
