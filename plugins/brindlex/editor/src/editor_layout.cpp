/*
 * Works out rectangles and sizes for the editor window from plain numbers, without touching a
 * component or a window. The column count follows from the width, the row count from the columns
 * and inserts, and the rack's height from the rows; the hosted area is what the fixed bands and
 * the rack leave over. Two further calculations start from the hosted editor's size: which scroll
 * bars it needs in that area, and how large the window should be to show it.
 */
#include "brindlex/plugin_editor/editor_layout.hpp"

#include <algorithm>
#include <cmath>

namespace brindlex::plugin_editor::editor_layout {

// Three columns start at a width of 582, since (582 - 72) / 170 = 3, and four at 752. Narrower
// windows keep two, so callers can divide by the result.
int rackColumns(int editorWidth) { return std::clamp((editorWidth - 72) / 170, 2, 4); }

// One chip more than there are inserts is counted, up to the chip limit, and the division rounds
// up. With four columns, 3 inserts make 4 chips in one row, and 4 inserts make 5 chips in two, if
// the limit allows.
int rackRows(int insertCount, int columns) {
  const int chips = std::min(kRackChipCount, std::max(0, insertCount) + 1);
  return (chips + columns - 1) / columns;
}

int rackHeight(int insertCount, int editorWidth) {
  return rackRows(insertCount, rackColumns(editorWidth)) * kRackRowHeight + kStatusStripHeight;
}

juce::Rectangle<int> hostedEditorArea(int editorWidth, int editorHeight, int insertCount) {
  const int inner = std::max(0, editorHeight - 2 * kMargin);
  const int top = std::min(kHeaderHeight + kControlsHeight, inner);
  const int remainder = inner - top;
  const int height = remainder - std::min(remainder, rackHeight(insertCount, editorWidth));
  return {kMargin, kMargin + top, std::max(0, editorWidth - 2 * kMargin), height};
}

ScrolledLayout layoutScrolledEditor(juce::Rectangle<int> area, int contentWidth, int contentHeight) {
  ScrolledLayout layout;
  // Each bar takes room from the other's direction, so the need is settled over three passes; the
  // horizontal bar reads the vertical one's need of the pass before.
  bool horizontal = false;
  bool vertical = false;
  // For an area of 400 by 300 and content of 400 by 350, the first pass finds only the vertical
  // bar. The second sees the width that bar takes and adds the horizontal one; the third confirms
  // both.
  for (int pass = 0; pass < 3; ++pass) {
    const bool verticalBefore = vertical;
    const int availableHeight = std::max(1, area.getHeight() - (horizontal ? kScrollBarThickness : 0));
    vertical = availableHeight < contentHeight;
    const int availableWidth = std::max(1, area.getWidth() - (verticalBefore ? kScrollBarThickness : 0));
    horizontal = availableWidth < contentWidth;
  }
  juce::Rectangle<int> view = area;
  if (vertical) layout.verticalBar = view.removeFromRight(std::min(kScrollBarThickness, view.getWidth()));
  if (horizontal) {
    layout.horizontalBar = view.removeFromBottom(std::min(kScrollBarThickness, view.getHeight()));
    // The vertical bar was cut at full height, so it is shortened here to keep the corner clear of
    // both bars.
    if (vertical) layout.verticalBar.setHeight(std::max(0, layout.verticalBar.getHeight() - layout.horizontalBar.getHeight()));
  }
  layout.view = view;
  layout.horizontal = horizontal;
  layout.vertical = vertical;
  return layout;
}

WindowFit fitWindow(int editorWidth, int editorHeight, int insertCount, std::optional<juce::Rectangle<double>> userArea) {
  WindowFit fit;
  if (userArea) {
    // The 32 pixels keep the window off the display's edges: a width of 1920 allows 1888 before
    // the clamp. On a small display the initial size still wins.
    fit.maximumWidth = std::clamp(std::max(0, static_cast<int>(std::lround(userArea->getWidth())) - 32), kInitialWidth, kMaximumWidth);
    fit.maximumHeight =
        std::clamp(std::max(0, static_cast<int>(std::lround(userArea->getHeight())) - 32), kInitialHeight, kMaximumHeight);
  }
  const int wantedWidth = std::max(kInitialWidth, editorWidth + 2 * kMargin);
  const int rows = rackRows(insertCount, rackColumns(wantedWidth));
  // The two margins, the header, the controls row and the status strip, and the rack's rows.
  const int wantedHeight = std::max(kInitialHeight, editorHeight + 174 + rows * kRackRowHeight);
  fit.width = std::min(fit.maximumWidth, wantedWidth);
  fit.height = std::min(fit.maximumHeight, wantedHeight);
  return fit;
}

}  // namespace brindlex::plugin_editor::editor_layout
