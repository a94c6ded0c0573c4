/*
 * Checks how the menu search picks, focuses and activates an item, using an in-memory
 * accessibility tree instead of a real window. Each test adds nodes below node 0, optionally names
 * an element reported under the point or a call that must fail, then runs the search through one
 * shared helper. The tree records what was focused, expanded and invoked and counts bounds reads
 * and comparisons, so a test can check the search's route as well as its answer. Activation takes
 * two calls: the first returns an identity, and the second passes it back so that the same item is
 * confirmed before it is acted on. The records and counters last as long as the tree, so a second
 * search on one tree adds to them.
 */
#include "brindlex/plugin_host/editor/menu_search.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace brindlex::plugin_host::editor {
namespace {

using platform::AutomationElement;
using platform::AutomationElementRef;
using platform::AutomationError;
using platform::ScreenRect;

constexpr std::int32_t kMenuItem = platform::kMenuItemControlType;
// The default type of a node. It differs from the menu item type, so a plain node serves as a
// container or filler and is not itself a match.
constexpr std::int32_t kPane = 50033;

// An accessibility tree of plain nodes; node 0 is the window's element. Any call can be made to
// fail by name, and the test reads what the search did.
class FakeTree final : public platform::AutomationTree {
 public:
  // A node is linked in two independent ways: children drives the downward walk, raw_parent the
  // upward one. Tests set them apart to make elements that can be reached from one direction only.
  struct Node {
    ScreenRect bounds;
    std::int32_t control_type = kPane;
    std::vector<int> children = {};  // control view
    // -1 means no parent, which ends the upward walk with a null element.
    int raw_parent = -1;
    bool enabled = true;
    // Left empty, this is filled in by add(), so a test that needs a truly empty id must clear it
    // after adding the node.
    std::vector<std::int32_t> runtime_id = {};
    // The order is expand_collapse, then invoke; both are present unless a test says otherwise.
    platform::AutomationPatterns patterns{true, true};
    // The activation cases below label the values: 0 collapsed, 1 expanded, 2 partly expanded, 3
    // leaf.
    std::int32_t state = 0;
  };

  // Returns the new node's index, which is its name in the rest of the test. With parent -1 the
  // node joins no children list and keeps the raw_parent the caller gave it, which is how a node
  // outside the control view is made.
  int add(Node node, int parent) {
    nodes.push_back(std::move(node));
    const int index = static_cast<int>(nodes.size()) - 1;
    // The last part equals the index, and found_index() relies on this to turn an identity back
    // into a node.
    if (nodes[index].runtime_id.empty()) nodes[index].runtime_id = {42, index};
    if (parent >= 0) {
      // Siblings stand in the order they were added, so the order of add() calls decides which
      // overlapping item the search meets first.
      nodes[parent].children.push_back(index);
      nodes[index].raw_parent = parent;
    }
    return index;
  }
  int add_item(ScreenRect bounds, int parent) { return add(Node{.bounds = bounds, .control_type = kMenuItem}, parent); }

  std::vector<Node> nodes{Node{.bounds = {0, 0, 400, 400}}};
  int reported = -1;
  std::set<std::string> failing;
  int focused = -1;
  int expanded = -1;
  int invoked = -1;
  // Counts cached_bounds() calls, failed ones included, as the measure of how many elements the
  // search looked at.
  int examined = 0;
  int compared = 0;

