#include "brindlex/murmelin/editor/murmelin_editor.hpp"

#include "brindlex/murmelin/editor/editor_drawing.hpp"
#include "editor_style.hpp"

namespace brindlex::murmelin::editor {
namespace {

constexpr std::initializer_list<const char*> kTargets{"Off", "Vibrato", "Level", "Reverb", "Vocoder Mix"};

}  // namespace

MurmelinEditor::MurmelinEditor(juce::AudioProcessor& owner, EditorBackend& editor_backend)
    : juce::AudioProcessorEditor(owner),
      backend(editor_backend),
      keyboard(editor_backend.keyboardState(), juce::MidiKeyboardComponent::horizontalKeyboard) {
  setOpaque(true);
  addMouseListener(this, true);
  setResizable(true, false);
  setResizeLimits(880, 650, 1300, 1020);

  addMainControls();
  fillMainChoices();
  buildAdvancedPage();
  attachParameters();
  buildReviewPanel();
  connectHandlers();
  describeControls();

  // The simple page.
  advancedMode = false;
  advancedViewport.setVisible(false);
  advancedButton.setButtonText("Advanced");
  updateEditorHeight();
  resized();
  repaint();
  setReviewMode(false);

  if (backend.parameterTree().getParameter("computer_keyboard_octave") != nullptr) {
    backend.parameterTree().addParameterListener("computer_keyboard_octave", this);
    octave_listener_ = true;
  }
  syncUnison();
  syncOctave();

  setSize(kWidth, kSimpleHeight);
  refreshInputAndControls();
  startTimer(33);
  postFocusRestore();
}

// The main page's labels, children, focus and colours.
void MurmelinEditor::addMainControls() {
  styleLabel(headingLabel, "MURMELIN", kText, bold(25.0f));
  styleLabel(versionLabel, "v0.6.1", kGreenColour, bold(11.0f), juce::Justification::centredLeft);
  styleLabel(subtitleLabel, "Record your voice. Play your instrument.", kHint, plain(13.0f));
  styleLabel(pitchLabel, {}, kGreenColour, bold(23.0f), juce::Justification::centredRight);
  stateLabel.setColour(juce::Label::textColourId, kText);
  stateLabel.setJustificationType(juce::Justification::centredLeft);
  coachLabel.setColour(juce::Label::textColourId, kOrangeColour);
  coachLabel.setJustificationType(juce::Justification::centredRight);
  coachLabel.setMinimumHorizontalScale(0.75f);
  for (juce::Label* label : {&rootLabel, &scaleLabel, &inputHintLabel, &guidanceLabel, &meterCaptionLabel}) {
    label->setColour(juce::Label::textColourId, kHint);
    label->setFont(plain(12.0f));
  }
  styleLabel(instrumentNameLabel, backend.getInstrumentName(), kText, bold(12.0f), juce::Justification::centredLeft);
  styleLabel(noticeLabel, "Drop WAV, AIFF, or .mmz anywhere", kHint, plain(13.0f), juce::Justification::centredRight);
  styleLabel(unisonLabel, "UNISON", kHint, bold(11.0f), juce::Justification::centred);
  styleLabel(computerKeysLabel, "COMPUTER KEYS", kHint, bold(11.0f), juce::Justification::centredLeft);
  styleLabel(octaveHintLabel, "A-G play notes   [ / ] change octave", kHint, plain(11.0f), juce::Justification::centredLeft);
  reviewButton.setColour(juce::ToggleButton::textColourId, kText);
  unisonToggle.setColour(juce::ToggleButton::textColourId, kText);
  unisonToggle.setColour(juce::ToggleButton::tickColourId, kGreenColour);
  unisonToggle.setColour(juce::ToggleButton::tickDisabledColourId, kHint.withAlpha(0.55f));

  for (juce::Component* c : std::initializer_list<juce::Component*>{
           &headingLabel, &versionLabel, &subtitleLabel, &pitchLabel, &stateLabel, &coachLabel, &recordButton, &advancedButton,
           &reviewButton, &cleanRecordingToggle, &addPresenceToggle, &rootBox, &scaleBox, &guidePitchToggle, &unisonToggle,
           &unisonLabel, &voiceCountBox, &unisonDetuneSlider, &stereoSpreadSlider, &computerKeysLabel, &octaveBox,
           &octaveHintLabel, &keyboard, &instrumentNameLabel, &loadButton, &saveButton, &importButton, &exportButton,
           &panicButton, &noticeLabel, &cancelTakeButton, &instrumentButton, &rootLabel, &scaleLabel, &inputHintLabel,
           &guidanceLabel, &meterCaptionLabel, &advancedViewport}) {
    addAndMakeVisible(*c);
  }
  disableKeyboardFocus(unisonOptionButton);
  unisonOptionButton.setTooltip("Open all 13 stacks, detune range, blend, and start scatter.");
  unisonOptionButton.onClick = [this] { showUnisonOptions(); };
  addAndMakeVisible(unisonOptionButton);

  for (juce::Component* c : std::initializer_list<juce::Component*>{
           &recordButton, &advancedButton, &reviewButton, &cleanRecordingToggle, &addPresenceToggle, &guidePitchToggle,
           &unisonToggle, &liveAutoTuneToggle, &preserveFormantsToggle, &vocoderToggle, &rebuildButton, &startFreshButton,
           &loadButton, &saveButton, &importButton, &exportButton, &panicButton, &learnCcButton, &cancelTakeButton,
           &instrumentButton}) {
    disableKeyboardFocus(*c);
  }
  recordButton.setColour(juce::TextButton::buttonColourId, juce::Colour(0xFF7C63FFu));
  recordButton.setColour(juce::TextButton::buttonOnColourId, kOrangeColour);
  recordButton.setColour(juce::TextButton::textColourOffId, kText);
  for (juce::TextButton* b : {&advancedButton, &loadButton, &saveButton, &importButton, &exportButton}) {
    b->setColour(juce::TextButton::buttonColourId, juce::Colour(0xFF252C3Du));
  }
  panicButton.setColour(juce::TextButton::buttonColourId, juce::Colour(0xFF543142u));
  rebuildButton.setColour(juce::TextButton::buttonColourId, juce::Colour(0xFF2A725Fu));
  startFreshButton.setColour(juce::TextButton::buttonColourId, juce::Colour(0xFF543142u));
}

// The main page's choices.
void MurmelinEditor::fillMainChoices() {
  addItems(rootBox, {"C", "C#", "D", "D#", "E", "F", "F#", "G", "G#", "A", "A#", "B"});
  styleComboBox(rootBox);
  addItems(scaleBox, {"Chromatic", "Major", "Natural Minor", "Harmonic Minor", "Melodic Minor", "Major Pentatonic",
                      "Minor Pentatonic", "Dorian", "Mixolydian", "Blues"});
  styleComboBox(scaleBox);
  for (int n = 1; n <= 16; ++n) voiceCountBox.addItem(juce::String(n) + (n == 1 ? " voice" : " voices"), n);
  styleComboBox(voiceCountBox);
  for (int n = 0; n <= 8; ++n) octaveBox.addItem("Octave " + juce::String(n), n + 1);
  octaveBox.setName("Computer Keyboard Octave");
  styleComboBox(octaveBox);
}

// The advanced page.
void MurmelinEditor::buildAdvancedPage() {
  advancedViewport.setViewedComponent(&advancedContent, false);
  advancedViewport.setScrollBarsShown(true, false);
  advancedViewport.setVisible(false);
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
void MurmelinEditor::attachParameters() {
  attachCombo(rootBox, "scale_root");
  attachCombo(scaleBox, "scale_type");
  attachButton(guidePitchToggle, "clamp_to_scale");
  attachButton(cleanRecordingToggle, "enhance_samples");
  attachButton(addPresenceToggle, "improve_voice");
  attachButton(unisonToggle, "unison_enabled");
  attachSlider(unisonDetuneSlider, "unison_detune");
  attachSlider(stereoSpreadSlider, "unison_spread");
  attachSlider(attackSlider, "attack_ms");
  attachSlider(decaySlider, "decay_ms");
  attachSlider(sustainSlider, "sustain");
  attachSlider(releaseSlider, "release_ms");
  attachSlider(nearbyFillSlider, "fill_range");
  attachSlider(sampleReverbSlider, "reverb_mix");
  attachSlider(voiceMonitorSlider, "monitor_gain");
  attachSlider(outputSlider, "output_gain");
  attachButton(liveAutoTuneToggle, "autotune_enabled");
  attachSlider(retuneSpeedSlider, "retune_ms");
  attachSlider(humanizeSlider, "humanize");
  attachButton(preserveFormantsToggle, "formant_preserve");
  attachButton(vocoderToggle, "vocoder_enabled");
  attachCombo(vocoderBandBox, "vocoder_bands");
  attachSlider(vocAttackSlider, "vocoder_attack_ms");
  attachSlider(vocReleaseSlider, "vocoder_release_ms");
  attachSlider(vocClaritySlider, "vocoder_clarity");
  attachSlider(vocMixSlider, "vocoder_mix");
  attachCombo(unisonStackBox, "unison_stack");
  attachSlider(detuneRangeSlider, "unison_range");
  attachSlider(unisonBlendSlider, "unison_blend");
  attachSlider(startScatterSlider, "unison_scatter_ms");
  attachSlider(noteSwitchSlider, "note_switch_threshold");
  attachSlider(transientMergeSlider, "transient_merge_ms");
  attachCombo(octaveBox, "computer_keyboard_octave");
  attachSlider(bendRangeSlider, "pitch_bend_range");
  attachCombo(wheelTargetBox, "mod_wheel_target");
  attachSlider(wheelDepthSlider, "mod_wheel_depth");
  attachCombo(aftertouchTargetBox, "aftertouch_target");
  attachSlider(pressureDepthSlider, "aftertouch_depth");
  attachCombo(learnedCcBox, "midi_learn_cc");
  attachCombo(ccTargetBox, "midi_learn_target");
  attachSlider(ccDepthSlider, "midi_learn_depth");
  for (LabeledSlider* s : {&sustainSlider, &sampleReverbSlider, &humanizeSlider, &vocClaritySlider, &vocMixSlider,
                           &stereoSpreadSlider, &unisonBlendSlider, &noteSwitchSlider, &wheelDepthSlider,
                           &pressureDepthSlider, &ccDepthSlider, &voiceMonitorSlider, &outputSlider}) {
    setPercentFormat(s->slider);
    s->slider.updateText();
  }
  for (LabeledSlider* s : {&attackSlider, &decaySlider, &releaseSlider, &retuneSpeedSlider, &vocAttackSlider,
                           &vocReleaseSlider, &transientMergeSlider, &startScatterSlider}) {
    setSuffixFormat(s->slider, " ms", 0);
  }
  setSuffixFormat(unisonDetuneSlider.slider, " ct", 1);
  setSuffixFormat(detuneRangeSlider.slider, " x", 2);
  setSuffixFormat(nearbyFillSlider.slider, " st", 0);
  setSuffixFormat(bendRangeSlider.slider, " st", 0);
}

// The take review panel, hidden until review mode.
void MurmelinEditor::buildReviewPanel() {
  addChildComponent(reviewPanel);
  styleLabel(reviewHeaderLabel, {}, kText, bold(16.0f));
  styleLabel(reviewHintLabel, "Listen to each take. Exclude it from this key, or restore it any time.", kHint, plain(11.0f));
  reviewPanel.addAndMakeVisible(reviewHeaderLabel);
  reviewPanel.addAndMakeVisible(reviewHintLabel);
  reviewPanel.addAndMakeVisible(takeViewport);
  takeViewport.setViewedComponent(&takeListContent, false);
  takeViewport.setScrollBarsShown(true, false);
  for (int i = 0; i < kTakeRows; ++i) {
    auto& label = takeLabels[static_cast<std::size_t>(i)];
    auto& play = takePlayButtons[static_cast<std::size_t>(i)];
    auto& include = takeIncludeToggles[static_cast<std::size_t>(i)];
    label.setColour(juce::Label::textColourId, kText);
    label.setFont(plain(12.0f));
    play.setButtonText("Play");
    play.setColour(juce::TextButton::buttonColourId, juce::Colour(0xFF2B3550u));
    include.setButtonText("Include");
    disableKeyboardFocus(play);
    disableKeyboardFocus(include);
    play.onClick = [this, i] { playTakeRow(i); };
    include.onClick = [this, i] { setTakeIncluded(i); };
    takeListContent.addAndMakeVisible(label);
    takeListContent.addAndMakeVisible(play);
    takeListContent.addAndMakeVisible(include);
  }
  styleComboBox(reviewKeyBox);
  reviewPanel.addAndMakeVisible(reviewKeyBox);
}

// The handlers.
void MurmelinEditor::connectHandlers() {
  recordButton.onClick = [this] { toggleRecording(); };
  cancelTakeButton.onClick = [this] { cancelTake(); };
  panicButton.onClick = [this] { panicAll(); };
  learnCcButton.onClick = [this] { armMidiLearn(); };
  instrumentButton.onClick = [this] { showInstrumentMenu(); };
  loadButton.onClick = [this] { chooseInstrumentToLoad(); };
  saveButton.onClick = [this] { chooseInstrumentToSave(); };
  importButton.onClick = [this] { chooseAudioToImport(); };
  exportButton.onClick = [this] { chooseExportFolder(); };
  startFreshButton.onClick = [this] { confirmStartFresh(); };
  advancedButton.onClick = [this] { setAdvancedMode(!advancedMode); };
  reviewButton.onClick = [this] { setReviewMode(reviewButton.getToggleState()); };
  reviewKeyBox.onChange = [this] {
    if (!suppressReviewEvents && reviewKeyBox.getSelectedId() >= 1) selectReviewKey(reviewKeyBox.getSelectedId() - 1);
  };
  keyboard.onKeySelected = [this](int note) { selectReviewKey(note); };
  keyboard.onOctaveStep = [this](int step) { shiftOctave(step); };
  octaveBox.onChange = [this] { onOctaveChosen(); };
  unisonToggle.onClick = [this] { onUnisonToggleClicked(); };
  voiceCountBox.onChange = [this] { onUnisonVoicesChanged(); };
  for (juce::Button* b : std::initializer_list<juce::Button*>{&rebuildButton, &cleanRecordingToggle, &addPresenceToggle,
                                                              &guidePitchToggle}) {
    b->onClick = [this] { requestRebuild(); };
  }
  rootBox.onChange = [this] { requestRebuild(); };
  scaleBox.onChange = [this] { requestRebuild(); };
  for (LabeledSlider* s : {&noteSwitchSlider, &transientMergeSlider}) {
    s->slider.onValueChange = [this] { scheduleRebuild(); };
    s->slider.onDragEnd = [this] { requestRebuild(); };
  }
}

// The tooltips and the choice labels.
void MurmelinEditor::describeControls() {
  instrumentNameLabel.setTooltip("Self-contained instrument. Drop WAV/AIFF to build automatically, or drop .mmz to load.");
  unisonStackBox.setTooltip("Classic detuning plus octave, fifth, chord, centred-sub, and harmonic stack families.");
  noteSwitchSlider.slider.setTooltip(
      "How far pitch must travel toward the next allowed note before a slice changes note. 75% means A3 stays A3 until "
      "pitch passes 75 cents toward A#3.");
  transientMergeSlider.slider.setTooltip(
      "Absorbs isolated pitch spikes no longer than this into surrounding stable notes. Set to 0 ms to disable; the "
      "maximum is 500 ms.");
  rootBox.setTooltip("Root note used for pitch detection and correction.");
  scaleBox.setTooltip("Guides detected pitches. The playable keyboard remains chromatic.");
  guidePitchToggle.setTooltip("Constrains detected pitches to the chosen scale, not the MIDI keys you play.");
  cleanRecordingToggle.setTooltip("Automatically reduces noise and balances recorded levels. Rebuilds from the original audio.");
  addPresenceToggle.setTooltip("Adds warmth and presence to the recorded voice. Reversible; rebuilds from the original audio.");
  rootLabel.setText("Root", juce::dontSendNotification);
  scaleLabel.setText("Scale", juce::dontSendNotification);
}

MurmelinEditor::~MurmelinEditor() {
  // Attachments go before the components they observe.
  removeMouseListener(this);
  if (octave_listener_) backend.parameterTree().removeParameterListener("computer_keyboard_octave", this);
  cancelPendingUpdate();
  stopTimer();
  fileChooser.reset();
  // JUCE closes a menu whose button is gone only when the pointer next moves over it; until then
  // it would stay on screen without its editor.
  if (menuOpen) juce::PopupMenu::dismissAllActiveMenus();
  comboAttachments.clear();
  buttonAttachments.clear();
  sliderAttachments.clear();
}

// ---- attachments ---------------------------------------------------------------------------------

void MurmelinEditor::attachCombo(juce::ComboBox& box, const juce::String& id) {
  auto* parameter = backend.parameterTree().getParameter(id);
  comboAttachments.push_back(parameter == nullptr ? nullptr
                                                  : std::make_unique<juce::ComboBoxParameterAttachment>(
                                                        *parameter, box, backend.parameterTree().undoManager));
}

void MurmelinEditor::attachButton(juce::Button& button, const juce::String& id) {
  auto* parameter = backend.parameterTree().getParameter(id);
  buttonAttachments.push_back(parameter == nullptr ? nullptr
                                                   : std::make_unique<juce::ButtonParameterAttachment>(
                                                         *parameter, button, backend.parameterTree().undoManager));
}

void MurmelinEditor::attachSlider(LabeledSlider& slider, const juce::String& id) {
  auto* parameter = backend.parameterTree().getParameter(id);
  sliderAttachments.push_back(parameter == nullptr ? nullptr
                                                   : std::make_unique<juce::SliderParameterAttachment>(
                                                         *parameter, slider.slider, backend.parameterTree().undoManager));
}

float MurmelinEditor::rawParameter(const char* id, float fallback) const {
  const std::atomic<float>* value = backend.parameterTree().getRawParameterValue(id);
  return value == nullptr ? fallback : value->load();
}

// ---- status cycle --------------------------------------------------------------------------------

}  // namespace brindlex::murmelin::editor
