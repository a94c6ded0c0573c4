// The retained editor container on a private X server, inspected through a connection of the
// test's own, as a host or a plugin sees it.
#include "brindlex/platform/retained_editor.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <thread>
#include <vector>

#include "brindlex/platform/x11_connection.hpp"
// After GoogleTest: Xlib's macros would rename parts of it.
#include <X11/Xlib.h>

#include "brindlex/test_support/connected_display.hpp"

namespace brindlex::platform {
namespace {

// Each test makes the host windows it needs.
class RetainedEditorTest : public test_support::HostWindowTest {
 protected:
  RetainedEditorTest() : HostWindowTest(0, 0) {}
  static Window host_window() { return make_host_window(640, 400); }
  // The window filled with the 0x00RRGGBB `colour`, then captured on a connection of its own.
  static base::Result<WindowImage, X11Error> filled_and_captured(X11WindowId window, unsigned long colour) {
    // The background pixel affects later painting and not what the window shows now, so the window
    // is cleared to repaint it.
    XSetWindowBackground(display_, static_cast<Window>(window), colour);
    XClearWindow(display_, static_cast<Window>(window));
    // The server keeps no order between requests of different connections. The sync makes sure
    // that the colour is in place before the second connection captures.
    XSync(display_, False);
    auto connection = X11Connection::open_default();
    if (!connection) return std::unexpected(connection.error());
    return connection->capture(window);
  }
};

TEST_F(RetainedEditorTest, APrivateEditorLivesInItsHiddenBackgroundParent) {
  // Declared before the editor so that it is destroyed after it: an editor with a slot gives that
  // slot back when it goes.
  EditorWindowTable table;
  auto editor = RetainedEditor::create(std::nullopt, &table);
  ASSERT_TRUE(editor.has_value()) << editor.error().text();
  EXPECT_TRUE(editor->detached());
  EXPECT_EQ(editor->slot(), std::optional<std::size_t>(0));
  EXPECT_EQ(parent_of(editor->container()), editor->background_parent());
  EXPECT_EQ(parent_of(editor->background_parent()), DefaultRootWindow(display_)) << "a top-level window";
  EXPECT_EQ(map_state(editor->background_parent()), IsUnmapped);
  EXPECT_EQ(map_state(editor->container()), IsUnviewable) << "mapped inside an unmapped parent";
  // The editor counts as detached from the start, but its parent is still unmapped. This call is
  // what maps the parent and so makes the container viewable.
  ASSERT_TRUE(editor->detach().has_value());
  EXPECT_EQ(map_state(editor->background_parent()), IsViewable) << "shown where the capture reads it";
  EXPECT_EQ(map_state(editor->container()), IsViewable);
}

TEST_F(RetainedEditorTest, TheContainerMovesBetweenHostWindowsAndItsBackgroundParent) {
  const Window first = host_window();
  const Window second = host_window();
  // The test passes no table, so the editor has no slot and its background parent belongs far off
  // the screen.
  auto editor = RetainedEditor::create(first, nullptr);
  ASSERT_TRUE(editor.has_value()) << editor.error().text();
  EXPECT_FALSE(editor->detached());
  EXPECT_EQ(editor->slot(), std::nullopt);
  EXPECT_EQ(parent_of(editor->container()), first);
  EXPECT_EQ(map_state(editor->container()), IsViewable);

  ASSERT_TRUE(editor->detach().has_value());
  EXPECT_TRUE(editor->detached());
  EXPECT_EQ(parent_of(editor->container()), editor->background_parent());
  // Shown only far off the screen, where the server keeps its image for a capture.
  EXPECT_EQ(map_state(editor->background_parent()), IsViewable);
  const auto away = attributes(editor->background_parent());
  ASSERT_TRUE(away);
  EXPECT_EQ(std::pair(away->x, away->y), (std::pair{-30000, -30000}));
  ASSERT_TRUE(editor->detach().has_value()) << "detaching twice is harmless";
  EXPECT_EQ(parent_of(editor->container()), editor->background_parent());

  // One call moves the container to the new host and hides the background parent again, so an
  // empty window does not remain shown.
  ASSERT_TRUE(editor->attach(second).has_value());
  EXPECT_FALSE(editor->detached());
  EXPECT_EQ(parent_of(editor->container()), second);
  EXPECT_EQ(map_state(editor->container()), IsViewable);
  EXPECT_EQ(map_state(editor->background_parent()), IsUnmapped);

  // Visibility acts on the container, which keeps its place in the host's window.
  ASSERT_TRUE(editor->set_visible(false).has_value());
  EXPECT_EQ(map_state(editor->container()), IsUnmapped);
  ASSERT_TRUE(editor->set_visible(true).has_value());
  EXPECT_EQ(map_state(editor->container()), IsViewable);

  // The ids are copied now because the editor that knows them is about to be destroyed.
  const X11WindowId container = editor->container();
  const X11WindowId background = editor->background_parent();
  // Putting an error into the result destroys the editor it held. The test's own connection stays
  // open and can ask the server what is left.
  editor = base::Result<RetainedEditor, RetainedEditorError>(std::unexpected(RetainedEditorError{}));
  EXPECT_FALSE(attributes(container).has_value()) << "destroyed with its owner";
  EXPECT_FALSE(attributes(background).has_value());
  EXPECT_TRUE(attributes(second).has_value()) << "the host's window stays";
  XDestroyWindow(display_, first);
  XDestroyWindow(display_, second);
}

// A host window that another window covers in part: the capture reads the editor's own image, not
// what lies over it on the screen.
TEST_F(RetainedEditorTest, AnAttachedEditorIsCapturedWithoutTheWindowsAboveIt) {
  const Window host = host_window();
  auto editor = RetainedEditor::create(host, nullptr);
  ASSERT_TRUE(editor.has_value()) << editor.error().text();
  ASSERT_TRUE(editor->resize(200, 100));
  // Mapped after the host's window, so above it: over the editor's middle.
  const Window cover = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 50, 25, 100, 50, 0, 0, 0x00102030);
  // Xlib may hold this request back for a while; the sync in filled_and_captured is on the same
  // connection and so sends it before the capture.
  XMapRaised(display_, cover);
  auto captured = filled_and_captured(editor->container(), 0x00a0b0c0);
  ASSERT_TRUE(captured) << captured.error().text();
  ASSERT_EQ(std::pair(captured->width, captured->height), (std::pair{200u, 100u}));
  // All 20000 pixels must match. The cover measures 100 by 50, so an image containing the whole of
  // it would have at most 15000.
  EXPECT_EQ(std::count(captured->pixels.begin(), captured->pixels.end(), 0xa0b0c0u), 200 * 100)
      << "the editor's own colour everywhere, none of the window above it";
  XDestroyWindow(display_, cover);
  XDestroyWindow(display_, host);
}

// A server without Composite keeps no image of the editor: the capture says so instead of reading
// the screen, where the windows of other programs above it would go to whoever sees the picture.
class RetainedEditorWithoutCompositeTest : public RetainedEditorTest {
 protected:
  // GoogleTest calls the set-up found on the fixture class, so the tests of this fixture get a
  // server started with Composite turned off.
  static void SetUpTestSuite() { start_suite_display({"Composite"}); }
};

TEST_F(RetainedEditorWithoutCompositeTest, ACaptureFailsInsteadOfReadingTheScreen) {
  // Xlib demands these output arguments; their values are not used.
  int opcode = 0, event = 0, error = 0;
  ASSERT_FALSE(XQueryExtension(display_, "Composite", &opcode, &event, &error)) << "the server lacks Composite";
  const Window host = host_window();
  const Window cover = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 50, 25, 100, 50, 0, 0, 0x00102030);
  XMapRaised(display_, cover);
  // The two editors fail for different reasons: the attached one is viewable but has no image of
  // its own, while the detached one is not viewable at all.
  auto attached = RetainedEditor::create(host, nullptr);
  auto detached = RetainedEditor::create(std::nullopt, nullptr);
  ASSERT_TRUE(attached && detached);
  ASSERT_TRUE(attached->resize(200, 100));
  ASSERT_TRUE(detached->detach().has_value());
  auto captured = filled_and_captured(attached->container(), 0x00a0b0c0);
  // The message is evaluated only when the assertion fails, which is when there are pixels to
  // count.
  ASSERT_FALSE(captured.has_value()) << "read " << captured->pixels.size() << " pixels off the screen";
  EXPECT_EQ(captured.error().kind, X11Error::Kind::no_own_image);
  EXPECT_EQ(captured.error().text(),
            "the X server keeps no image of the window of its own (it lacks the Composite extension, or nothing "
            "redirects the window), and the screen would show the windows above it");
  // Without an image of its own the background parent is never shown, so nothing of it is read.
  auto away = filled_and_captured(detached->container(), 0x00a0b0c0);
  ASSERT_FALSE(away.has_value());
  EXPECT_EQ(away.error().kind, X11Error::Kind::not_viewable);
  XDestroyWindow(display_, cover);
  XDestroyWindow(display_, host);
}