  base::Result<AutomationElementRef, AutomationError> window_element(platform::NativeWindowHandle) override {
    if (auto failed = fail("window_element")) return std::unexpected(*failed);
    return ref(0);
  }
  // The point is ignored: the reported element is returned wherever the search asks, and null when
  // none is set.
  AutomationElementRef element_at(std::int32_t, std::int32_t) override { return reported >= 0 ? ref(reported) : nullptr; }
  base::Result<void, AutomationError> prepare_raw_view() override {
    if (auto failed = fail("prepare_raw_view")) return std::unexpected(*failed);
    return {};
  }
  // Compares indexes because ref() makes a new object on every call, so two references to one node
  // have different addresses.
  base::Result<bool, AutomationError> same_element(const AutomationElement& a, const AutomationElement& b) override {
    ++compared;
    if (auto failed = fail("same_element")) return std::unexpected(*failed);
    return index(a) == index(b);
  }
  AutomationElementRef raw_parent(const AutomationElement& e) override {
    const int parent = nodes[index(e)].raw_parent;
    return parent >= 0 ? ref(parent) : nullptr;
  }
  AutomationElementRef first_child(const AutomationElement& e) override {
    const auto& children = nodes[index(e)].children;
    return children.empty() ? nullptr : ref(children.front());
  }
  AutomationElementRef next_sibling(const AutomationElement& e) override {
    const int self = index(e);
    const int parent = nodes[self].raw_parent;
    if (parent < 0) return nullptr;
    const auto& siblings = nodes[parent].children;
    // Stopping one short of the end gives the last sibling no successor and also copes with an
    // empty list. A node whose parent does not list it matches nothing and gets null as well.
    for (std::size_t i = 0; i + 1 < siblings.size(); ++i) {
      if (siblings[i] == self) return ref(siblings[i + 1]);
    }
    return nullptr;
  }
  base::Result<ScreenRect, AutomationError> cached_bounds(const AutomationElement& e) override {
    ++examined;
    if (auto failed = fail("cached_bounds")) return std::unexpected(*failed);
    return nodes[index(e)].bounds;
  }
  base::Result<std::int32_t, AutomationError> cached_control_type(const AutomationElement& e) override {
    if (auto failed = fail("cached_control_type")) return std::unexpected(*failed);
    return nodes[index(e)].control_type;
  }
  base::Result<bool, AutomationError> is_enabled(const AutomationElement& e) override {
    if (auto failed = fail("is_enabled")) return std::unexpected(*failed);
    return nodes[index(e)].enabled;
  }
  base::Result<std::vector<std::int32_t>, AutomationError> runtime_id(const AutomationElement& e) override {
    if (auto failed = fail("runtime_id")) return std::unexpected(*failed);
    return nodes[index(e)].runtime_id;
  }
  platform::AutomationPatterns patterns(const AutomationElement& e) override { return nodes[index(e)].patterns; }
  base::Result<std::int32_t, AutomationError> expand_collapse_state(const AutomationElement& e) override {
    if (auto failed = fail("expand_collapse_state")) return std::unexpected(*failed);
    return nodes[index(e)].state;
  }
  base::Result<void, AutomationError> expand(const AutomationElement& e) override {
    if (auto failed = fail("expand")) return std::unexpected(*failed);
    // Recorded after the failure check, so a call made to fail leaves the record at -1.
    expanded = index(e);
    return {};
  }
  base::Result<void, AutomationError> invoke(const AutomationElement& e) override {
    if (auto failed = fail("invoke")) return std::unexpected(*failed);
    invoked = index(e);
    return {};
  }
  // Has no result to return, so unlike most calls here it cannot be made to fail by name.
  void set_focus(const AutomationElement& e) override { focused = index(e); }

