// The capture on the mirror desktop's own private display: a private editor in its retained
// container, drawn by a test client as a plugin draws, read as the server holds it; and a real
// override-redirect popup of the editor composited where it sits on the root.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <thread>

#include "brindlex/platform/retained_editor.hpp"
#include "brindlex/plugin_host/native_mirror/capture.hpp"
#include "brindlex/plugin_host/native_mirror/injection.hpp"
#include "brindlex/plugin_host/native_mirror/native_owner.hpp"
#include "brindlex/test_support/eventually.hpp"
// After GoogleTest: Xlib's macros would rename parts of it.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace brindlex::plugin_host::native_mirror {
namespace {

using namespace std::chrono_literals;

// A success becomes the text "(captured)", so one string comparison covers a refusal test, and an
// editor captured by mistake shows up readably in the failure message.
std::string error_of(const base::Result<CapturedImage, CaptureError>& captured) {
  return captured ? std::string("(captured)") : captured.error().text();
}

// Two parties meet on one display: the test draws through its own connection `display_`, while the
// capture goes through `tree_`. What the test draws therefore has to be synchronised with the
// server before a capture can count on it.
class CaptureOnDisplay : public ::testing::Test {
 protected:
  // The desktop comes first because XOpenDisplay(nullptr) takes the display name from the
  // environment. A failed ASSERT ends this method and skips the test body, but GoogleTest still
  // runs TearDown, which must cope with members never set.
  void SetUp() override {
    auto entered = mirror_desktop_enter(false);
    ASSERT_TRUE(entered.has_value()) << entered.error().text();
    desktop_.emplace(std::move(*entered));
    tree_ = mirror_desktop_window_tree();
    ASSERT_NE(tree_, nullptr);
    display_ = XOpenDisplay(nullptr);
    ASSERT_NE(display_, nullptr);
    auto editor = platform::RetainedEditor::create(std::nullopt, &platform::RetainedEditor::thread_table());
    ASSERT_TRUE(editor.has_value()) << editor.error().text();
    editor_.emplace(std::move(*editor));
  }
  // Undoes SetUp in reverse: the editor goes while the desktop is still entered, then the
  // connection is closed, and the desktop is left last. The two checks cover a SetUp that stopped
  // halfway.
  void TearDown() override {
    editor_.reset();
    if (display_ != nullptr) XCloseDisplay(display_);
    if (desktop_) mirror_desktop_leave(std::move(*desktop_));
  }

