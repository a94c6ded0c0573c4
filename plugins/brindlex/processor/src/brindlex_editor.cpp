/*
 * Shows the plugin's own window: a rotary slider for each of gain, dry and wet, above a status
 * line. Attachments carry values both ways between sliders and the processor's parameter tree,
 * while a timer polls the processor for the status text.
 */
#include "brindlex/processor/brindlex_editor.hpp"

#include "brindlex/processor/brindlex_processor.hpp"

namespace brindlex::processor {

BrindlexAudioProcessorEditor::BrindlexAudioProcessorEditor(BrindlexAudioProcessor& owner)
    : juce::AudioProcessorEditor(owner), brindlex(owner) {
  // Both arrays are indexed by position in controls, so they must match its order and cover its
  // length.
  const char* ids[] = {"gain", "dry", "wet"};
  const char* names[] = {"Gain", "Dry", "Wet"};
  for (size_t index = 0; index < controls.size(); ++index) {
    auto& control = controls[index];
    control.slider.setSliderStyle(juce::Slider::RotaryHorizontalVerticalDrag);
    control.slider.setTextBoxStyle(juce::Slider::TextBoxBelow, false, 80, 20);
    // A change made here is reported as the editor's, not as host automation.
    control.slider.onDragStart = [this] { brindlex.raisePendingNotice(); };
    control.slider.onDragEnd = [this] { brindlex.consumePendingNotice(); };
    control.label.setText(names[index], juce::dontSendNotification);
    control.label.setJustificationType(juce::Justification::centred);
    addAndMakeVisible(control.slider);
    addAndMakeVisible(control.label);
    // The attachment takes range and value from the parameter, so neither is set on the slider
    // here.
    control.attachment = std::make_unique<juce::AudioProcessorValueTreeState::SliderAttachment>(
        brindlex.parameterTree(), ids[index], control.slider);
  }
  status.setJustificationType(juce::Justification::centredLeft);
  addAndMakeVisible(status);
  setSize(480, 240);
  startTimerHz(10);
  // Fills the status line at once, not 100 ms later at the first tick.
  timerCallback();
}

BrindlexAudioProcessorEditor::~BrindlexAudioProcessorEditor() { stopTimer(); }

void BrindlexAudioProcessorEditor::paint(juce::Graphics& g) {
  // Only the first paint records, and only while the stored latency is negative; 85 ms is stored
  // as 85000.
  if (paints++ == 0 && brindlex.editorOpenLatency() < 0) {
    brindlex.setEditorOpenLatency((juce::Time::getCurrentTime() - created).inMilliseconds() * 1000);
  }
  g.fillAll(juce::Colour(0xff1d2126));
  g.setColour(juce::Colours::white);
  g.setFont(20.0f);
  g.drawText("Brindlex", getLocalBounds().removeFromTop(36).reduced(12, 0), juce::Justification::centredLeft);
}

void BrindlexAudioProcessorEditor::resized() {
  auto area = getLocalBounds().reduced(12);
  // With the margin of 12, controls start at y 40, below the 36-pixel title strip.
  area.removeFromTop(28);
  status.setBounds(area.removeFromBottom(24));
  // At 480 wide, 456 remain inside the margins, giving three controls 152 each.
  const int width = area.getWidth() / static_cast<int>(controls.size());
  for (auto& control : controls) {
    auto column = area.removeFromLeft(width);
    control.label.setBounds(column.removeFromTop(20));
    control.slider.setBounds(column);
  }
}

void BrindlexAudioProcessorEditor::timerCallback() {
  juce::String text = brindlex.hostedAudioStatusText();
  if (text.isEmpty()) text = brindlex.isNestedLoadPending() ? "" : "No hosted plugin loaded.";
  status.setText(text, juce::dontSendNotification);
}

}  // namespace brindlex::processor