 private:
  struct Element final : AutomationElement {
    explicit Element(int i) : index(i) {}
    int index;
  };
  static AutomationElementRef ref(int i) { return std::make_shared<Element>(i); }
  // The cast is valid because the elements handed out by this tree all come from ref().
  static int index(const AutomationElement& e) { return static_cast<const Element&>(e).index; }
  std::optional<AutomationError> fail(const std::string& call) const {
    // The status is 0x80004005 when read as an unsigned 32-bit number, the form the error text is
    // expected to show.
    if (failing.contains(call)) return AutomationError{call, -2147467259};
    return std::nullopt;
  }
};

using Search = base::Result<std::optional<MenuItemIdentity>, AutomationError>;

// The defaults make this a first call: nothing to confirm, and focus wanted. The window handle
// passed on is arbitrary, since the fake's window_element() ignores it.
Search search(FakeTree& tree, std::int32_t x, std::int32_t y, const std::optional<MenuItemIdentity>& previous = std::nullopt,
              bool focus = true) {
  return menu_item_at_point(tree, 1, x, y, previous, focus);
}

// The item the search settled on, or -1 for none; an error fails the test.
int found_index(const Search& result) {
  EXPECT_TRUE(result.has_value()) << result.error().text();
  if (!result.has_value() || !result->has_value()) return -1;
  // Gives the node index only while the id still ends in it, so tests that replace the whole id
  // check the result directly.
  return (*result)->runtime_id.back();
}

TEST(MenuSearch, FindsAndFocusesTheItemUnderThePointWithoutActivatingIt) {
  FakeTree tree;
  const int menu = tree.add({.bounds = {10, 10, 210, 110}}, 0);
  tree.add_item({10, 10, 210, 30}, menu);
  const int second = tree.add_item({10, 30, 210, 50}, menu);
  // The point lies in the menu pane and the second item; the first item ends at y 30.
  auto result = search(tree, 50, 35);
  ASSERT_EQ(found_index(result), second);
  EXPECT_EQ((*result)->bounds, (ScreenRect{10, 30, 210, 50}));
  EXPECT_EQ((*result)->runtime_id, (std::vector<std::int32_t>{42, second}));
  EXPECT_EQ(tree.focused, second);
  EXPECT_EQ(tree.expanded, -1);
  EXPECT_EQ(tree.invoked, -1);
}

// Bounds are half-open: the item covers x from 10 to 209 and y from 30 to 49, so neighbouring
// items that share an edge never both contain a point.
TEST(MenuSearch, PointsOnTheRightOrBottomEdgeAreOutside) {
  struct EdgeCase {
    std::int32_t x, y;
    bool inside;
  };
  for (const EdgeCase& c : {EdgeCase{10, 30, true}, EdgeCase{209, 49, true}, EdgeCase{210, 35, false},
                            EdgeCase{50, 50, false}, EdgeCase{9, 35, false}, EdgeCase{50, 29, false}}) {
    FakeTree tree;
    const int item = tree.add_item({10, 30, 210, 50}, 0);
    EXPECT_EQ(found_index(search(tree, c.x, c.y)), c.inside ? item : -1) << c.x << "," << c.y;
  }
  FakeTree negative;
  const int item = negative.add_item({-300, -20, -100, 0}, 0);
  // The default window starts at 0,0, so it is widened to take in the negative points as well.
  negative.nodes[0].bounds = {-400, -400, 400, 400};
  EXPECT_EQ(found_index(search(negative, -300, -20)), item);
  EXPECT_EQ(found_index(search(negative, -100, -10)), -1);
}

TEST(MenuSearch, LaterSiblingIsReachedFirstAndADisabledOneEndsTheSearch) {
  FakeTree tree;
  const int earlier = tree.add_item({0, 0, 100, 100}, 0);
  const int later = tree.add_item({0, 0, 100, 100}, 0);
  // Both items cover the point, so the answer shows the order of the walk: last sibling first.
  EXPECT_EQ(found_index(search(tree, 5, 5)), later);
  tree.nodes[later].enabled = false;
  EXPECT_EQ(found_index(search(tree, 5, 5)), -1) << "the earlier item " << earlier << " is not looked for";
  EXPECT_EQ(tree.focused, later) << "only the first search focused";
}

TEST(MenuSearch, AnElementsChildrenComeBeforeItsEarlierSiblings) {
  FakeTree tree;
  const int first_pane = tree.add({.bounds = {0, 0, 100, 100}}, 0);
  const int first_item = tree.add_item({0, 0, 100, 100}, first_pane);
  const int second_pane = tree.add({.bounds = {0, 0, 100, 100}}, 0);
  const int nested = tree.add_item({0, 0, 100, 100}, second_pane);
  EXPECT_EQ(found_index(search(tree, 5, 5)), nested) << "not " << first_item;
}

// The reported element is taken first when it or one of its first eight raw-view ancestors is the
// window's element; further up, the walk's own order holds.
TEST(MenuSearch, TheReportedItemComesFirstOnlyWithinNineComparedElements) {
  // Comparisons start with the reported element itself. With 7 links they run 1 for the element, 7
  // for the links and 1 for the window, 9 in all. With 8 links the ninth comparison falls on the
  // last link and the window is not reached.
  for (int hidden_levels = 7; hidden_levels <= 8; ++hidden_levels) {
    FakeTree tree;
    const int later = tree.add_item({0, 0, 100, 100}, -1);
    // A raw-view chain (not in the control view) from the window down to the reported item.
    int parent = 0;
    for (int level = 0; level < hidden_levels; ++level) {
      FakeTree::Node link{.bounds = {0, 0, 100, 100}};
      // Set before add(), which is given -1, so the link can be climbed from below but is not
      // listed among the window's children.
      link.raw_parent = parent;
      parent = tree.add(link, -1);
    }
    FakeTree::Node reported{.bounds = {0, 0, 100, 100}, .control_type = kMenuItem};
    reported.raw_parent = parent;
    const int reported_index = tree.add(reported, -1);
    // Now the ordinary item is the window's one child, so the downward walk can find it but not
    // the reported chain.
    tree.nodes[0].children = {later};
    tree.nodes[later].raw_parent = 0;
    tree.reported = reported_index;
    const int found = found_index(search(tree, 5, 5));
    if (hidden_levels == 7) {
      EXPECT_EQ(found, reported_index) << "root is the eighth ancestor";
      EXPECT_EQ(tree.compared, 9);
    } else {
      EXPECT_EQ(found, later) << "root is the ninth ancestor, beyond the comparisons";
      EXPECT_EQ(tree.compared, 9);
    }
  }
}

TEST(MenuSearch, AReportedElementWhoseChildrenAreItemsIsNotSearchedBelow) {
  FakeTree tree;
  const int pane = tree.add({.bounds = {0, 0, 100, 100}}, 0);
  tree.add_item({0, 0, 100, 100}, pane);
  // The pane keeps its raw_parent, so it can still be traced up to the window even though the walk
  // down from the window no longer meets it.
  tree.nodes[0].children.clear();  // reachable only as the reported element
  tree.reported = pane;
  EXPECT_EQ(found_index(search(tree, 5, 5)), -1);
  EXPECT_EQ(tree.examined, 2) << "the reported pane and the window";
}

TEST(MenuSearch, TheWalkStopsAtItsDepth) {
  for (int depth : {8, 9}) {
    FakeTree tree;
    int parent = 0;
    // The window is depth 0. For depth 8 the loop adds seven nested panes, which puts the item at
    // level 8.
    for (int level = 1; level < depth; ++level) parent = tree.add({.bounds = {0, 0, 100, 100}}, parent);
    const int item = tree.add_item({0, 0, 100, 100}, parent);
    EXPECT_EQ(found_index(search(tree, 5, 5)), depth <= 8 ? item : -1) << "item at depth " << depth;
  }
}

// Pending plus examined elements stay within 256, so the item is found as the 256th element
// examined; one more element anywhere in the tree, even one that misses the point, ends the search.
TEST(MenuSearch, TheWalkExaminesAtMost256Elements) {
  for (bool one_more : {false, true}) {
    FakeTree tree;
    const int item = tree.add_item({0, 0, 10, 10}, 0);  // first child: examined last
    int last = 0;
    // Window, item and 254 panes make exactly 256 elements.
    for (int i = 0; i < 254; ++i) last = tree.add({.bounds = {500, 500, 600, 600}}, 0);
    if (one_more) tree.add({.bounds = {500, 500, 600, 600}}, last);
    EXPECT_EQ(found_index(search(tree, 5, 5)), one_more ? -1 : item) << one_more;
    // With the extra node, the window is examined first and leaves 255 pending. The last pane is
    // examined second, leaving 254 pending; its child would make 2 + 254 + 1 = 257, so the search
    // ends there.
    EXPECT_EQ(tree.examined, one_more ? 2 : 256) << one_more;
  }
}

TEST(MenuSearch, ManyChildrenOverflowTheWorkListUnlessTheReportedElementIsTheItem) {
  // The window counts too: 1 + 255 children just fits in 256, while 1 + 256 does not.
  for (int children : {255, 256}) {
    FakeTree tree;
    const int item = tree.add_item({0, 0, 10, 10}, 0);
    for (int i = 1; i < children; ++i) tree.add({.bounds = {500, 500, 600, 600}}, 0);
    EXPECT_EQ(found_index(search(tree, 5, 5)), children <= 255 ? item : -1) << children << " children";
    // The reported item is tried before the window's children are gathered, so their number no
    // longer matters.
    tree.reported = item;
    EXPECT_EQ(found_index(search(tree, 5, 5)), item) << children << " children, item reported";
  }
}

TEST(MenuSearch, RuntimeIdsOfOneTo64PartsOnly) {
  struct IdCase {
    std::size_t parts;
    bool found;
  };
  for (const IdCase& c : {IdCase{0, false}, IdCase{1, true}, IdCase{64, true}, IdCase{65, false}}) {
    FakeTree tree;
    const int item = tree.add_item({0, 0, 10, 10}, 0);
    // Assigned after adding, because add() would replace an empty id. The parts no longer name the
    // node, so the focus record shows which item was taken.
    tree.nodes[item].runtime_id.assign(c.parts, 7);
    auto result = search(tree, 1, 1);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->has_value(), c.found) << c.parts << " parts";
    // An item refused for its id must not receive focus either.
    EXPECT_EQ(tree.focused, c.found ? item : -1) << c.parts << " parts";
  }
}

