// The editor's layout arithmetic: rack columns and height, the hosted editor area, the scroll bars
// around a fixed-size hosted editor, and the window that fits a hosted editor.
#include "brindlex/plugin_editor/editor_layout.hpp"

#include <gtest/gtest.h>

namespace brindlex::plugin_editor::editor_layout {
namespace {

TEST(EditorLayout, RackColumnsFollowTheWidth) {
  const struct {
    int width;
    int columns;
  } cases[] = {{360, 2}, {480, 2}, {581, 2}, {582, 3}, {751, 3}, {752, 4}, {1800, 4}};
  for (const auto& row : cases) EXPECT_EQ(rackColumns(row.width), row.columns) << row.width;
}

TEST(EditorLayout, RackRowsCountTheInsertsAndTheAddChip) {
  const struct {
    int inserts;
    int width;
    int height;
  } cases[] = {
      {0, 480, 42},   // one chip, "+ Effect...": one row and the status strip
      {1, 480, 42},   // two chips in two columns
      {2, 480, 66},   // three chips: a second row
      {7, 480, 114},  // eight chips, four rows
      {8, 480, 114},  // a full rack has no add chip
      {7, 752, 66},   // four columns
      {3, 752, 42},
  };
  for (const auto& row : cases) EXPECT_EQ(rackHeight(row.inserts, row.width), row.height) << row.inserts << " at " << row.width;
}

TEST(EditorLayout, TheHostedAreaLiesBetweenTheControlsAndTheRack) {
  EXPECT_EQ(hostedEditorArea(480, 390, 0), juce::Rectangle<int>(16, 140, 448, 358 - 124 - 42));
  EXPECT_EQ(hostedEditorArea(480, 390, 2), juce::Rectangle<int>(16, 140, 448, 358 - 124 - 66));
  // Too small a window: the area shrinks to nothing, never below.
  EXPECT_EQ(hostedEditorArea(20, 100, 0), juce::Rectangle<int>(16, 84, 0, 0));
  EXPECT_EQ(hostedEditorArea(480, 180, 0), juce::Rectangle<int>(16, 140, 448, 0));
}

TEST(EditorLayout, ScrollBarsAppearWhereAFixedEditorDoesNotFit) {
  const juce::Rectangle<int> area(16, 140, 400, 300);
  struct Case {
    const char* label;
    int width, height;
    bool horizontal, vertical;
    juce::Rectangle<int> view, horizontalBar, verticalBar;
  } cases[] = {
      {"fits", 400, 300, false, false, area, {}, {}},
      {"wider", 500, 200, true, false, {16, 140, 400, 286}, {16, 426, 400, 14}, {}},
      {"taller", 300, 500, false, true, {16, 140, 386, 300}, {}, {402, 140, 14, 300}},
      // As wide as the area but taller: the vertical bar's 14 pixels make the width too short.
      {"as wide but taller", 400, 301, true, true, {16, 140, 386, 286}, {16, 426, 386, 14}, {402, 140, 14, 286}},
      // Only a little wider: the horizontal bar takes the height, and then the vertical is needed.
      {"wider, as tall", 401, 300, true, true, {16, 140, 386, 286}, {16, 426, 386, 14}, {402, 140, 14, 286}},
      {"larger both ways", 1200, 900, true, true, {16, 140, 386, 286}, {16, 426, 386, 14}, {402, 140, 14, 286}},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.label);
    const ScrolledLayout layout = layoutScrolledEditor(area, row.width, row.height);
    EXPECT_EQ(layout.horizontal, row.horizontal);
    EXPECT_EQ(layout.vertical, row.vertical);
    EXPECT_EQ(layout.view, row.view);
    EXPECT_EQ(layout.horizontalBar, row.horizontalBar);
    EXPECT_EQ(layout.verticalBar, row.verticalBar);
  }
  // An area narrower than a bar gives the bar what there is.
  const ScrolledLayout narrow = layoutScrolledEditor({0, 0, 10, 10}, 100, 100);
  EXPECT_EQ(narrow.verticalBar.getWidth(), 10);
  EXPECT_EQ(narrow.view.getWidth(), 0);
}

TEST(EditorLayout, TheWindowGrowsToShowTheHostedEditorWithinTheDisplay) {
  struct Case {
    const char* label;
    int width, height, inserts;
    std::optional<juce::Rectangle<double>> display;
    WindowFit fit;
  } cases[] = {
      {"small editor", 300, 200, 0, juce::Rectangle<double>(0, 0, 1600, 1200), {1568, 1168, 480, 398}},
      {"1200 x 900 on a large display", 1200, 900, 0, juce::Rectangle<double>(0, 0, 1600, 1200), {1568, 1168, 1232, 1098}},
      {"1200 x 900 on a small display", 1200, 900, 0, juce::Rectangle<double>(0, 0, 1024, 768), {992, 736, 992, 736}},
      // Four columns at that width: five inserts and the add chip take two rows.
      {"rack rows", 800, 400, 5, juce::Rectangle<double>(0, 0, 1600, 1200), {1568, 1168, 832, 622}},
      {"no display", 2000, 2000, 0, std::nullopt, {1800, 1400, 1800, 1400}},
      {"a tiny display keeps the initial size", 100, 100, 0, juce::Rectangle<double>(0, 0, 200, 200), {480, 390, 480, 390}},
      {"a huge display is capped", 3000, 3000, 0, juce::Rectangle<double>(0, 0, 4000, 3000), {1800, 1400, 1800, 1400}},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.label);
    const WindowFit fit = fitWindow(row.width, row.height, row.inserts, row.display);
    EXPECT_EQ(fit.maximumWidth, row.fit.maximumWidth);
    EXPECT_EQ(fit.maximumHeight, row.fit.maximumHeight);
    EXPECT_EQ(fit.width, row.fit.width);
    EXPECT_EQ(fit.height, row.fit.height);
  }
}

}  // namespace
}  // namespace brindlex::plugin_editor::editor_layout