TEST_F(RetainedEditorTest, SizesWithinTheEditorBounds) {
  struct SizeCase {
    std::uint32_t width, height;
    bool accepted;
  };
  auto editor = RetainedEditor::create(std::nullopt, nullptr);
  ASSERT_TRUE(editor.has_value()) << editor.error().text();
  // A side may be 1 to 8192, but the sides alone do not decide: 8192x4096, which is 33554432
  // pixels, passes, and 8192x4097 is refused although each side is in range.
  for (const SizeCase& c : {SizeCase{1, 1, true}, SizeCase{8192, 4096, true}, SizeCase{4096, 8192, true},
                            SizeCase{8192, 4097, false}, SizeCase{0, 100, false}, SizeCase{100, 0, false},
                            SizeCase{8193, 1, false}, SizeCase{1, 8193, false}, SizeCase{640, 480, true}}) {
    auto resized = editor->resize(c.width, c.height);
    EXPECT_EQ(resized.has_value(), c.accepted) << c.width << "x" << c.height;
    if (!resized) {
      EXPECT_EQ(resized.error().text(), "Retained editor size is outside host bounds");
      // After a refusal the container keeps an earlier size, so there is nothing to compare with
      // this row.
      continue;
    }
    auto found = attributes(editor->container());
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(static_cast<std::uint32_t>(found->width), c.width);
    EXPECT_EQ(static_cast<std::uint32_t>(found->height), c.height);
  }
  EXPECT_EQ(attributes(editor->container())->width, 640) << "a refused size leaves the last one";
}

