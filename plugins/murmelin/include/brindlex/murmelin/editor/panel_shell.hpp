#pragma once
// What every panel of Murmelin's editor may ask of the window around it: a line on the shared
// notice label (or the label emptied), and the keyboard's focus back after a control has acted.

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>

namespace brindlex::murmelin::editor {

struct PanelShell {
  std::function<void(const juce::String& text, bool ok)> showNotice;
  std::function<void()> clearNotice;
  std::function<void()> restoreKeyboardFocus;
};

}  // namespace brindlex::murmelin::editor