  // The plugin's window in the container, `width` x `height`, painted in four colour bands.
  Window plugin_window(unsigned width, unsigned height) {
    // The container gets its size before the view is made, so that the view fills it exactly from
    // (0, 0).
    EXPECT_TRUE(editor_->resize(width, height).has_value());
    const Window view = XCreateSimpleWindow(display_, static_cast<Window>(editor_->container()), 0, 0, width, height, 0, 0,
                                            0x202020);
    XMapWindow(display_, view);
    EXPECT_TRUE(editor_->detach().has_value());
    // Xlib queues requests. The round trip makes sure that the window exists and is mapped at the
    // server before anything is painted into it.
    XSync(display_, False);
    paint_bands(view, width, height);
    return view;
  }
  // Four colours also keep the image from being flat, which an editor's first-paint wait depends
  // on.
  void paint_bands(Window window, unsigned width, unsigned height) {
    GC gc = XCreateGC(display_, window, 0, nullptr);
    const unsigned long colours[] = {0xD04020, 0x20A040, 0x3050E0, 0xF0F0F0};
    for (unsigned band = 0; band < 4; ++band) {
      XSetForeground(display_, gc, colours[band]);
      // Multiplying before dividing spreads the remainder, and the extra column closes the gap it
      // can leave. At width 203 the bands start at 0, 50, 101 and 152; with 50 columns each,
      // column 100 would stay unpainted. The surplus is covered by the next band or clipped at the
      // window's edge.
      XFillRectangle(display_, window, gc, static_cast<int>(band * width / 4), 0, width / 4 + 1, height);
    }
    XFreeGC(display_, gc);
    XSync(display_, False);
  }
  // `x` and `y` are root coordinates because the parent is the root window, so callers add the
  // editor's origin themselves.
  Window popup(int x, int y, unsigned width, unsigned height, unsigned long colour, Window owner) {
    XSetWindowAttributes values{};
    values.override_redirect = True;
    // The server fills the window with this colour when it is mapped, so a popup needs no drawing
    // of its own.
    values.background_pixel = colour;
    const Window made = XCreateWindow(display_, DefaultRootWindow(display_), x, y, width, height, 0, CopyFromParent,
                                      InputOutput, CopyFromParent, CWOverrideRedirect | CWBackPixel, &values);
    // As a child of the root the popup has no ancestor in the editor; this hint is the tie to
    // `owner` that the helper gives it.
    XSetTransientForHint(display_, made, owner);
    XMapRaised(display_, made);
    XSync(display_, False);
    return made;
  }
  // What a plain XGetImage of the window answers, as R, G, B, A bytes.
  std::vector<std::uint8_t> x_get_image(Window window, unsigned width, unsigned height) {
    XImage* image = XGetImage(display_, window, 0, 0, width, height, AllPlanes, ZPixmap);
    std::vector<std::uint8_t> rgba;
    // An empty result cannot equal a captured image, so a failed read fails the comparison instead
    // of passing unnoticed.
    if (image == nullptr) return rgba;
    for (unsigned y = 0; y < height; ++y) {
      for (unsigned x = 0; x < width; ++x) {
        const unsigned long pixel = XGetPixel(image, static_cast<int>(x), static_cast<int>(y));
        // Takes the pixel as 0xRRGGBB: 0xD04020 gives the bytes D0, 40, 20 and then 255. The casts
        // drop the higher bits.
        rgba.insert(rgba.end(), {static_cast<std::uint8_t>(pixel >> 16), static_cast<std::uint8_t>(pixel >> 8),
                                 static_cast<std::uint8_t>(pixel), 255});
      }
    }
    // Frees the pixel data together with the structure, so it has to follow the last XGetPixel.
    XDestroyImage(image);
    return rgba;
  }
  static std::uint32_t at(const CapturedImage& image, std::uint32_t x, std::uint32_t y) {
    // Rows are packed without padding. In a 640 x 360 image, (639, 359) starts at byte (359 * 640
    // + 639) * 4 = 921596, the last pixel of 921600 bytes.
    const std::uint8_t* p = image.rgba.data() + (std::size_t{y} * image.width + x) * 4;
    return std::uint32_t{p[0]} << 16 | std::uint32_t{p[1]} << 8 | p[2];
  }
  // Makes a fresh state at each call, with no popups tracked and no first paint seen. A test that
  // needs those carried from one capture to the next keeps one state.
  MirrorCaptureState state() { return MirrorCaptureState(*tree_, editor_->container()); }

