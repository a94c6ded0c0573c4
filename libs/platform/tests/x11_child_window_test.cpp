// Child windows on a private X server, inspected through a connection of the test's own, as the
// toolkit that owns the parent and the plugin inside would see them.
#include "brindlex/platform/x11_child_window.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "brindlex/platform/x11_connection.hpp"
// After GoogleTest: Xlib's macros would rename parts of it.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include "brindlex/test_support/connected_display.hpp"

namespace brindlex::platform {
namespace {

class X11ChildWindowTest : public test_support::HostWindowTest {
 protected:
  X11ChildWindowTest() : HostWindowTest(400, 300) {}
  static void SetUpTestSuite() {
    HostWindowTest::SetUpTestSuite();
    keep_top_level_images();
  }
};

TEST_F(X11ChildWindowTest, TwoNestedWindowsArePlacedTitledAndGoWithTheirOwners) {
  auto outer = X11ChildWindow::create(host_, "outer frame", 0x102030);
  ASSERT_TRUE(outer.has_value()) << outer.error().text();
  auto inner = X11ChildWindow::create(outer->id(), "inner frame", 0x405060);
  ASSERT_TRUE(inner.has_value()) << inner.error().text();
  EXPECT_EQ(children_of(host_), std::vector<Window>{static_cast<Window>(outer->id())});
  EXPECT_EQ(children_of(static_cast<Window>(outer->id())), std::vector<Window>{static_cast<Window>(inner->id())});
  char* name = nullptr;
  ASSERT_NE(XFetchName(display_, static_cast<Window>(inner->id()), &name), 0);
  EXPECT_STREQ(name, "inner frame");
  XFree(name);
  auto made = attributes(outer->id());
  ASSERT_TRUE(made.has_value());
  EXPECT_EQ(made->x, 0);
  EXPECT_EQ(made->width, 1);
  EXPECT_EQ(made->map_state, IsViewable);

  // Sizes below 1 become 1; an inner window may sit at negative offsets (scrolled).
  ASSERT_TRUE(outer->place(16, 140, 0, 0).has_value());
  EXPECT_EQ(attributes(outer->id())->width, 1);
  ASSERT_TRUE(outer->place(16, 140, 200, 100).has_value());
  ASSERT_TRUE(inner->place(-30, -40, 500, 400).has_value());
  auto placed = attributes(outer->id());
  EXPECT_EQ(placed->x, 16);
  EXPECT_EQ(placed->y, 140);
  EXPECT_EQ(placed->width, 200);
  EXPECT_EQ(placed->height, 100);
  auto scrolled = attributes(inner->id());
  EXPECT_EQ(scrolled->x, -30);
  EXPECT_EQ(scrolled->y, -40);
  EXPECT_EQ(scrolled->width, 500);

  // The server paints the backgrounds: the outer frame shows only the inner one.
  auto connection = X11Connection::open_default();
  ASSERT_TRUE(connection.has_value());
  auto image = connection->capture(outer->id());
  ASSERT_TRUE(image.has_value()) << image.error().text();
  EXPECT_EQ(image->pixels[0], 0x405060u);

  const Window outer_id = static_cast<Window>(outer->id());
  inner.value() = X11ChildWindow::create(outer->id(), "again").value();
  EXPECT_EQ(children_of(outer_id).size(), 1u) << "the replaced window is gone";
  outer.value() = X11ChildWindow::create(host_, "other").value();
  EXPECT_FALSE(attributes(outer_id).has_value()) << "destroyed with what it held";
  const X11WindowId held = inner->id();
  X11ChildWindow moved = std::move(*inner);
  EXPECT_EQ(moved.id(), held);
  EXPECT_EQ(inner->id(), 0u) << "the moved-from window owns nothing";
  {
    X11ChildWindow gone = std::move(*outer);
  }
  EXPECT_TRUE(children_of(host_).empty());
}

TEST_F(X11ChildWindowTest, APictureBackgroundIsPaintedByTheServerAndAForeignParentIsRefused) {
  auto window = X11ChildWindow::create(host_, "picture");
  ASSERT_TRUE(window.has_value());
  ASSERT_TRUE(window->place(0, 0, 300, 200).has_value());
  // Taller than one request of a server without big requests would take.
  WindowImage picture{300, 200, std::vector<std::uint32_t>(300 * 200)};
  for (std::uint32_t y = 0; y < 200; ++y) {
    for (std::uint32_t x = 0; x < 300; ++x) picture.pixels[y * 300 + x] = (x & 0xff) << 16 | (y & 0xff) << 8 | 0x5a;
  }
  ASSERT_TRUE(window->set_background_image(picture).has_value());
  auto connection = X11Connection::open_default();
  ASSERT_TRUE(connection.has_value());
  auto image = connection->capture(window->id());
  ASSERT_TRUE(image.has_value()) << image.error().text();
  ASSERT_EQ(image->width, 300u);
  for (const auto& [x, y] : {std::pair{0u, 0u}, std::pair{299u, 0u}, std::pair{17u, 199u}, std::pair{150u, 100u}}) {
    EXPECT_EQ(image->pixels[y * 300 + x], picture.pixels[y * 300 + x]) << x << "," << y;
  }
  EXPECT_FALSE(window->set_background_image(WindowImage{}).has_value());

  auto orphan = X11ChildWindow::create(0x7fffff0, "nowhere");
  ASSERT_FALSE(orphan.has_value());
  EXPECT_EQ(orphan.error().text(), "X server refused CreateWindow");
}

// A shown window is read wherever it lies: what its parent leaves visible keeps its colour, the
// rest is black, on the screen or off it; a window that is not shown is named so, not refused.
TEST_F(X11ChildWindowTest, ACaptureKeepsWhatTheScreenAndTheParentShowOfAWindow) {
  const Screen* screen = DefaultScreenOfDisplay(display_);
  const int screen_width = WidthOfScreen(screen);
  auto outer = X11ChildWindow::create(host_, "frame", 0x102030);
  auto inner = X11ChildWindow::create(outer->id(), "editor", 0x405060);
  ASSERT_TRUE(outer && inner);
  ASSERT_TRUE(outer->place(10, 20, 200, 100).has_value());
  // Scrolled: its top-left 30 x 40 lie above and left of the frame, and it reaches past the frame.
  ASSERT_TRUE(inner->place(-30, -40, 500, 400).has_value());
  auto connection = X11Connection::open_default();
  ASSERT_TRUE(connection.has_value());
  auto scrolled = connection->capture(inner->id());
  ASSERT_TRUE(scrolled.has_value()) << scrolled.error().text();
  ASSERT_EQ(std::pair(scrolled->width, scrolled->height), (std::pair{500u, 400u}));
  const auto at = [](const WindowImage& image, std::uint32_t x, std::uint32_t y) { return image.pixels[y * image.width + x]; };
  EXPECT_EQ(at(*scrolled, 30, 40), 0x405060u) << "the frame's top-left corner";
  EXPECT_EQ(at(*scrolled, 229, 139), 0x405060u) << "the frame's bottom-right corner";
  EXPECT_EQ(at(*scrolled, 29, 40), 0u) << "left of the frame";
  EXPECT_EQ(at(*scrolled, 230, 139), 0u) << "right of the frame";
  EXPECT_EQ(at(*scrolled, 100, 140), 0u) << "below the frame";

  // The host window moved past the screen's right edge: its own image still holds the frame.
  ASSERT_TRUE(inner->place(0, 0, 200, 100).has_value());
  XMoveWindow(display_, host_, screen_width + 10, 0);
  XSync(display_, False);
  auto away = connection->capture(inner->id());
  ASSERT_TRUE(away.has_value()) << away.error().text();
  EXPECT_EQ(at(*away, 0, 0), 0x405060u);
  EXPECT_EQ(at(*away, 199, 99), 0x405060u);
  XMoveWindow(display_, host_, 0, 0);
  XUnmapWindow(display_, host_);
  XSync(display_, False);
  auto hidden = connection->capture(inner->id());
  ASSERT_FALSE(hidden.has_value());
  EXPECT_EQ(hidden.error().text(), "the window is not shown on the screen");
}

}  // namespace
}  // namespace brindlex::platform
