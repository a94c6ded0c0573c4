#pragma once
// The knob of every continuous setting in Murmelin's editor: a rotary slider with an editable value
// box below it and its caption above. The editor binds the slider, gives it its value format and
// places the whole component.

#include <juce_gui_basics/juce_gui_basics.h>

namespace brindlex::murmelin::editor {

class LabeledSlider final : public juce::Component {
 public:
  explicit LabeledSlider(const juce::String& caption);
  void resized() override;

  juce::Slider slider;
  juce::Label label;
};

}  // namespace brindlex::murmelin::editor
