#pragma once
// The advanced page under the keyboard: 40 controls in a scrolling viewport (envelope and levels,
// live tuning and vocoder, the unison stack, bend and modulation, the learned controller, Rebuild
// Mapping and Start Fresh), each bound to its parameter. The editor shows and hides it and tells
// it what the engine's state allows; the panel enables its own controls from its parameters.

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>

#include "brindlex/murmelin/block_stages.hpp"
#include "brindlex/murmelin/editor/labeled_slider.hpp"
#include "brindlex/murmelin/editor/panel_shell.hpp"
#include "brindlex/murmelin/editor/parameter_bindings.hpp"

namespace brindlex::murmelin::editor {

class AdvancedPanel final : public juce::Component {
 public:
  static constexpr int kContentHeight = 590;

  AdvancedPanel(juce::AudioProcessorValueTreeState& parameters, MidiLearn& learn, PanelShell shell);
  ~AdvancedPanel() override;

  void resized() override;

  // Every status tick: what the engine's state allows, and what the panel's own switches allow.
  void refreshControls(bool busy, bool bank_loaded);
  // The unison stack's controls follow the unison switch; the learn button the learn latch.
  void enableUnison(bool on);
  void refreshLearnCaption();
  void armMidiLearn();
  // Scrolls the unison stack into view.
  void showUnisonStack();

  // Rebuild Mapping and a released note-switch or merge slider; a typed slider value, which
  // waits; Start Fresh.
  std::function<void()> onRebuild, onScheduleRebuild, onStartFresh;

  juce::Viewport advancedViewport;
  juce::Component advancedContent;
  LabeledSlider attackSlider{"Attack"}, decaySlider{"Decay"}, sustainSlider{"Sustain"}, releaseSlider{"Release"},
      nearbyFillSlider{"Nearby fill"}, sampleReverbSlider{"Sample reverb"}, voiceMonitorSlider{"Voice monitor"},
      outputSlider{"Output"};
  juce::ToggleButton liveAutoTuneToggle{"Live Auto-Tune"};
  LabeledSlider retuneSpeedSlider{"Retune speed"}, humanizeSlider{"Humanize"};
  juce::ToggleButton preserveFormantsToggle{"Preserve formants"}, vocoderToggle{"Vocoder"};
  juce::ComboBox vocoderBandBox;
  LabeledSlider vocAttackSlider{"Voc. attack"}, vocReleaseSlider{"Voc. release"}, vocClaritySlider{"Voc. clarity"},
      vocMixSlider{"Voc. mix"};
  juce::Label unisonStackLabel;
  juce::ComboBox unisonStackBox;
  LabeledSlider detuneRangeSlider{"Detune range"}, unisonBlendSlider{"Unison blend"}, startScatterSlider{"Start scatter"},
      noteSwitchSlider{"Note switch"}, transientMergeSlider{"Transient merge"}, bendRangeSlider{"Bend range"};
  juce::Label wheelLabel;
  juce::ComboBox wheelTargetBox;
  LabeledSlider wheelDepthSlider{"Wheel depth"};
  juce::Label aftertouchLabel;
  juce::ComboBox aftertouchTargetBox;
  LabeledSlider pressureDepthSlider{"Pressure depth"};
  juce::Label extraCcLabel;
  juce::ComboBox learnedCcBox;
  juce::TextButton learnCcButton{"Learn next CC"};
  juce::Label ccTargetLabel;
  juce::ComboBox ccTargetBox;
  LabeledSlider ccDepthSlider{"CC depth"};
  juce::TextButton rebuildButton{"Rebuild Mapping"}, startFreshButton{"Start Fresh"};
  // After the controls it observes, so it goes first.
  ParameterBindings bindings;

 private:
  void addControls();
  void fillChoices();
  void attachParameters();
  void connectHandlers();
  void layoutContent();

  juce::AudioProcessorValueTreeState& parameters_;
  MidiLearn& learn_;
  PanelShell shell_;
};

}  // namespace brindlex::murmelin::editor
