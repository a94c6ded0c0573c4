/*
 * Builds the scrolling page of sound controls and ties each one to the rest of the plugin.
 * Construction goes through four steps in a set order: show the controls, fill the choice boxes,
 * bind controls to parameter ids, then wire the handlers. Afterwards the refresh methods recompute
 * enabled states and captions from the parameters, the box selections and the shared MidiLearn
 * flag, while user actions leave through the onRebuild, onScheduleRebuild and onStartFresh
 * callbacks. Layout starts in resized, which sizes the content inside the viewport before the rows
 * are cut from it, top to bottom.
 */
#include "brindlex/murmelin/editor/advanced_panel.hpp"

#include <algorithm>
#include <array>

#include "brindlex/murmelin/editor/editor_drawing.hpp"
#include "editor_style.hpp"

namespace brindlex::murmelin::editor {
namespace {

// One list serves the wheel, aftertouch and learned CC boxes, so the three menus share one order.
// "Off" has to stay first, because refreshControls enables a depth slider only for a selected id
// above 1.
constexpr std::initializer_list<const char*> kTargets{"Off", "Vibrato", "Level", "Reverb", "Vocoder Mix"};

}  // namespace

// A combo box can only show a parameter's value once it holds items, so fillChoices must precede
// attachParameters. connectHandlers comes last, so the rebuild handlers are not yet set while the
// sliders take their first values.
AdvancedPanel::AdvancedPanel(juce::AudioProcessorValueTreeState& parameters, MidiLearn& learn, PanelShell shell)
    : bindings(parameters), parameters_(parameters), learn_(learn), shell_(std::move(shell)) {
  addControls();
  fillChoices();
  attachParameters();
  connectHandlers();
}

// The destructor body runs before the members are destroyed, so the bindings let go while the
// sliders, buttons and boxes still exist, whatever order the members are declared in.
AdvancedPanel::~AdvancedPanel() { bindings.clear(); }

void AdvancedPanel::addControls() {
  // Passing false keeps ownership here: the viewport must not delete advancedContent, which
  // belongs to the panel.
  advancedViewport.setViewedComponent(&advancedContent, false);
  advancedViewport.setScrollBarsShown(true, false);
  addAndMakeVisible(advancedViewport);
  // The controls become children of the content, not of the panel, so they scroll with it and
  // their bounds are in content coordinates. A new control needs an entry here as well as a place
  // in layoutContent, or it will not show.
  for (juce::Component* c : std::initializer_list<juce::Component*>{
           &attackSlider, &decaySlider, &sustainSlider, &releaseSlider, &nearbyFillSlider, &sampleReverbSlider,
           &voiceMonitorSlider, &outputSlider, &liveAutoTuneToggle, &retuneSpeedSlider, &humanizeSlider,
           &preserveFormantsToggle, &vocoderToggle, &vocoderBandBox, &vocAttackSlider, &vocReleaseSlider, &vocClaritySlider,
           &vocMixSlider, &rebuildButton, &startFreshButton, &unisonStackLabel, &unisonStackBox, &detuneRangeSlider,
           &unisonBlendSlider, &startScatterSlider, &noteSwitchSlider, &transientMergeSlider, &bendRangeSlider, &wheelLabel,
           &wheelTargetBox, &wheelDepthSlider, &aftertouchLabel, &aftertouchTargetBox, &pressureDepthSlider, &extraCcLabel,
           &learnedCcBox, &learnCcButton, &ccDepthSlider, &ccTargetLabel, &ccTargetBox}) {
    advancedContent.addAndMakeVisible(*c);
  }
  for (juce::Component* c : std::initializer_list<juce::Component*>{&liveAutoTuneToggle, &preserveFormantsToggle, &vocoderToggle,
                                                                    &rebuildButton, &startFreshButton, &learnCcButton}) {
    disableKeyboardFocus(*c);
  }
  rebuildButton.setColour(juce::TextButton::buttonColourId, juce::Colour(0xFF2A725Fu));
  startFreshButton.setColour(juce::TextButton::buttonColourId, juce::Colour(0xFF543142u));
}

void AdvancedPanel::fillChoices() {
  addItems(vocoderBandBox, {"12 bands", "24 bands", "32 bands"});
  styleComboBox(vocoderBandBox);
  styleLabel(unisonStackLabel, "UNISON STACK", kHint, bold(11.0f), juce::Justification::centred);
  addItems(unisonStackBox, {"Classic", "Wide Octaves", "Open Fifths", "Harmonic Stack", "Center -12", "Center -24",
                            "Root + Octave", "Root + 2 Octaves", "Power Chord", "Major Chord", "Minor Chord",
                            "Natural Harmonics", "Odd Harmonics"});
  unisonStackBox.setName("Unison Stack");
  styleComboBox(unisonStackBox);
  styleSectionLabel(wheelLabel, "MOD WHEEL");
  addItems(wheelTargetBox, kTargets);
  wheelTargetBox.setName("Mod Wheel Target");
  styleComboBox(wheelTargetBox);
  styleSectionLabel(aftertouchLabel, "AFTERTOUCH");
  addItems(aftertouchTargetBox, kTargets);
  aftertouchTargetBox.setName("Aftertouch Target");
  styleComboBox(aftertouchTargetBox);
  styleSectionLabel(extraCcLabel, "EXTRA CC");
  // JUCE reserves item id 0 for "nothing selected", so "Off" takes 1 and controller n takes n + 2:
  // CC 0 is id 2, CC 7 is id 9 and CC 127 is id 129. The test for id 2 or above in refreshControls
  // depends on this offset.
  learnedCcBox.addItem("Off", 1);
  for (int n = 0; n <= 127; ++n) learnedCcBox.addItem("CC " + juce::String(n), n + 2);
  learnedCcBox.setName("Learned MIDI CC");
  styleComboBox(learnedCcBox);
  styleSectionLabel(ccTargetLabel, "CC TARGET");
  addItems(ccTargetBox, kTargets);
  ccTargetBox.setName("Learned CC Target");
  styleComboBox(ccTargetBox);
}

// Bindings, then the formats: an attachment installs the parameter's own text conversion.
void AdvancedPanel::attachParameters() {
  for (const auto& [slider, id] : std::initializer_list<std::pair<LabeledSlider*, const char*>>{
           {&attackSlider, "attack_ms"}, {&decaySlider, "decay_ms"}, {&sustainSlider, "sustain"},
           {&releaseSlider, "release_ms"}, {&nearbyFillSlider, "fill_range"}, {&sampleReverbSlider, "reverb_mix"},
           {&voiceMonitorSlider, "monitor_gain"}, {&outputSlider, "output_gain"}, {&retuneSpeedSlider, "retune_ms"},
           {&humanizeSlider, "humanize"}, {&vocAttackSlider, "vocoder_attack_ms"}, {&vocReleaseSlider, "vocoder_release_ms"},
           {&vocClaritySlider, "vocoder_clarity"}, {&vocMixSlider, "vocoder_mix"}, {&detuneRangeSlider, "unison_range"},
           {&unisonBlendSlider, "unison_blend"}, {&startScatterSlider, "unison_scatter_ms"},
           {&noteSwitchSlider, "note_switch_threshold"}, {&transientMergeSlider, "transient_merge_ms"},
           {&bendRangeSlider, "pitch_bend_range"}, {&wheelDepthSlider, "mod_wheel_depth"},
           {&pressureDepthSlider, "aftertouch_depth"}, {&ccDepthSlider, "midi_learn_depth"}}) {
    bindings.attachSlider(*slider, id);
  }
  // refreshControls reads autotune_enabled and vocoder_enabled again by the same strings, so an id
  // changed here must change there too.
  for (const auto& [button, id] : std::initializer_list<std::pair<juce::Button*, const char*>>{
           {&liveAutoTuneToggle, "autotune_enabled"}, {&preserveFormantsToggle, "formant_preserve"},
           {&vocoderToggle, "vocoder_enabled"}}) {
    bindings.attachButton(*button, id);
  }
  for (const auto& [box, id] : std::initializer_list<std::pair<juce::ComboBox*, const char*>>{
           {&vocoderBandBox, "vocoder_bands"}, {&unisonStackBox, "unison_stack"}, {&wheelTargetBox, "mod_wheel_target"},
           {&aftertouchTargetBox, "aftertouch_target"}, {&learnedCcBox, "midi_learn_cc"}, {&ccTargetBox, "midi_learn_target"}}) {
    bindings.attachCombo(*box, id);
  }
  // These parameters hold fractions and are shown times 100, the two gains included, so a gain of
  // 0.8 reads "80 %".
  for (LabeledSlider* s : {&sustainSlider, &sampleReverbSlider, &humanizeSlider, &vocClaritySlider, &vocMixSlider,
                           &unisonBlendSlider, &noteSwitchSlider, &wheelDepthSlider, &pressureDepthSlider, &ccDepthSlider,
                           &voiceMonitorSlider, &outputSlider}) {
    setPercentFormat(s->slider);
    s->slider.updateText();
  }
  // Zero decimals still leaves room for short times: suffixText gives 2.5 as "2.5 ms" but 12.5 as
  // "13 ms". That exception matches the suffix exactly, leading space included.
  for (LabeledSlider* s : {&attackSlider, &decaySlider, &releaseSlider, &retuneSpeedSlider, &vocAttackSlider,
                           &vocReleaseSlider, &transientMergeSlider, &startScatterSlider}) {
    setSuffixFormat(s->slider, " ms", 0);
  }
  setSuffixFormat(detuneRangeSlider.slider, " x", 2);
  setSuffixFormat(nearbyFillSlider.slider, " st", 0);
  setSuffixFormat(bendRangeSlider.slider, " st", 0);
}

void AdvancedPanel::connectHandlers() {
  unisonStackBox.setTooltip("Classic detuning plus octave, fifth, chord, centred-sub, and harmonic stack families.");
  noteSwitchSlider.slider.setTooltip(
      "How far pitch must travel toward the next allowed note before a slice changes note. 75% means A3 stays A3 until "
      "pitch passes 75 cents toward A#3.");
  transientMergeSlider.slider.setTooltip(
      "Absorbs isolated pitch spikes no longer than this into surrounding stable notes. Set to 0 ms to disable; the "
      "maximum is 500 ms.");
  learnCcButton.onClick = [this] { armMidiLearn(); };
  // The callback is tested when the click arrives, not when the handler is wired, so it can be
  // assigned after construction or left empty. The rebuild button and the two sliders below work
  // the same way.
  startFreshButton.onClick = [this] {
    if (onStartFresh) onStartFresh();
  };
  rebuildButton.onClick = [this] {
    if (onRebuild) onRebuild();
  };
  // While the value moves, each change only asks for a scheduled rebuild; letting go of the slider
  // asks for one directly. A value set from code, with no drag around it, reaches onValueChange
  // alone, so the scheduled path must be enough by itself.
  for (LabeledSlider* s : {&noteSwitchSlider, &transientMergeSlider}) {
    s->slider.onValueChange = [this] {
      if (onScheduleRebuild) onScheduleRebuild();
    };
    s->slider.onDragEnd = [this] {
      if (onRebuild) onRebuild();
    };
  }
}

// Nothing is remembered between calls: the enabled states come from the two arguments, two
// parameters and the current box selections, so this has to run again after one of them changes.
// The unison group is left to enableUnison.
void AdvancedPanel::refreshControls(bool busy, bool bank_loaded) {
  // These sliders can start a rebuild, so they lock while one is in progress. Unlike the two
  // buttons below, they stay usable with no bank loaded.
  for (juce::Component* c : {&noteSwitchSlider, &transientMergeSlider}) c->setEnabled(!busy);
  rebuildButton.setEnabled(bank_loaded && !busy);
  startFreshButton.setEnabled(bank_loaded && !busy);
  // The switch is read as a float, with 0.5 and above counting as on. Its own toggle is left out
  // of the list below, since disabling it would leave no way to turn the group back on from this
  // panel.
  const bool autotune = rawParameter(parameters_, "autotune_enabled", 0.0f) >= 0.5f;
  for (juce::Component* c : std::initializer_list<juce::Component*>{&retuneSpeedSlider, &humanizeSlider, &preserveFormantsToggle}) {
    c->setEnabled(autotune);
  }
  const bool vocoder = rawParameter(parameters_, "vocoder_enabled", 0.0f) >= 0.5f;
  for (juce::Component* c : std::initializer_list<juce::Component*>{&vocoderBandBox, &vocAttackSlider, &vocReleaseSlider,
                                                                    &vocClaritySlider, &vocMixSlider}) {
    c->setEnabled(vocoder);
  }
  // Id 0 (nothing selected) and id 1 both leave the depth slider disabled.
  wheelDepthSlider.setEnabled(wheelTargetBox.getSelectedId() > 1);
  pressureDepthSlider.setEnabled(aftertouchTargetBox.getSelectedId() > 1);
  // A learned controller needs both a number and a target. With CC 7 chosen (id 9) and the target
  // at "Off", the depth slider stays disabled.
  ccDepthSlider.setEnabled(learnedCcBox.getSelectedId() >= 2 && ccTargetBox.getSelectedId() >= 2);
}

// The caller decides here, unlike the groups in refreshControls, because this panel binds no
// parameter that switches unison on or off.
void AdvancedPanel::enableUnison(bool on) {
  for (juce::Component* c : std::initializer_list<juce::Component*>{&unisonStackBox, &detuneRangeSlider, &unisonBlendSlider,
                                                                    &startScatterSlider}) {
    c->setEnabled(on);
  }
}

// The armed flag is also reachable from outside the panel, so this must be called again after it
// changes for the caption to follow. Relaxed order is enough while the flag carries no other data
// with it; anything published alongside it would need a stronger order.
void AdvancedPanel::refreshLearnCaption() {
  learnCcButton.setButtonText(learn_.armed.load(std::memory_order_relaxed) ? "Move a MIDI control..." : "Learn next CC");
}

// A second click while armed just stores true again, so clicking does not cancel the wait. Focus
// is handed back last, after the click has been dealt with.
void AdvancedPanel::armMidiLearn() {
  learn_.armed.store(true, std::memory_order_relaxed);
  learnCcButton.setButtonText("Move a MIDI control...");
  shell_.restoreKeyboardFocus();
}

// The 24 pixels keep the label above the box in view. Two slider rows of 85 put the unison row at
// 170, its label at 174 and its box at 196, so the view moves to 172. The floor of 0 covers a call
// before the first layout, when the box is still at 0.
void AdvancedPanel::showUnisonStack() { advancedViewport.setViewPosition(0, std::max(unisonStackBox.getY() - 24, 0)); }

void AdvancedPanel::resized() {
  advancedViewport.setBounds(getLocalBounds());
  // The 16 pixels make room for the vertical scroll bar: a panel 900 wide gives content 884 wide,
  // while one 700 wide gets the 760 minimum. The size must be set before layoutContent, which
  // reads the width back.
  advancedContent.setSize(std::max(getWidth() - 16, 760), kContentHeight);
  layoutContent();
}

// Each row is cut from the top of what remains, so the order of the blocks is the order on screen.
// The heights are 85, 85, 90, 40, 85, 96 and 42, 523 in all; kContentHeight must be no smaller, or
// the last rows are cut short.
void AdvancedPanel::layoutContent() {
  juce::Rectangle<int> area(0, 0, advancedContent.getWidth(), kContentHeight);
  const std::array<juce::Component*, 7> first{&attackSlider, &decaySlider, &sustainSlider, &releaseSlider,
                                              &nearbyFillSlider, &sampleReverbSlider, &voiceMonitorSlider};
  layoutSliderRow(area, first);
  const std::array<juce::Component*, 7> second{&outputSlider, &retuneSpeedSlider, &humanizeSlider, &vocAttackSlider,
                                               &vocReleaseSlider, &vocClaritySlider, &vocMixSlider};
  layoutSliderRow(area, second);

  juce::Rectangle<int> row = area.removeFromTop(90);
  juce::Rectangle<int> block = row.removeFromLeft(std::min(205, row.getWidth()));
  place(unisonStackLabel, block.getX() + 4, row.getY() + 4, block.getWidth() - 8, 22);
  place(unisonStackBox, block.getX() + 4, row.getY() + 26, block.getWidth() - 8, 34);
  // At the minimum width of 760 the stack block takes 205, leaving 555: five columns of 111, each
  // holding a slider 105 wide.
  const int column = row.getWidth() / 5;
  int x = row.getX();
  for (LabeledSlider* slider : {&detuneRangeSlider, &unisonBlendSlider, &startScatterSlider, &noteSwitchSlider,
                                &transientMergeSlider}) {
    place(*slider, x + 3, row.getY() + 3, column - 6, 84);
    x += column;
  }

  row = area.removeFromTop(40);
  for (const auto& [toggle, width] : {std::pair<juce::Component*, int>{&liveAutoTuneToggle, 140}, {&preserveFormantsToggle, 160},
                                      {&vocoderToggle, 110}}) {
    const juce::Rectangle<int> slot = row.removeFromLeft(std::min(width, row.getWidth()));
    place(*toggle, slot.getX(), slot.getY(), slot.getWidth(), 40);
  }
  row.removeFromLeft(2);
  place(vocoderBandBox, row.getX(), row.getY() + 4, std::min(120, row.getWidth()) - 4, 32);

  row = area.removeFromTop(85);
  const int quarter = row.getWidth() / 4;
  x = row.getX();
  for (LabeledSlider* slider : {&bendRangeSlider, &wheelDepthSlider, &pressureDepthSlider, &ccDepthSlider}) {
    place(*slider, x + 4, row.getY() + 4, quarter - 8, 77);
    x += quarter;
  }

  row = area.removeFromTop(96);
  const int group = row.getWidth() / 4;
  const std::array<std::pair<juce::Label*, juce::ComboBox*>, 4> groups{
      {{&wheelLabel, &wheelTargetBox}, {&aftertouchLabel, &aftertouchTargetBox}, {&extraCcLabel, &learnedCcBox},
       {&ccTargetLabel, &ccTargetBox}}};
  for (std::size_t i = 0; i < groups.size(); ++i) {
    // The last group takes whatever is left, so the remainder of the division is not lost: at
    // width 762 the first three get 190 and the last gets 192.
    const juce::Rectangle<int> slot = i + 1 < groups.size() ? row.removeFromLeft(group) : row;
    const juce::Rectangle<int> inner = slot.reduced(4);
    place(*groups[i].first, inner.getX(), inner.getY(), inner.getWidth(), 20);
    place(*groups[i].second, inner.getX(), inner.getY() + 20, inner.getWidth(), 32);
    // The learn button belongs to the EXTRA CC column only. The box ends 52 below the inner top,
    // so 54 leaves a gap of two pixels.
    if (groups[i].second == &learnedCcBox) place(learnCcButton, inner.getX(), inner.getY() + 54, inner.getWidth(), 25);
  }

  row = area.removeFromTop(42);
  place(rebuildButton, row.getX() + 4, row.getY() + 4, std::min(170, row.getWidth()) - 8, 34);
  // The 170 is the share of the rebuild button on the left. The minimum content width set in
  // resized keeps the difference positive; at 760 the result is 130, and the button starts at 634.
  const int fresh = std::min(130, row.getWidth() - 170);
  place(startFreshButton, row.getRight() - fresh + 4, row.getY() + 4, fresh - 8, 34);
}

}  // namespace brindlex::murmelin::editor
