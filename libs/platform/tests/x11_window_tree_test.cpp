// The window tree on a private X server, with windows made through Xlib as a plugin's toolkit makes
// them: stacking, the properties that make a popup, input transparency, and reads of windows that
// are covered or lie off the screen.
#include "brindlex/platform/x11_window_tree.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <vector>

// After GoogleTest: Xlib's macros would rename parts of it.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/shape.h>

#include "brindlex/test_support/connected_display.hpp"

namespace brindlex::platform {
namespace {

// Windows are made and changed on display_ while tree_ inspects them, so the helpers end with
// XSync: the server has then handled the change before the tree asks about it.
class X11WindowTreeTest : public test_support::ConnectedDisplayTest {
 protected:
  void SetUp() override {
    ConnectedDisplayTest::SetUp();
    // A skip in the base class only returns from its own SetUp, so it has to be checked here
    // before a tree is opened.
    if (IsSkipped()) return;
    auto opened = X11WindowTree::open_default();
    ASSERT_TRUE(opened.has_value()) << opened.error().text();
    tree_.emplace(std::move(*opened));
  }
  void TearDown() override {
    // Newest first, so a child goes before its parent. Destroying the parent first would take the
    // child along and leave its id invalid for the next call.
    for (auto it = made_.rbegin(); it != made_.rend(); ++it) XDestroyWindow(display_, *it);
    // The display can be null when set-up was skipped; made_ is then empty and the loop above does
    // nothing.
    if (display_ != nullptr) XSync(display_, False);
  }

  // A mapped window filled with `colour` (0xRRGGBB).
  Window window(Window parent, int x, int y, unsigned width, unsigned height, unsigned long colour,
                bool override_redirect = false) {
    XSetWindowAttributes values{};
    values.background_pixel = colour;
    // An override-redirect window is placed without a window manager's say, as menus and tooltips
    // are.
    values.override_redirect = override_redirect ? True : False;
    const Window made = XCreateWindow(display_, parent, x, y, width, height, 0, CopyFromParent, InputOutput, CopyFromParent,
                                      CWBackPixel | CWOverrideRedirect, &values);
    XMapWindow(display_, made);
    XSync(display_, False);
    made_.push_back(made);
    return made;
  }
  Window top(int x, int y, unsigned width, unsigned height, unsigned long colour, bool override_redirect = false) {
    return window(DefaultRootWindow(display_), x, y, width, height, colour, override_redirect);
  }
  void set_atoms(Window target, const char* property, std::vector<const char*> names) {
    std::vector<Atom> atoms;
    for (const char* name : names) atoms.push_back(XInternAtom(display_, name, False));
    // Xlib takes format 32 data as an array of long, even where long has 64 bits; Atom has that
    // width, so the vector can be passed as it is.
    XChangeProperty(display_, target, XInternAtom(display_, property, False), XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(atoms.data()), static_cast<int>(atoms.size()));
    XSync(display_, False);
  }
  void set_pid(Window target, long pid) {
    // The pid parameter is a long for the same reason: Xlib reads a whole long for each format 32
    // item.
    XChangeProperty(display_, target, XInternAtom(display_, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&pid), 1);
    XSync(display_, False);
  }
  // The pixels of a read, as 0xRRGGBB.
  std::vector<std::uint32_t> read(X11WindowId target, std::uint32_t width, std::uint32_t height) {
    // Four bytes a pixel in the order red, green, blue, alpha, as the unpacking below expects.
    std::vector<std::uint8_t> bytes(std::size_t{width} * height * 4);
    auto result = tree_->read_pixels(target, width, height, bytes);
    EXPECT_TRUE(result.has_value()) << result.error().text();
    std::vector<std::uint32_t> pixels(std::size_t{width} * height);
    for (std::size_t pixel = 0; pixel < pixels.size(); ++pixel) {
      EXPECT_EQ(bytes[pixel * 4 + 3], 255) << "opaque";
      pixels[pixel] = std::uint32_t{bytes[pixel * 4]} << 16 | std::uint32_t{bytes[pixel * 4 + 1]} << 8 | bytes[pixel * 4 + 2];
    }
    return pixels;
  }

