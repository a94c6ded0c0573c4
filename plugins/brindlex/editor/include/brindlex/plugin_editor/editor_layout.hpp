#pragma once
// The arithmetic of Brindlex's editor layout, apart from the window so that it can be checked on
// its own: rack columns and rows, the hosted editor area, scroll bars around a fixed-size hosted
// editor, and the window size that fits a hosted editor.

#include <juce_graphics/juce_graphics.h>

#include <optional>

namespace brindlex::plugin_editor::editor_layout {

inline constexpr int kRackChipCount = 8;
inline constexpr int kMargin = 16;
inline constexpr int kHeaderHeight = 48;
inline constexpr int kControlsHeight = 76;
inline constexpr int kRackRowHeight = 24;
inline constexpr int kStatusStripHeight = 18;
inline constexpr int kScrollBarThickness = 14;
inline constexpr int kMinimumWidth = 360;
inline constexpr int kMinimumHeight = 300;
inline constexpr int kMaximumWidth = 1800;
inline constexpr int kMaximumHeight = 1400;
inline constexpr int kInitialWidth = 480;
inline constexpr int kInitialHeight = 390;

// Columns of chips at an editor width: (width - 72) / 170, between 2 and 4.
int rackColumns(int editorWidth);
// Chips shown (the inserts and one add chip, at most eight) over rows of that many columns.
int rackRows(int insertCount, int columns);
// Rows of 24 pixels and the 18-pixel status strip.
int rackHeight(int insertCount, int editorWidth);

// The rectangle between the controls row and the rack.
juce::Rectangle<int> hostedEditorArea(int editorWidth, int editorHeight, int insertCount);

struct ScrolledLayout {
  juce::Rectangle<int> view;
  juce::Rectangle<int> horizontalBar;
  juce::Rectangle<int> verticalBar;
  bool horizontal = false;
  bool vertical = false;
};
// Where a fixed-size content goes in an area, with the scroll bars it needs.
ScrolledLayout layoutScrolledEditor(juce::Rectangle<int> area, int contentWidth, int contentHeight);

struct WindowFit {
  int maximumWidth = kMaximumWidth;
  int maximumHeight = kMaximumHeight;
  int width = kInitialWidth;
  int height = kInitialHeight;
};
// The largest window a display's user area allows (none: no display) and the size that shows a
// hosted editor of that size whole where it can.
WindowFit fitWindow(int editorWidth, int editorHeight, int insertCount, std::optional<juce::Rectangle<double>> userArea);

}  // namespace brindlex::plugin_editor::editor_layout