// The second call, with the identity from the first, activates the item as its pattern says.
TEST(MenuSearch, ConfirmedItemsAreActivatedByTheirPattern) {
  struct ActivationCase {
    const char* label;
    platform::AutomationPatterns patterns;
    std::int32_t state;
    bool found;
    bool expands;
    bool invokes;
  };
  // The expand state decides first: 0, 1 and 2 expand even when invoke is present, and a leaf
  // falls through to invoke if it has it. A leaf without invoke is still returned, with nothing
  // activated. Without the expand pattern the state plays no part.
  const ActivationCase cases[] = {
      {"collapsed submenu", {true, true}, 0, true, true, false},
      {"expanded submenu", {true, false}, 1, true, true, false},
      {"partly expanded", {true, true}, 2, true, true, false},
      {"leaf with invoke", {true, true}, 3, true, false, true},
      {"leaf without invoke", {true, false}, 3, true, false, false},
      {"unknown state", {true, true}, 4, false, false, false},
      {"invoke only", {false, true}, 0, true, false, true},
      {"no pattern", {false, false}, 0, false, false, false},
  };
  for (const ActivationCase& c : cases) {
    FakeTree tree;
    const int item = tree.add_item({0, 0, 10, 10}, 0);
    tree.nodes[item].patterns = c.patterns;
    tree.nodes[item].state = c.state;
    auto first = search(tree, 1, 1);
    ASSERT_TRUE(first.has_value()) << c.label;
    // An item with neither pattern is already passed over by the first call, so there is no
    // identity to confirm.
    if (!c.patterns.expand_collapse && !c.patterns.invoke) {
      EXPECT_FALSE(first->has_value()) << c.label;
      continue;
    }
    ASSERT_TRUE(first->has_value()) << c.label;
    EXPECT_EQ(tree.expanded, -1) << c.label;
    // Clears the focus left by the first call, so that any focusing by the second would show.
    tree.focused = -1;
    // The point differs from the first call's on purpose: the item's identity has to match, not
    // the position of the pointer.
    auto second = search(tree, 2, 2, **first, false);
    ASSERT_TRUE(second.has_value()) << c.label;
    EXPECT_EQ(second->has_value(), c.found) << c.label;
    EXPECT_EQ(tree.expanded, c.expands ? item : -1) << c.label;
    EXPECT_EQ(tree.invoked, c.invokes ? item : -1) << c.label;
    EXPECT_EQ(tree.focused, -1) << c.label << ": focus false with a previous identity";
  }
}

