#pragma once
// Brindlex's editor: the gain, dry and wet controls and the hosted-audio status line.

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <array>
#include <memory>

namespace brindlex::processor {

class BrindlexAudioProcessor;

class BrindlexAudioProcessorEditor final : public juce::AudioProcessorEditor, private juce::Timer {
 public:
  explicit BrindlexAudioProcessorEditor(BrindlexAudioProcessor& owner);
  ~BrindlexAudioProcessorEditor() override;

  void paint(juce::Graphics& g) override;
  void resized() override;
  // How often the editor has painted since it opened (a window that is really shown paints).
  int paintCount() const noexcept { return paints; }

 private:
  void timerCallback() override;

  struct Control {
    juce::Slider slider;
    juce::Label label;
    std::unique_ptr<juce::AudioProcessorValueTreeState::SliderAttachment> attachment;
  };

  BrindlexAudioProcessor& brindlex;
  std::array<Control, 3> controls;
  juce::Label status;
  juce::Time created = juce::Time::getCurrentTime();
  int paints = 0;
};

}  // namespace brindlex::processor
