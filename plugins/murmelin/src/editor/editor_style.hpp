#pragma once
// The looks the Murmelin editor's files share: its colours, fonts and the styling of its controls.

#include <algorithm>
#include <initializer_list>

#include <juce_gui_basics/juce_gui_basics.h>

#include "brindlex/murmelin/editor/editor_drawing.hpp"
#include "brindlex/murmelin/editor/editor_status.hpp"

namespace brindlex::murmelin::editor {

inline const juce::Colour kText{0xFFEDF1FAu};
inline const juce::Colour kHint{kGreyBlue};
inline const juce::Colour kGreenColour{kGreen};
inline const juce::Colour kOrangeColour{kOrange};

// Buttons, toggles and boxes never take the focus from the keyboard, not even when clicked.
inline void disableKeyboardFocus(juce::Component& component) {
  component.setWantsKeyboardFocus(false);
  component.setMouseClickGrabsKeyboardFocus(false);
}

inline void styleComboBox(juce::ComboBox& box) {
  box.setColour(juce::ComboBox::backgroundColourId, juce::Colour(0xFF232A3Au));
  box.setColour(juce::ComboBox::outlineColourId, juce::Colour(0xFF343D52u));
  box.setColour(juce::ComboBox::textColourId, kText);
  box.setColour(juce::ComboBox::arrowColourId, kHint);
  disableKeyboardFocus(box);
}

inline void styleLabel(juce::Label& label, const juce::String& text, juce::Colour colour, juce::Font font,
                juce::Justification justification = juce::Justification::centredLeft) {
  label.setText(text, juce::dontSendNotification);
  label.setColour(juce::Label::textColourId, colour);
  label.setFont(font);
  label.setJustificationType(justification);
}

inline juce::Font bold(float height) { return juce::Font(height, juce::Font::bold); }
inline juce::Font plain(float height) { return juce::Font(height); }

inline void addItems(juce::ComboBox& box, std::initializer_list<const char*> items) {
  int id = 1;
  for (const char* item : items) box.addItem(item, id++);
}

// Sizes never go below zero, however narrow the editor.
inline void place(juce::Component& component, int x, int y, int width, int height) {
  component.setBounds(x, y, std::max(width, 0), std::max(height, 0));
}

}  // namespace brindlex::murmelin::editor