  // Empty until SetUp has succeeded; the helpers that read through it rely on that.
  std::optional<X11WindowTree> tree_;
  // Windows to destroy in TearDown, in order of creation. One made without the helpers must be
  // added by hand.
  std::vector<Window> made_;
};

TEST_F(X11WindowTreeTest, StackingOrderIsBottomMostFirstAndFollowsRaises) {
  const Window lower = top(0, 0, 10, 10, 0);
  const Window upper = top(0, 0, 10, 10, 0);
  // An index in the bottom-to-top list. A window that is not found yields the list's size, which
  // would compare as above all the others.
  auto position = [&](Window target) {
    const auto windows = tree_->top_level_windows(1000);
    return std::find(windows.begin(), windows.end(), target) - windows.begin();
  };
  EXPECT_LT(position(lower), position(upper));
  EXPECT_EQ(tree_->windows_above(upper, 64), 0u);
  EXPECT_EQ(tree_->windows_above(lower, 64), 1u);
  EXPECT_EQ(tree_->windows_above(lower, 0), 0u) << "counted up to the limit";
  XRaiseWindow(display_, lower);
  XSync(display_, False);
  EXPECT_GT(position(lower), position(upper));
  EXPECT_EQ(tree_->windows_above(upper, 64), 1u);
  // The child is made in the window that is now the lower one, so it must report the same single
  // window above as its parent does.
  const Window child = window(upper, 1, 1, 2, 2, 0);
  EXPECT_EQ(tree_->windows_above(child, 64), 1u) << "a child stands where its top-level window stands";
  EXPECT_EQ(tree_->top_level_windows(1).size(), 1u);
}

TEST_F(X11WindowTreeTest, FamilyClassOwnerAndPopupProperties) {
  // Three levels deep, editor, drawable and inner, so that walks up and down the tree need more
  // than one step.
  const Window editor = top(20, 40, 300, 200, 0);
  const Window drawable = window(editor, 0, 0, 300, 200, 0);
  const Window inner = window(drawable, 10, 10, 20, 20, 0);
  const Window menu = top(50, 60, 80, 90, 0, true);
  const Window typed = top(0, 0, 10, 10, 0);
  // The menu type comes second in the list, so a check that looked at the first entry alone would
  // miss it.
  set_atoms(typed, "_NET_WM_WINDOW_TYPE", {"_NET_WM_WINDOW_TYPE_NORMAL", "_NET_WM_WINDOW_TYPE_POPUP_MENU"});
  const Window normal = top(0, 0, 10, 10, 0);
  set_atoms(normal, "_NET_WM_WINDOW_TYPE", {"_NET_WM_WINDOW_TYPE_DIALOG"});
  // XClassHint holds an instance name and a class name; the two differ in case here, which shows
  // that class_name returns the second.
  XClassHint hint{const_cast<char*>("zamcomp"), const_cast<char*>("ZamComp")};
  XSetClassHint(display_, menu, &hint);
  XSetTransientForHint(display_, menu, editor);
  XSync(display_, False);

  EXPECT_EQ(tree_->class_name(menu), "ZamComp");
  EXPECT_EQ(tree_->class_name(editor), "");
  EXPECT_EQ(tree_->transient_for(menu), editor);
  EXPECT_EQ(tree_->transient_for(editor), 0u);
  EXPECT_TRUE(tree_->override_redirect(menu));
  EXPECT_FALSE(tree_->override_redirect(editor));
  EXPECT_TRUE(tree_->menu_or_tooltip_type(typed));
  EXPECT_FALSE(tree_->menu_or_tooltip_type(normal));
  EXPECT_FALSE(tree_->menu_or_tooltip_type(menu)) << "override-redirect alone is no window type";

  EXPECT_EQ(tree_->top_level_of(inner), editor);
  EXPECT_EQ(tree_->top_level_of(editor), editor);
  EXPECT_TRUE(tree_->is_inside(inner, editor));
  // Inside means strictly below: a window is not inside itself, although it is its own top-level
  // window.
  EXPECT_FALSE(tree_->is_inside(editor, editor));
  EXPECT_FALSE(tree_->is_inside(menu, editor));
  EXPECT_EQ(tree_->top_child(editor), drawable);
  EXPECT_EQ(tree_->top_child(inner), 0u);
  EXPECT_EQ(tree_->children(editor), (std::vector<X11WindowId>{drawable}));
  EXPECT_TRUE(tree_->children(inner).empty());
  EXPECT_EQ(tree_->descendants(editor, 32), (std::vector<X11WindowId>{drawable, inner}));
  // With room for one, the nearer window is kept and the deeper one is left out.
  EXPECT_EQ(tree_->descendants(editor, 1), (std::vector<X11WindowId>{drawable}));
  // Positions add up through the parents to screen coordinates: 20 + 0 + 10 = 30 and 40 + 0 + 10 =
  // 50.
  EXPECT_EQ(tree_->rectangle(inner), (X11Rectangle{30, 50, 20, 20}));

  EXPECT_TRUE(tree_->viewable(inner));
  // Only the editor is unmapped. The inner window keeps its own mapped state, so viewable has to
  // take the ancestors into account.
  XUnmapWindow(display_, editor);
  XSync(display_, False);
  EXPECT_FALSE(tree_->viewable(inner)) << "mapped inside an unmapped parent";
  EXPECT_TRUE(tree_->exists(inner));
  XDestroyWindow(display_, menu);
  XSync(display_, False);
  EXPECT_FALSE(tree_->exists(menu));
  EXPECT_EQ(tree_->rectangle(menu), std::nullopt);
}

TEST_F(X11WindowTreeTest, InputTransparencyAndProcess) {
  const Window solid = top(100, 100, 40, 40, 0, true);
  XSetWindowAttributes values{};
  values.override_redirect = True;
  // An InputOnly window has no pixels, and the protocol requires depth 0 and border width 0 for
  // it.
  const Window input_only = XCreateWindow(display_, DefaultRootWindow(display_), 100, 100, 40, 40, 0, 0, InputOnly,
                                          CopyFromParent, CWOverrideRedirect, &values);
  made_.push_back(input_only);
  XMapWindow(display_, input_only);
  const Window empty_shape = top(100, 100, 40, 40, 0, true);
  // Setting the input shape to no rectangles leaves an empty region: the window is still drawn,
  // but the pointer passes through it.
  XShapeCombineRectangles(display_, empty_shape, ShapeInput, 0, 0, nullptr, 0, ShapeSet, Unsorted);
  const Window left_half = top(100, 100, 40, 40, 0, true);
  XRectangle half{0, 0, 20, 40};
  XShapeCombineRectangles(display_, left_half, ShapeInput, 0, 0, &half, 1, ShapeSet, Unsorted);
  XSync(display_, False);

  EXPECT_FALSE(tree_->input_transparent_at(solid, 120, 120));
  EXPECT_TRUE(tree_->input_transparent_at(input_only, 120, 120));
  EXPECT_TRUE(tree_->input_transparent_at(empty_shape, 120, 120));
  // Points are in screen coordinates. The shape covers the window's columns 0 to 19: 110 - 100 =
  // 10 is inside it, 130 - 100 = 30 is not.
  EXPECT_FALSE(tree_->input_transparent_at(left_half, 110, 120));
  EXPECT_TRUE(tree_->input_transparent_at(left_half, 130, 120));

  EXPECT_TRUE(tree_->of_this_process(solid)) << "no _NET_WM_PID: the private display's own";
  set_pid(solid, ::getpid());
  EXPECT_TRUE(tree_->of_this_process(solid));
  // The child never gets a process id of its own, so the answer for it has to come from the
  // top-level window.
  const Window child = window(solid, 0, 0, 5, 5, 0);
  // Any number other than this process's id will do; no such process has to exist.
  set_pid(solid, ::getpid() + 1);
  EXPECT_FALSE(tree_->of_this_process(solid));
  EXPECT_FALSE(tree_->of_this_process(child)) << "named by its top-level window";
  EXPECT_FALSE(tree_->of_this_process(0x7ffffff0));
}

TEST_F(X11WindowTreeTest, MovesKeepTheSize) {
  const Window popup = top(1500, 300, 200, 100, 0, true);
  ASSERT_TRUE(tree_->move_by(popup, -150, 20).has_value());
  EXPECT_EQ(tree_->rectangle(popup), (X11Rectangle{1350, 320, 200, 100}));
  ASSERT_TRUE(tree_->move_by(popup, -31000, 0).has_value()) << "far off the screen is a place too";
  // The moves add up: 1350 - 31000 = -29650, still within the signed 16 bits that X uses for
  // positions.
  EXPECT_EQ(tree_->rectangle(popup)->x, -29650);
  EXPECT_FALSE(tree_->move_by(0x7ffffff0, 1, 1).has_value());
}

TEST_F(X11WindowTreeTest, ReadsCoveredAndOffScreenWindowsWithTheirChildren) {
  // An editor off the screen, as a detached background parent without a slot sits, and one on the
  // screen that another window covers.
  const Window away = top(-30000, -30000, 64, 48, 0x102030);
  const Window child = window(away, 16, 8, 8, 4, 0xA0B0C0);
  const Window covered = top(10, 10, 64, 48, 0x405060);
  const Window cover = top(0, 0, 200, 200, 0xFFFFFF);
  XSync(display_, False);

  const auto pixels = read(away, 64, 48);
  ASSERT_EQ(pixels.size(), 64u * 48u);
  EXPECT_EQ(pixels[0], 0x102030u);
  // The child covers columns 16 to 23 and rows 8 to 11 of the parent. Its first and last pixels
  // are checked, then the one diagonally past its corner, which must show the parent's colour
  // again.
  EXPECT_EQ(pixels[8 * 64 + 16], 0xA0B0C0u) << "the child's pixels are in the parent's";
  EXPECT_EQ(pixels[11 * 64 + 23], 0xA0B0C0u);
  EXPECT_EQ(pixels[12 * 64 + 24], 0x102030u);
  const auto inner = read(child, 8, 4);
  EXPECT_EQ(inner, std::vector<std::uint32_t>(32, 0xA0B0C0u)) << "a child alone";
  EXPECT_EQ(read(covered, 64, 48), std::vector<std::uint32_t>(64u * 48u, 0x405060u)) << "what the cover hides";

  // The read needs 64 * 48 * 4 = 12288 bytes and gets 16, so it must be refused rather than cut
  // short.
  std::vector<std::uint8_t> too_small(16);
  EXPECT_FALSE(tree_->read_pixels(away, 64, 48, too_small).has_value());
  // This buffer is large enough for the request, so the refusal comes from the size limit of the
  // read and not from the caller's room.
  std::vector<std::uint8_t> room(std::size_t{1601} * 1200 * 4);
  EXPECT_FALSE(tree_->read_pixels(away, 1601, 1200, room).has_value()) << "past the segment";
  EXPECT_FALSE(tree_->read_pixels(0x7ffffff0, 4, 4, room).has_value());

  std::vector<std::uint8_t> shown(std::size_t{200} * 200 * 4);
  ASSERT_TRUE(tree_->read_shown_pixels(cover, 200, 200, shown).has_value());
  EXPECT_EQ(shown[0], 0xFF);
  std::vector<std::uint8_t> blue_first(std::size_t{64} * 48 * 4);
  ASSERT_TRUE(tree_->read_shown_pixels(covered, 64, 48, blue_first).has_value()) << "it lies on the screen";
  // The background 0x405060 arrives as the bytes 60, 50, 40, the reverse of the order that
  // read_pixels gives.
  EXPECT_EQ(blue_first[0], 0x60) << "as the server gives it: blue first";
  EXPECT_EQ(blue_first[2], 0x40);
  // The buffer from the 200 x 200 read is more than large enough here, so only the position off
  // the screen can cause the failure.
  EXPECT_FALSE(tree_->read_shown_pixels(away, 64, 48, shown).has_value()) << "the plain read needs the screen";
}

}  // namespace
}  // namespace brindlex::platform