TEST(MenuSearch, AMovedOrDifferentItemIsNotActivated) {
  FakeTree tree;
  const int item = tree.add_item({0, 0, 10, 10}, 0);
  auto first = search(tree, 1, 1);
  ASSERT_TRUE(first.has_value() && first->has_value());
  MenuItemIdentity previous = **first;

  // Same size, moved down by one. The point 2,2 is still inside, so the refusal comes from
  // comparing bounds and not from missing the item.
  tree.nodes[item].bounds = {0, 1, 10, 11};
  EXPECT_EQ(found_index(search(tree, 2, 2, previous, false)), -1);
  tree.nodes[item].bounds = {0, 0, 10, 10};
  // The old id is a prefix of the new one, so a comparison that stopped at the shorter length
  // would wrongly match.
  tree.nodes[item].runtime_id = {42, item, 0};
  EXPECT_EQ(found_index(search(tree, 2, 2, previous, true)), -1);
  EXPECT_EQ(tree.focused, item) << "focus true focuses before comparing";
  EXPECT_EQ(tree.expanded, -1);
  EXPECT_EQ(tree.invoked, -1);
  // With id and bounds as they were, the same saved identity is accepted again; the earlier
  // refusals did not use it up.
  tree.nodes[item].runtime_id = {42, item};
  EXPECT_EQ(found_index(search(tree, 2, 2, previous, false)), item);
  EXPECT_EQ(tree.expanded, item);
}

