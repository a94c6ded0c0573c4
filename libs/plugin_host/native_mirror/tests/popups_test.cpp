// The popup rules on an in-memory window tree: attribution among editors sharing a thread, the
// 8-of-64 cut, stacking order, transparency, and keeping popups inside the viewport.
#include "brindlex/plugin_host/native_mirror/popups.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "fake_window_tree.hpp"

namespace brindlex::plugin_host::native_mirror {
namespace {

// A visible popup-style window with no owner and no parent. The cases start from it and change a
// single property, so the result can be traced to that property.
FakeWindow menu() {
  FakeWindow window;
  window.popup = true;
  return window;
}

// Two editors on one thread: each a retained top-level background window holding its container.
struct TwoEditors {
  // The tree must stay the first member: members are initialised in declaration order, and the ids
  // below come from calls to tree.add.
  FakeTree tree;
  WindowId first_background = tree.add({.class_name = "Background"});
  WindowId first = tree.add({.class_name = "Container", .parent = first_background});
  WindowId second_background = tree.add({.class_name = "Background"});
  WindowId second = tree.add({.class_name = "Container", .parent = second_background});
  // Holds the top-level backgrounds, not the containers, while collect_popups is asked about a
  // container.
  std::vector<WindowId> retained{first_background, second_background};
};

// Each row gets fresh editors and a fresh memo, then popups are collected for the first editor and
// after that for the second. The two counts together show whether a window went to one editor, to
// both or to neither.
TEST(Popups, AttributionTable) {
  struct Case {
    const char* name;
    std::function<void(TwoEditors&, PopupOwnerMemo&)> set_up;  // adds the windows and sets the memo
    // When false, an empty list is passed. An ownerless menu then counts for both editors, since
    // nothing tells collect_popups that they share the thread.
    bool with_retained;
    std::size_t of_first;  // popups of the first editor
    std::size_t of_second;
  };
  const std::vector<Case> cases = {
      {"a menu with no retained editors belongs to every editor",
       [](TwoEditors& e, PopupOwnerMemo&) { e.tree.add(menu()); }, false, 1, 1},
      {"a menu owned by the second editor's background is the second's only",
       [](TwoEditors& e, PopupOwnerMemo&) {
         auto window = menu();
         window.owner = e.second_background;
         e.tree.add(window);
       },
       true, 0, 1},
      {"an owner chain of two steps reaches the first editor",
       [](TwoEditors& e, PopupOwnerMemo&) {
         auto parent_menu = menu();
         parent_menu.owner = e.first;
         // The submenu's owner is the menu's id, and the menu's owner is the first container.
         // Following submenu, menu, container gives both popups to the first editor, hence 2 and
         // 0.
         const WindowId submenu_owner = e.tree.add(parent_menu);
         auto submenu = menu();
         submenu.owner = submenu_owner;
         e.tree.add(submenu);
       },
       true, 2, 0},
      {"an ownerless menu goes to the editor taking input, and stays there",
       [](TwoEditors& e, PopupOwnerMemo& memo) {
         // With retained editors and no owner to follow, the editor taking input is the only clue.
         // The loop below moves input to the second editor before collecting for it, so a count of
         // 0 there shows that the memo kept the first answer.
         memo.set_current_input_editor(e.first);
         e.tree.add(menu());
       },
       true, 1, 0},
      {"an ownerless menu with no editor taking input belongs to none",
       [](TwoEditors& e, PopupOwnerMemo&) { e.tree.add(menu()); }, true, 0, 0},
      {"a transparent overlay is never a popup",
       [](TwoEditors& e, PopupOwnerMemo&) {
         auto overlay = menu();
         overlay.transparent = true;
         e.tree.add(overlay);
       },
       false, 0, 0},
      {"a hidden menu is not a popup",
       [](TwoEditors& e, PopupOwnerMemo&) {
         auto hidden = menu();
         hidden.visible = false;
         e.tree.add(hidden);
       },
       false, 0, 0},
      {"a captioned tool of the first editor's class is a linked tool without popup style",
       [](TwoEditors& e, PopupOwnerMemo&) { e.tree.add({.captioned = true, .class_name = "Tool", .owner = e.first}); },
       true, 1, 0},
      {"a captioned window of a '#' class is no tool, and without popup style no popup",
       [](TwoEditors& e, PopupOwnerMemo&) { e.tree.add({.captioned = true, .class_name = "#32770", .owner = e.first}); },
       true, 0, 0},
      {"a captioned '#' class with popup style is still a popup",
       [](TwoEditors& e, PopupOwnerMemo&) {
         // Differs from the row before only in the popup style. The '#' class rules out the linked
         // tool, but the popup style is enough by itself.
         e.tree.add({.captioned = true, .popup = true, .class_name = "#32770", .owner = e.first});
       },
       true, 1, 0},
      {"a menu of another process is dropped",
       [](TwoEditors& e, PopupOwnerMemo&) {
         auto other = menu();
         other.foreign = true;
         e.tree.add(other);
       },
       false, 0, 0},
      {"retained editor windows are nobody's popups, even menu-like ones",
       [](TwoEditors& e, PopupOwnerMemo&) {
         // Changes the existing backgrounds in place, so they look like menus while still being on
         // the retained list, which wins.
         e.tree[e.first_background].popup = true;
         e.tree[e.second_background].popup = true;
       },
       true, 0, 0},
  };
  for (const auto& item : cases) {
    SCOPED_TRACE(item.name);
    TwoEditors editors;
    PopupOwnerMemo memo;
    item.set_up(editors, memo);
    const std::vector<WindowId> none;
    const auto retained = item.with_retained ? std::span<const WindowId>(editors.retained) : std::span<const WindowId>(none);
    // This call has to come before the input moves on, because it is what enters an ownerless
    // popup in the memo.
    auto first = collect_popups(editors.tree, editors.first, retained, memo);
    // Input moves on: a popup already remembered stays with its editor.
    if (memo.current_input_editor() != 0) memo.set_current_input_editor(editors.second);
    // Same tree and same memo as for the first editor, so a popup attributed there must not be
    // counted again here.
    auto second = collect_popups(editors.tree, editors.second, retained, memo);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->size(), item.of_first);
    EXPECT_EQ(second->size(), item.of_second);
  }
}

// Eight popups and 64 top-level windows are both still accepted; one more of either is an error,
// not a shortened list.
TEST(Popups, EightOfSixtyFourAndStackingOrder) {
  FakeTree tree;
  const WindowId container = tree.add({.class_name = "Container"});
  PopupOwnerMemo memo;
  std::vector<WindowId> menus;
  for (int index = 0; index < 8; ++index) menus.push_back(tree.add(menu()));
  // Without this the creation order and the stacking order would be the same, and a result sorted
  // by age would pass.
  tree.raise(menus[2]);  // now the top-most
  PopupTopology topology;
  auto eight = collect_popups(tree, container, {}, memo, &topology);
  ASSERT_TRUE(eight);
  EXPECT_EQ(eight->size(), 8U);
  EXPECT_EQ(eight->back(), menus[2]) << "top-most last";
  EXPECT_EQ(eight->front(), menus[0]) << "bottom-most first";
  EXPECT_EQ(topology.kept, 8U);
  // The container is visible and top-level too: 8 menus and 1 container make 9, of which 8 were
  // kept.
  EXPECT_EQ(topology.visible, 9U);

  const WindowId ninth = tree.add(menu());
  auto nine = collect_popups(tree, container, {}, memo);
  ASSERT_FALSE(nine);
  EXPECT_EQ(nine.error().text(), kTooManyPopups);
  // Leaves the container and 8 menus, 9 windows. With the 55 hidden ones below that makes exactly
  // 64, which passes, and the one after them is the 65th.
  tree.remove(ninth);

  // 64 top-level windows are read; a 65th is too many, even when it is no popup.
  for (int index = 0; index < 55; ++index) tree.add({.visible = false});
  EXPECT_TRUE(collect_popups(tree, container, {}, memo));
  tree.add({.visible = false});
  auto crowded = collect_popups(tree, container, {}, memo);
  ASSERT_FALSE(crowded);
  EXPECT_EQ(crowded.error().text(), kTooManyPopups);
}

TEST(Popups, TransparencyIsAskedAtTheCentre) {
  FakeTree tree;
  const WindowId container = tree.add({});
  auto overlay = menu();
  // The odd sizes show the rounding: 10 + 101 / 2 = 60 and 20 + 51 / 2 = 45 in whole numbers.
  // Halving the far edges or rounding up would ask about another point.
  overlay.rectangle = {10, 20, 101, 51};
  tree.add(overlay);
  PopupOwnerMemo memo;
  ASSERT_TRUE(collect_popups(tree, container, {}, memo));
  // One question for two windows: the container is not a popup and is not asked about.
  ASSERT_EQ(tree.centres_asked.size(), 1U);
  EXPECT_EQ(tree.centres_asked[0], (std::pair<std::int32_t, std::int32_t>{60, 45}));
}

TEST(Popups, MemoForgetsGoneWindowsAndDroppedEditorsAndHoldsSixtyFour) {
  FakeTree tree;
  PopupOwnerMemo memo;
  // The memo takes the editor's id as a plain value; 1000 is not a window of this tree, and that
  // does not matter here.
  memo.set_current_input_editor(1000);
  std::vector<WindowId> popups;
  for (int index = 0; index < 64; ++index) popups.push_back(tree.add(menu()));
  // Asking is also what records: each ownerless popup goes to the editor taking input and fills
  // one entry, 64 in all.
  for (const WindowId popup : popups) EXPECT_TRUE(memo.belongs(tree, popup, 1000));
  EXPECT_EQ(memo.size(), 64U);
  const WindowId late = tree.add(menu());
  EXPECT_FALSE(memo.belongs(tree, late, 1000)) << "a full memo attributes to no editor";
  // Nobody tells the memo that the window has gone. It finds out from the tree on the next
  // question, and the freed entry is then used for the late popup.
  tree.remove(popups[0]);
  EXPECT_TRUE(memo.belongs(tree, late, 1000)) << "the gone window's entry was pruned";
  // Drops the editor's entries and also its place as the editor taking input. If only the entries
  // went, the next question would attribute the popup to the dropped editor again.
  memo.forget(1000);
  EXPECT_EQ(memo.size(), 0U);
  EXPECT_FALSE(memo.belongs(tree, late, 1000)) << "no editor is taking input any more";
}

TEST(Popups, PopupInFrontContainingAWindow) {
  FakeTree tree;
  const WindowId lower = tree.add(menu());
  const WindowId upper = tree.add(menu());
  // A child of the upper popup, so the search has to climb from the item to the popup that holds
  // it.
  const WindowId item = tree.add({.parent = upper});
  const std::vector<WindowId> tracked{lower, upper};
  EXPECT_EQ(popup_containing(tree, tracked, item), upper);
  EXPECT_EQ(popup_containing(tree, tracked, lower), lower);
  // Hiding the upper popup leaves the item in no popup at all; the lower one is not offered in its
  // place.
  tree[upper].visible = false;
  EXPECT_EQ(popup_containing(tree, tracked, item), std::nullopt);
}

// The viewport is 400 x 300 at (1000, 500) on the screen.
TEST(Popups, KeptInsideTheViewport) {
  struct Case {
    const char* name;
    // Given in screen coordinates, as is `after`, whereas `placed` is relative to the viewport.
    // For the right edge: 1380 + 50 = 1430 is beyond 1000 + 400, so the window moves to 1350 and
    // is reported at 350.
    WindowRectangle popup;
    bool unmovable;
    std::optional<PopupPlacement> placed;
    std::optional<std::string_view> error;
    // Where the window really stands in the tree afterwards. It is checked for the errors as well,
    // where the window must be left where it was.
    WindowRectangle after;
  };
  const std::vector<Case> cases = {
      {"inside stays", {1100, 600, 50, 40}, false, PopupPlacement{100, 100, 50, 40}, {}, {1100, 600, 50, 40}},
      {"past the right edge moves left", {1380, 600, 50, 40}, false, PopupPlacement{350, 100, 50, 40}, {}, {1350, 600, 50, 40}},
      {"above and left moves in", {900, 400, 50, 40}, false, PopupPlacement{0, 0, 50, 40}, {}, {1000, 500, 50, 40}},
      {"wider than the viewport sits at its left", {1200, 600, 500, 40}, false, PopupPlacement{0, 100, 500, 40}, {},
       {1000, 600, 500, 40}},
      {"empty is skipped", {1100, 600, 0, 40}, false, std::nullopt, {}, {1100, 600, 0, 40}},
      {"one that cannot move", {1380, 600, 50, 40}, true, std::nullopt, kPopupNotKeptInside, {1380, 600, 50, 40}},
      {"larger than the capture bound", {1000, 500, 1700, 40}, false, std::nullopt, kPopupTooLarge, {1000, 500, 1700, 40}},
  };
  for (const auto& item : cases) {
    SCOPED_TRACE(item.name);
    FakeTree tree;
    auto window = menu();
    window.rectangle = item.popup;
    window.unmovable = item.unmovable;
    const WindowId popup = tree.add(window);
    auto placed = place_popup(tree, popup, 1000, 500, 400, 300);
    // A row expects either an error or a placement. The empty popup is a success that holds
    // nullopt, which is not the same as an error.
    if (item.error) {
      ASSERT_FALSE(placed);
      EXPECT_EQ(placed.error().text(), *item.error);
    } else {
      ASSERT_TRUE(placed);
      EXPECT_EQ(*placed, item.placed);
    }
    EXPECT_EQ(tree[popup].rectangle, item.after);
  }
}

}  // namespace
}  // namespace brindlex::plugin_host::native_mirror