  // Holds a value only once the desktop was entered, which is how TearDown knows whether there is
  // one to leave.
  std::optional<MirrorDesktopGuard> desktop_;
  WindowTree* tree_ = nullptr;
  Display* display_ = nullptr;
  std::optional<platform::RetainedEditor> editor_;
};

TEST_F(CaptureOnDisplay, TheCaptureEqualsXGetImageOfTheEditorAndCarriesItsPopup) {
  const Window view = plugin_window(640, 360);
  auto capture = state();
  ASSERT_TRUE(capture.on_mirror_desktop());
  auto captured = mirror_capture_editor_window(capture, nullptr, false);
  ASSERT_TRUE(captured.has_value()) << captured.error().text();
  ASSERT_EQ(captured->width, 640u);
  ASSERT_EQ(captured->height, 360u);
  // Compares lengths as well as bytes, so a capture with missing or surplus rows fails too.
  EXPECT_TRUE(std::ranges::equal(captured->rgba, x_get_image(view, 640, 360))) << "pixel for pixel";
  EXPECT_EQ(at(*captured, 0, 0), 0xD04020u);
  // The last pixel lies in the fourth band, columns 480 to 639.
  EXPECT_EQ(at(*captured, 639, 359), 0xF0F0F0u);

  // A menu of the editor on the root, where the editor's background parent sits at (20, 40).
  const auto origin = tree_->rectangle(view);
  ASSERT_TRUE(origin.has_value());
  EXPECT_EQ(origin->x, 20);
  EXPECT_EQ(origin->y, 40);
  // Placed 100 right of and 50 below the editor's origin, the menu covers columns 100 to 219 and
  // rows 50 to 129 of the capture.
  const Window menu = popup(origin->x + 100, origin->y + 50, 120, 80, 0x11EE77, static_cast<Window>(editor_->background_parent()));
  captured = mirror_capture_editor_window(capture, nullptr, false);
  ASSERT_TRUE(captured.has_value()) << captured.error().text();
  // The list is brought up to date by a capture, so it is read after one.
  EXPECT_EQ(capture.tracked_popups(), (std::vector<WindowId>{menu}));
  EXPECT_EQ(at(*captured, 100, 50), 0x11EE77u);
  EXPECT_EQ(at(*captured, 219, 129), 0x11EE77u);
  // Just left of the menu the first band, columns 0 to 159, still shows. The next check, one step
  // past the opposite corner, finds the second band.
  EXPECT_EQ(at(*captured, 99, 50), 0xD04020u);
  EXPECT_EQ(at(*captured, 220, 130), 0x20A040u);
  EXPECT_TRUE(mirror_window_is_editor_owned(capture, menu));

  // One hanging past the right edge is moved back inside the viewport, on the server too.
  const Window late = popup(origin->x + 600, origin->y + 200, 100, 40, 0x7722CC, static_cast<Window>(editor_->background_parent()));
  captured = mirror_capture_editor_window(capture, nullptr, false);
  ASSERT_TRUE(captured.has_value()) << captured.error().text();
  // The popup would span columns 600 to 699 of a viewport 640 wide, so it moves to 640 - 100 =
  // 540. Its rows, 200 to 239, fit and stay.
  EXPECT_EQ(tree_->rectangle(late)->x, origin->x + 540);
  EXPECT_EQ(at(*captured, 540, 200), 0x7722CCu);
  EXPECT_EQ(at(*captured, 639, 239), 0x7722CCu);
  XDestroyWindow(display_, late);
  XDestroyWindow(display_, menu);
  XDestroyWindow(display_, view);
  XSync(display_, False);
}

TEST_F(CaptureOnDisplay, HiddenNeverPaintedAndBlankEditors) {
  const Window view = plugin_window(200, 100);
  auto captured_state = state();
  // This successful capture matters later: it records that the editor has painted, so the black
  // image further down counts as blank and not as still waiting.
  ASSERT_TRUE(mirror_capture_editor_window(captured_state, nullptr, false).has_value());
  XUnmapWindow(display_, view);
  XSync(display_, False);
  EXPECT_EQ(error_of(mirror_capture_editor_window(captured_state, nullptr, false)), kEditorHidden);
  XMapWindow(display_, view);
  XSync(display_, False);

  // Painted black after it once painted: blank, with the class names of the windows.
  XClassHint hint{const_cast<char*>("view"), const_cast<char*>("PluginView")};
  // The refusal quotes the class, "PluginView", and not the instance name "view".
  XSetClassHint(display_, view, &hint);
  XSetWindowBackground(display_, view, 0);
  // Setting a background does not repaint what is on screen; clearing the window fills it with the
  // new black.
  XClearWindow(display_, view);
  XSync(display_, False);
  EXPECT_EQ(error_of(mirror_capture_editor_window(captured_state, nullptr, false)),
            "Native editor returned a blank capture (200x100; PluginView; GPU rendering may be unsupported)");

  // A new editor that shows only black waits for its first paint, then gives up after 2 s.
  const auto clock = std::make_shared<base::ManualClock>();
  MirrorCaptureOptions options;
  options.clock = clock;
  // A second state over the same window has no paint on record, so the same black pixels now lead
  // to the first-paint wait.
  MirrorCaptureState waiting(*tree_, editor_->container(), std::move(options));
  EXPECT_EQ(error_of(mirror_capture_editor_window(waiting, nullptr, false)), kWaitingForFirstPaint);
  clock->advance(2s);
  EXPECT_EQ(error_of(mirror_capture_editor_window(waiting, nullptr, false)), kNeverPainted);
  // Giving up is not final: the same state captures as soon as the window shows colours.
  paint_bands(view, 200, 100);
  EXPECT_TRUE(mirror_capture_editor_window(waiting, nullptr, false).has_value());

  // 1601 is one column over the widest editor accepted, while 1200 rows are still allowed, so the
  // width alone causes the refusal.
  ASSERT_TRUE(editor_->resize(1601, 1200).has_value());
  XResizeWindow(display_, view, 1601, 1200);
  XSync(display_, False);
  EXPECT_EQ(error_of(mirror_capture_editor_window(waiting, nullptr, false)), kEditorTooLarge);
  XDestroyWindow(display_, view);
  XSync(display_, False);
  // A destroyed view is reported like an unmapped one.
  EXPECT_EQ(error_of(mirror_capture_editor_window(waiting, nullptr, false)), kEditorHidden);
}

TEST_F(CaptureOnDisplay, InjectedGesturesReachThePluginsWindowWhereTheyPoint) {
  const Window view = plugin_window(400, 300);
  // KeyRelease is not selected, so the four injected inputs lead to three events counted below.
  // The XSync after this makes the selection take effect before any input is sent.
  XSelectInput(display_, view, ButtonPressMask | ButtonReleaseMask | PointerMotionMask | KeyPressMask);
  XSync(display_, False);
  auto capture = state();
  ASSERT_TRUE(mirror_capture_editor_window(capture, nullptr, false).has_value());
  auto delivery = open_display_input_delivery(*tree_);
  ASSERT_TRUE(delivery.has_value()) << delivery.error().text();
  // Works on the same `capture` state and on the delivery by reference, so both are declared
  // earlier and outlive it.
  PrivateEditorInput input(capture, **delivery);
  // (0.25, 0.5) of 400 x 300 is (100, 150) (99.75 and 149.5 rounded).
  ASSERT_TRUE(input.inject(PointerInput{PointerPhase::down, 0.25, 0.5, 0}).has_value());
  ASSERT_TRUE(input.inject(PointerInput{PointerPhase::up, 0.25, 0.5, 0}).has_value());
  // The key follows the click because it goes to whichever window has the focus, and the press is
  // what gives the focus to the view.
  ASSERT_TRUE(input.inject(KeyInput{13, true}).has_value());
  ASSERT_TRUE(input.inject(KeyInput{13, false}).has_value());
  std::vector<XEvent> seen;
  (void)test_support::eventually(
      [&] {
        // XNextEvent blocks on an empty queue, so XPending is asked first and the poll takes just
        // what has arrived.
        while (XPending(display_) > 0) {
          XEvent event{};
          XNextEvent(display_, &event);
          // Pointer motion is selected as well but dropped here, since the number of motion events
          // is not part of the test.
          if (event.xany.window == view && (event.type == ButtonPress || event.type == ButtonRelease || event.type == KeyPress)) {
            seen.push_back(event);
          }
        }
        return seen.size() >= 3;
      },
      10s, 2ms);
  // The poll's own result is ignored because this check reports a timeout too. It must be fatal:
  // the lines below index three elements.
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].type, ButtonPress);
  EXPECT_EQ(seen[0].xbutton.button, 1u);
  // 99.75 is 0.25 * 399 and 149.5 is 0.5 * 299: the fractions run from the first pixel to the
  // last, not to one past it.
  EXPECT_EQ(seen[0].xbutton.x, 100);
  EXPECT_EQ(seen[0].xbutton.y, 150);
  EXPECT_EQ(seen[1].type, ButtonRelease);
  EXPECT_EQ(seen[2].type, KeyPress) << "the key went to the window the press focused";
  XDestroyWindow(display_, view);
  XSync(display_, False);
}

}  // namespace
}  // namespace brindlex::plugin_host::native_mirror
