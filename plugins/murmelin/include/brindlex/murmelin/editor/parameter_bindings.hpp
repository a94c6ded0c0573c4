#pragma once
// The parameter attachments of one part of Murmelin's editor: each control bound to its parameter
// by id, an id missing from the tree leaving its entry empty. The owner declares its bindings after
// the controls they observe, so they go first.

#include <juce_audio_processors/juce_audio_processors.h>

#include <memory>
#include <vector>

#include "brindlex/murmelin/editor/labeled_slider.hpp"

namespace brindlex::murmelin::editor {

class ParameterBindings {
 public:
  explicit ParameterBindings(juce::AudioProcessorValueTreeState& tree) noexcept : tree_(tree) {}
  ~ParameterBindings() { clear(); }
  ParameterBindings(const ParameterBindings&) = delete;
  ParameterBindings& operator=(const ParameterBindings&) = delete;

  void attachCombo(juce::ComboBox& box, const juce::String& id);
  void attachButton(juce::Button& button, const juce::String& id);
  void attachSlider(LabeledSlider& slider, const juce::String& id);
  void clear();

  // Every attach call, and those that found their parameter.
  [[nodiscard]] std::size_t requested() const noexcept;
  [[nodiscard]] std::size_t made() const noexcept;

 private:
  juce::AudioProcessorValueTreeState& tree_;
  std::vector<std::unique_ptr<juce::SliderParameterAttachment>> sliders_;
  std::vector<std::unique_ptr<juce::ButtonParameterAttachment>> buttons_;
  std::vector<std::unique_ptr<juce::ComboBoxParameterAttachment>> combos_;
};

// The parameter's plain value, or `fallback` when the tree has no such id.
[[nodiscard]] float rawParameter(const juce::AudioProcessorValueTreeState& tree, const char* id, float fallback);

}  // namespace brindlex::murmelin::editor