TEST_F(RetainedEditorTest, AParentThatIsNoWindowIsRefused) {
  // The X protocol keeps the top three bits of an id zero. This one has two of them set, so no
  // window can have it.
  const X11WindowId nothing = 0x7ffffff0;
  auto refused = RetainedEditor::create(nothing, nullptr);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text(), "Editor attachment must belong to this process and UI thread");

  auto editor = RetainedEditor::create(std::nullopt, nullptr);
  ASSERT_TRUE(editor.has_value()) << editor.error().text();
  auto attached = editor->attach(nothing);
  ASSERT_FALSE(attached.has_value());
  EXPECT_EQ(attached.error().text(), "Editor attachment must belong to this process and UI thread");
  // The refused attach must leave the editor as it was, in its background parent and ready for
  // another try.
  EXPECT_TRUE(editor->detached());
  EXPECT_EQ(parent_of(editor->container()), editor->background_parent());
}

TEST_F(RetainedEditorTest, OnlyTheCreatingThreadMayUseIt) {
  const Window host = host_window();
  auto editor = RetainedEditor::create(std::nullopt, nullptr);
  ASSERT_TRUE(editor.has_value()) << editor.error().text();
  std::vector<std::string> texts;
  // Each call has arguments that would be accepted on the creating thread, so the thread is the
  // one reason to refuse. The texts are gathered here and compared after the join, when a single
  // thread touches the vector.
  std::thread([&] {
    texts.push_back(editor->attach(host).error().text());
    texts.push_back(editor->detach().error().text());
    texts.push_back(editor->resize(100, 100).error().text());
    texts.push_back(editor->set_visible(false).error().text());
  }).join();
  for (const std::string& text : texts) EXPECT_EQ(text, "Retained editor called from another thread");
  EXPECT_EQ(parent_of(editor->container()), editor->background_parent());
  // The same call with the same window succeeds on the creating thread, and so the refusals above
  // left the editor usable.
  EXPECT_TRUE(editor->attach(host).has_value());
  XDestroyWindow(display_, host);
}

