// The share panel's look: small triangle buttons in a 24-pixel column beside the value box.
#include "brindlex/plugin_editor/share_panel.hpp"

#include <algorithm>

namespace brindlex::plugin_editor {

juce::Button* SharePanelLook::createSliderButton(juce::Slider&, bool isIncrement) {
  // U+25B4 and U+25BE, the small up and down triangles.
  return new juce::TextButton(juce::String::fromUTF8(isIncrement ? "\xe2\x96\xb4" : "\xe2\x96\xbe"));
}

juce::Slider::SliderLayout SharePanelLook::getSliderLayout(juce::Slider& slider) {
  if (slider.getSliderStyle() != juce::Slider::IncDecButtons) return juce::LookAndFeel_V4::getSliderLayout(slider);
  const juce::Rectangle<int> bounds = slider.getLocalBounds();
  juce::Slider::SliderLayout layout;
  layout.sliderBounds = {bounds.getX() + bounds.getWidth() - 24, bounds.getY(), 24, bounds.getHeight()};
  layout.textBoxBounds = {bounds.getX(), bounds.getY(), std::max(0, bounds.getWidth() - 28), bounds.getHeight()};
  return layout;
}

}  // namespace brindlex::plugin_editor
