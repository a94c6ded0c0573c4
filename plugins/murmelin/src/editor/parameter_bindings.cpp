/*
 * Connects combo boxes, buttons and sliders to plugin parameters through JUCE's parameter
 * attachments, and reads raw parameter values. Each attach call looks up an id in the tree and
 * stores either an attachment or, for an unknown id, a null entry. The difference between
 * requested, which counts every entry, and made, which skips the nulls, is therefore the number of
 * ids not found. Attachments refer to their controls, so they must be cleared or destroyed before
 * the controls are.
 */
#include "brindlex/murmelin/editor/parameter_bindings.hpp"

#include <algorithm>

namespace brindlex::murmelin::editor {

void ParameterBindings::attachCombo(juce::ComboBox& box, const juce::String& id) {
  auto* parameter = tree_.getParameter(id);
  combos_.push_back(parameter == nullptr ? nullptr
                                         : std::make_unique<juce::ComboBoxParameterAttachment>(*parameter, box, tree_.undoManager));
}

void ParameterBindings::attachButton(juce::Button& button, const juce::String& id) {
  auto* parameter = tree_.getParameter(id);
  buttons_.push_back(parameter == nullptr ? nullptr
                                          : std::make_unique<juce::ButtonParameterAttachment>(*parameter, button, tree_.undoManager));
}

void ParameterBindings::attachSlider(LabeledSlider& slider, const juce::String& id) {
  auto* parameter = tree_.getParameter(id);
  sliders_.push_back(parameter == nullptr ? nullptr
                                          : std::make_unique<juce::SliderParameterAttachment>(*parameter, slider.slider,
                                                                                              tree_.undoManager));
}

void ParameterBindings::clear() {
  combos_.clear();
  buttons_.clear();
  sliders_.clear();
}

std::size_t ParameterBindings::requested() const noexcept { return combos_.size() + buttons_.size() + sliders_.size(); }

std::size_t ParameterBindings::made() const noexcept {
  const auto count = [](const auto& list) {
    return static_cast<std::size_t>(std::ranges::count_if(list, [](const auto& a) { return a != nullptr; }));
  };
  return count(combos_) + count(buttons_) + count(sliders_);
}

// The value is in the parameter's own range, not 0 to 1, so octave 4 reads as 4.0. An unknown id
// gives the fallback.
float rawParameter(const juce::AudioProcessorValueTreeState& tree, const char* id, float fallback) {
  const std::atomic<float>* value = tree.getRawParameterValue(id);
  return value == nullptr ? fallback : value->load();
}

}  // namespace brindlex::murmelin::editor