TEST_F(RetainedEditorTest, AThreadHoldsAtMost16PrivateEditors) {
  EditorWindowTable table;
  std::vector<RetainedEditor> editors;
  for (int i = 0; i < 16; ++i) {
    auto editor = RetainedEditor::create(std::nullopt, &table);
    ASSERT_TRUE(editor.has_value()) << i << ": " << editor.error().text();
    // Moving an editor moves its slot along. The moved-from object is destroyed at the end of each
    // round, and the count of 16 below shows that this frees nothing.
    editors.push_back(std::move(*editor));
  }
  EXPECT_EQ(table.in_use(), 16u);
  auto seventeenth = RetainedEditor::create(std::nullopt, &table);
  ASSERT_FALSE(seventeenth.has_value());
  EXPECT_EQ(seventeenth.error().text(), "At most 16 private native editors may be open in this process");
  auto not_private = RetainedEditor::create(std::nullopt, nullptr);
  EXPECT_TRUE(not_private.has_value()) << "an editor in a host window takes no slot";

  // Read before the erase, since afterwards index 5 is a different editor.
  const std::optional<std::size_t> freed = editors[5].slot();
  // Erasing shifts the ten later editors down by move assignment. Each must hand over its own slot
  // and release just the one of the erased editor, which the count of 15 confirms.
  editors.erase(editors.begin() + 5);
  EXPECT_EQ(table.in_use(), 15u);
  auto again = RetainedEditor::create(std::nullopt, &table);
  ASSERT_TRUE(again.has_value()) << again.error().text();
  // The lowest gap is filled again, so a freed slot can be used by the next editor.
  EXPECT_EQ(again->slot(), freed);
}

TEST(RetainedEditorPosition, CascadedBySlotAndKeptOnTheScreen) {
  struct Case {
    std::optional<std::size_t> slot;
    std::uint32_t width, height;
    std::pair<std::int32_t, std::int32_t> position;
  };
  // The wanted place is 20 + 8 * slot across and 40 + 8 * slot down, so slot 2 gives 36 and 56. It
  // is then held 4 pixels inside the screen: slot 3 with width 1880 wants 44 but gets 1920 - 1880
  // - 4 = 36. When the window is too large for both margins, the left or top one wins: width 1913
  // would give 3 and becomes 4. Without a slot the place is the fixed one off the screen.
  const Case cases[] = {
      {0, 800, 600, {20, 40}},        {2, 800, 600, {36, 56}},   {15, 800, 600, {140, 160}},
      {0, 1916, 600, {4, 40}},        {0, 1900, 1070, {16, 6}},  {0, 1913, 1073, {4, 4}},
      {3, 1880, 600, {36, 64}},
      {std::nullopt, 800, 600, {-30000, -30000}},
  };
  for (const auto& item : cases) {
    EXPECT_EQ(retained_editor_position(item.slot, item.width, item.height, 1920, 1080), item.position)
        << item.slot.value_or(99) << " " << item.width << "x" << item.height;
  }
}