TEST(MenuSearch, FailedCallsAreErrorsOrAbsorbedAsTheyShouldBe) {
  struct FailureCase {
    const char* call;
    bool reported;        // an element is reported under the point
    bool with_previous;   // the second, activating call
    bool is_error;
  };
  // Some calls matter in one situation only. Preparing the raw view fails the search when an
  // element is reported and is harmless otherwise; a failing expand does no harm on a first call,
  // which does not activate anything.
  const FailureCase cases[] = {
      {"window_element", false, false, true},   {"prepare_raw_view", true, false, true},
      {"prepare_raw_view", false, false, false}, {"same_element", true, false, true},
      {"cached_bounds", false, false, true},    {"cached_control_type", false, false, true},
      {"is_enabled", false, false, true},       {"runtime_id", false, false, true},
      {"expand_collapse_state", false, true, true}, {"expand", false, true, true},
      {"expand", false, false, false},
  };
  for (const FailureCase& c : cases) {
    FakeTree tree;
    const int item = tree.add_item({0, 0, 10, 10}, 0);
    if (c.reported) tree.reported = item;
    std::optional<MenuItemIdentity> previous;
    // Built by hand to equal what a first call would return for this item, so the activating call
    // can be tested alone.
    if (c.with_previous) previous = MenuItemIdentity{{42, item}, {0, 0, 10, 10}};
    tree.failing.insert(c.call);
    auto result = search(tree, 1, 1, previous, false);
    EXPECT_EQ(!result.has_value(), c.is_error) << c.call;
    if (!result.has_value()) {
      EXPECT_EQ(result.error().call, c.call);
      EXPECT_EQ(result.error().text(), std::string(c.call) + " failed with status 0x80004005");
    }
  }
  FakeTree invoking;
  const int leaf = invoking.add_item({0, 0, 10, 10}, 0);
  // A leaf state is needed to reach invoke; the default state 0 would expand the item instead.
  invoking.nodes[leaf].state = 3;
  invoking.failing.insert("invoke");
  auto result = search(invoking, 1, 1, MenuItemIdentity{{42, leaf}, {0, 0, 10, 10}}, false);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().call, "invoke");
}

}  // namespace
}  // namespace brindlex::plugin_host::editor
