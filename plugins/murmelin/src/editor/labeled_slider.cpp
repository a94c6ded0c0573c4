/*
 * A rotary slider with its caption above and an editable value box below, styled once here for the
 * editor's pages.
 */
#include "brindlex/murmelin/editor/labeled_slider.hpp"

#include <algorithm>

namespace brindlex::murmelin::editor {

LabeledSlider::LabeledSlider(const juce::String& caption) {
  label.setText(caption, juce::dontSendNotification);
  label.setJustificationType(juce::Justification::centred);
  label.setColour(juce::Label::textColourId, juce::Colour(0xFF9CA8BCu));
  label.setFont(juce::Font(12.0f));
  slider.setSliderStyle(juce::Slider::RotaryHorizontalVerticalDrag);
  // The false leaves the value box editable, so a value can be typed as well as dragged.
  slider.setTextBoxStyle(juce::Slider::TextBoxBelow, false, 82, 18);
  slider.setColour(juce::Slider::rotarySliderFillColourId, juce::Colour(0xFF7C63FFu));
  slider.setColour(juce::Slider::rotarySliderOutlineColourId, juce::Colour(0xFF343D52u));
  slider.setColour(juce::Slider::textBoxTextColourId, juce::Colour(0xFFEDF1FAu));
  slider.setColour(juce::Slider::textBoxBackgroundColourId, juce::Colour(0xFF1A1F2Cu));
  slider.setColour(juce::Slider::textBoxOutlineColourId, juce::Colour(0x00000000u));
  // The editor's keyboard keeps the focus, so the computer keys go on playing.
  slider.setWantsKeyboardFocus(false);
  slider.setMouseClickGrabsKeyboardFocus(false);
  addAndMakeVisible(label);
  addAndMakeVisible(slider);
}

// The caption takes up to 18 pixels and the slider the remainder: a height of 90 gives 18 and 72.
// At a height of 10 the caption takes all 10 and the slider gets 0, never a negative height.
void LabeledSlider::resized() {
  const int caption = std::min(getHeight(), 18);
  label.setBounds(0, 0, getWidth(), caption);
  slider.setBounds(0, caption, getWidth(), getHeight() - caption);
}

}  // namespace brindlex::murmelin::editor