TEST_F(RetainedEditorTest, DetachedPrivateEditorsSitAtTheirCascadedPlace) {
  EditorWindowTable table;
  auto first = RetainedEditor::create(std::nullopt, &table);
  auto second = RetainedEditor::create(std::nullopt, &table);
  auto third = RetainedEditor::create(std::nullopt, &table);
  auto other = RetainedEditor::create(std::nullopt, nullptr);
  ASSERT_TRUE(first && second && third && other);
  // The table lists the background parents in slot order, and the editor made without the table is
  // not in it.
  EXPECT_EQ(table.registered_windows(),
            (std::vector<X11WindowId>{first->background_parent(), second->background_parent(), third->background_parent()}));
  // The place depends on the size because of the screen's edges, so a resize has to put the
  // background parent in its place as well.
  ASSERT_TRUE(third->resize(800, 600));
  ASSERT_TRUE(other->resize(800, 600));
  const Screen* screen = DefaultScreenOfDisplay(display_);
  // Slot 2 belongs to the third editor. The screen size is read from the server, so the
  // expectation holds on a display of any size.
  const auto expected = retained_editor_position(2, 800, 600, static_cast<std::uint32_t>(WidthOfScreen(screen)),
                                                 static_cast<std::uint32_t>(HeightOfScreen(screen)));
  const auto placed = attributes(third->background_parent());
  ASSERT_TRUE(placed);
  EXPECT_EQ(std::pair(placed->x, placed->y), expected);
  EXPECT_EQ(placed->width, 800);
  const auto away = attributes(other->background_parent());
  ASSERT_TRUE(away);
  EXPECT_EQ(std::pair(away->x, away->y), (std::pair{-30000, -30000})) << "no slot: far off the screen";
  // Detached, the editor without a slot is shown there, in the image the server keeps of it.
  ASSERT_TRUE(other->detach());
  EXPECT_EQ(map_state(other->container()), IsViewable);
  auto far_away = filled_and_captured(other->container(), 0x00a0b0c0);
  ASSERT_TRUE(far_away) << far_away.error().text();
  EXPECT_EQ(std::pair(far_away->width, far_away->height), (std::pair{800u, 600u}));
  // The first and last pixels are opposite corners, so the image holds the window's full extent
  // although it lies off the screen.
  EXPECT_EQ(far_away->pixels.front(), 0xa0b0c0u);
  EXPECT_EQ(far_away->pixels.back(), 0xa0b0c0u);
  second = std::move(other);  // drops the editor of slot 1
  EXPECT_EQ(table.registered_windows(), (std::vector<X11WindowId>{first->background_parent(), third->background_parent()}));
}

TEST_F(RetainedEditorTest, TheEditorsOwnConnectionShowsAndWithdrawsWindowsAtOnce) {
  const Window host = host_window();
  const Window child = XCreateSimpleWindow(display_, host, 0, 0, 50, 50, 0, 0, 0);
  // The child must exist on the server before another connection names it.
  XSync(display_, False);
  auto connection = X11Connection::open_default();
  ASSERT_TRUE(connection.has_value()) << connection.error().text();
  const char* const atoms[] = {"BRINDLEX_TEST_ATOM"};
  ASSERT_TRUE(connection->intern_atoms(atoms).has_value());
  // With True, XInternAtom looks the name up without creating it, so a nonzero answer shows that
  // the other connection had already made the atom.
  EXPECT_NE(XInternAtom(display_, "BRINDLEX_TEST_ATOM", True), 0u) << "interned on the server";
  ASSERT_TRUE(connection->set_mapped(child, true).has_value());
  // The state is asked over the test's connection, so the server must have carried out the request
  // by the time set_mapped returned.
  EXPECT_EQ(map_state(child), IsViewable);
  ASSERT_TRUE(connection->withdraw(child).has_value());
  EXPECT_EQ(map_state(child), IsUnmapped);
  EXPECT_EQ(parent_of(child), DefaultRootWindow(display_));
  auto refused = connection->set_mapped(0x7ffffff0, true);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text(), "X server refused MapWindow");
  // Withdrawing moved the child to the root window, so destroying the host would no longer destroy
  // it too.
  XDestroyWindow(display_, child);
  XDestroyWindow(display_, host);
}

}  // namespace
}  // namespace brindlex::platform
