#include "brindlex/murmelin/editor/murmelin_editor.hpp"

#include <algorithm>
#include <cmath>

#include "brindlex/murmelin/editor/editor_drawing.hpp"

namespace brindlex::murmelin::editor {
namespace {

const juce::Colour kText{0xFFEDF1FAu};
const juce::Colour kHint{kGreyBlue};
const juce::Colour kGreenColour{kGreen};
const juce::Colour kOrangeColour{kOrange};

// Buttons, toggles and boxes never take the focus from the keyboard, not even when clicked.
void disableKeyboardFocus(juce::Component& component) {
  component.setWantsKeyboardFocus(false);
  component.setMouseClickGrabsKeyboardFocus(false);
}

void styleComboBox(juce::ComboBox& box) {
  box.setColour(juce::ComboBox::backgroundColourId, juce::Colour(0xFF232A3Au));
  box.setColour(juce::ComboBox::outlineColourId, juce::Colour(0xFF343D52u));
  box.setColour(juce::ComboBox::textColourId, kText);
  box.setColour(juce::ComboBox::arrowColourId, kHint);
  disableKeyboardFocus(box);
}

void styleLabel(juce::Label& label, const juce::String& text, juce::Colour colour, juce::Font font,
                juce::Justification justification = juce::Justification::centredLeft) {
  label.setText(text, juce::dontSendNotification);
  label.setColour(juce::Label::textColourId, colour);
  label.setFont(font);
  label.setJustificationType(justification);
}

juce::Font bold(float height) { return juce::Font(height, juce::Font::bold); }
juce::Font plain(float height) { return juce::Font(height); }

void addItems(juce::ComboBox& box, std::initializer_list<const char*> items) {
  int id = 1;
  for (const char* item : items) box.addItem(item, id++);
}

// Sizes never go below zero, however narrow the editor.
void place(juce::Component& component, int x, int y, int width, int height) {
  component.setBounds(x, y, std::max(width, 0), std::max(height, 0));
}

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

void MurmelinEditor::showNotice(const juce::String& text, bool ok) {
  noticeLabel.setColour(juce::Label::textColourId, ok ? kGreenColour : kOrangeColour);
  noticeLabel.setText(text, juce::dontSendNotification);
}

void MurmelinEditor::refreshKeyboardMap() {
  const std::vector<KeySummary> keys = backend.getKeyMap();
  keyboard.setKeyMap(keys);
}

void MurmelinEditor::timerCallback() {
  syncUnison();
  syncOctave();
  instrumentNameLabel.setText(backend.getInstrumentName(), juce::dontSendNotification);
  learnCcButton.setButtonText(backend.midiLearn().armed.load(std::memory_order_relaxed) ? "Move a MIDI control..."
                                                                                       : "Learn next CC");
  refreshInputAndControls();
  MurmelinStatus current = backend.getStatus();

  if (rebuildDeadlineMs > 0.0 && clock->milliseconds() >= rebuildDeadlineMs && !mouseButtonHeld()) requestRebuild();
  if (rebuildPending && (current.state == 3 || current.state == 4)) {
    backend.rebuildMapping();
    rebuildPending = false;
  }

  keyboard.setLiveNote(current.detected_note);
  keyboard.setHostNotes(backend.hostNotes().channels());
  pitchLabel.setText(pitchText(current), juce::dontSendNotification);

  const RecordLine line = recordLine(current, status.bankLoaded);
  recordButton.setButtonText(line.caption);
  recordButton.setEnabled(line.enabled);
  stateLabel.setText(line.state, juce::dontSendNotification);

  if (const auto take = status.takeOutcome(current)) showNotice(take->text, take->ok);
  if (const auto imported = status.importOutcome(current)) showNotice(imported->text, imported->ok);

  if (current.bank_generation != status.lastBankGeneration) refreshBank(current);
}

void MurmelinEditor::refreshBank(const MurmelinStatus& current) {
  status.lastBankGeneration = current.bank_generation;
  const std::vector<KeySummary> keys = backend.getKeyMap();
  keyboard.setKeyMap(keys);
  if (reviewMode) refreshTakeReview();
  suppressReviewEvents = true;
  reviewKeyBox.clear(juce::dontSendNotification);
  for (const KeySummary& key : keys) reviewKeyBox.addItem(reviewKeyItemText(key), key.key + 1);
  reviewKeyBox.setSelectedId(reviewKey + 1, juce::dontSendNotification);
  suppressReviewEvents = false;
  status.bankSummary = bankSummaryText(keys, current.region_count);
  guidanceLabel.setText(status.bankSummary, juce::dontSendNotification);
  coachLabel.setText(coachText(keys), juce::dontSendNotification);
}

void MurmelinEditor::refreshInputAndControls() {
  const MurmelinStatus current = backend.getStatus();
  status.observe(current);
  Meters& meters = backend.meters();
  status.smoothMeters(meters.input_level_db.load(std::memory_order_relaxed), meters.output_level_db.load(std::memory_order_relaxed));
  const bool clipped = meters.input_clipped.load(std::memory_order_relaxed);
  inputHintLabel.setText(status.inputHint(clipped, current.pitch_confidence), juce::dontSendNotification);
  inputHintLabel.setColour(juce::Label::textColourId, clipped ? kOrangeColour : kHint);
  meterCaptionLabel.setText(meterCaption(meters.output_limited.load(std::memory_order_relaxed)), juce::dontSendNotification);

  const bool busy = status.busy();
  const bool bank = status.bankLoaded;
  cancelTakeButton.setVisible(status.recording);
  importButton.setVisible(!status.recording);
  importButton.setEnabled(!busy);
  for (juce::Component* c : std::initializer_list<juce::Component*>{&rootBox, &scaleBox, &guidePitchToggle, &cleanRecordingToggle,
                                                                    &addPresenceToggle, &noteSwitchSlider, &transientMergeSlider}) {
    c->setEnabled(!busy);
  }
  reviewButton.setEnabled(bank && !busy);
  const juce::String review_caption = reviewMode ? "Done reviewing" : "Review Samples";
  if (reviewButton.getButtonText() != review_caption) reviewButton.setButtonText(review_caption);
  rebuildButton.setEnabled(bank && !busy);
  startFreshButton.setEnabled(bank && !busy);
  loadButton.setVisible(false);
  saveButton.setVisible(false);
  exportButton.setVisible(false);
  const bool autotune = rawParameter("autotune_enabled", 0.0f) >= 0.5f;
  for (juce::Component* c : std::initializer_list<juce::Component*>{&retuneSpeedSlider, &humanizeSlider, &preserveFormantsToggle}) {
    c->setEnabled(autotune);
  }
  const bool vocoder = rawParameter("vocoder_enabled", 0.0f) >= 0.5f;
  for (juce::Component* c : std::initializer_list<juce::Component*>{&vocoderBandBox, &vocAttackSlider, &vocReleaseSlider,
                                                                    &vocClaritySlider, &vocMixSlider}) {
    c->setEnabled(vocoder);
  }
  wheelDepthSlider.setEnabled(wheelTargetBox.getSelectedId() > 1);
  pressureDepthSlider.setEnabled(aftertouchTargetBox.getSelectedId() > 1);
  ccDepthSlider.setEnabled(learnedCcBox.getSelectedId() >= 2 && ccTargetBox.getSelectedId() >= 2);

  if (!bank) {
    guidanceLabel.setText("Everything maps automatically. Sing a few notes or use a voice recording.", juce::dontSendNotification);
    coachLabel.setText("A-G play note names. Choose the octave below.", juce::dontSendNotification);
  } else if (status.analysing) {
    guidanceLabel.setText("Your current instrument stays playable while the new audio is analyzed.", juce::dontSendNotification);
  } else if (status.bankSummary.isNotEmpty()) {
    guidanceLabel.setText(status.bankSummary, juce::dontSendNotification);
  }
  if (static_cast<std::int32_t>(current.state) != status.lastState) {
    status.lastState = static_cast<std::int32_t>(current.state);
    resized();
  }
  repaint();
}

// ---- take review ---------------------------------------------------------------------------------

void MurmelinEditor::setReviewMode(bool on) {
  if (on && advancedMode) {
    advancedMode = false;
    advancedViewport.setVisible(false);
    advancedButton.setButtonText("Advanced");
  }
  reviewMode = on;
  reviewPanel.setVisible(on);
  reviewButton.setToggleState(on, juce::dontSendNotification);
  keyboard.setReviewing(on);
  if (on) {
    if (reviewKey < 0) reviewKey = pickReviewKey(backend.getKeyMap());
    selectReviewKey(reviewKey);
  }
  updateEditorHeight();
  resized();
  repaint();
}

void MurmelinEditor::selectReviewKey(int note) {
  reviewKey = note >= 0 && note <= 127 ? note : -1;
  reviewKeyBox.setSelectedId(reviewKey + 1, juce::dontSendNotification);
  keyboard.setSelectedKey(reviewKey);
  refreshTakeReview();
}

void MurmelinEditor::refreshTakeReview() {
  reviewTakes = reviewKey < 0 ? std::vector<MurmelinKeyTake>{} : backend.getKeyTakes(reviewKey);
  reviewHeaderLabel.setText(reviewHeaderText(reviewKey, reviewTakes), juce::dontSendNotification);
  reviewHintLabel.setText(reviewHintText(reviewTakes), juce::dontSendNotification);
  suppressReviewEvents = true;
  for (int i = 0; i < kTakeRows; ++i) {
    const auto row = static_cast<std::size_t>(i);
    const bool shown = row < reviewTakes.size();
    takeLabels[row].setVisible(shown);
    takePlayButtons[row].setVisible(shown);
    takeIncludeToggles[row].setVisible(shown);
    if (!shown) continue;
    const MurmelinKeyTake& take = reviewTakes[row];
    takeLabels[row].setText(takeRowText(i, take), juce::dontSendNotification);
    const bool enabled = takeToggleEnabled(take, reviewTakes);
    takeIncludeToggles[row].setEnabled(enabled);
    takeIncludeToggles[row].setTooltip(takeToggleTooltip(enabled));
    takeIncludeToggles[row].setToggleState(take.enabled != 0, juce::dontSendNotification);
  }
  suppressReviewEvents = false;
  resized();
}

void MurmelinEditor::setTakeIncluded(int row) {
  if (suppressReviewEvents || row < 0 || static_cast<std::size_t>(row) >= reviewTakes.size() || reviewKey < 0) return;
  juce::ToggleButton& toggle = takeIncludeToggles[static_cast<std::size_t>(row)];
  const bool wanted = toggle.getToggleState();
  const int take = reviewTakes[static_cast<std::size_t>(row)].take;
  if (backend.setTakeEnabled(reviewKey, take, wanted)) {
    refreshTakeReview();
  } else {
    toggle.setToggleState(!wanted, juce::dontSendNotification);
    refreshTakeReview();
    reviewHintLabel.setText(kRefusedExcludeHint, juce::dontSendNotification);
  }
  refreshKeyboardMap();
}

void MurmelinEditor::playTakeRow(int row) {
  if (row < 0 || static_cast<std::size_t>(row) >= reviewTakes.size() || reviewKey < 0) return;
  backend.previewTake(reviewKey, reviewTakes[static_cast<std::size_t>(row)].take);
}

// ---- menu and files ------------------------------------------------------------------------------

juce::PopupMenu MurmelinEditor::instrumentMenu() const {
  const bool busy = status.busy();
  const bool bank = status.bankLoaded;
  juce::PopupMenu menu;
  menu.addItem(1, "Open instrument...", !busy);
  menu.addItem(2, "Save instrument as...", bank && !busy);
  menu.addItem(3, "Export samples (WAV + SFZ)...", bank && !busy);
  menu.addSeparator();
  menu.addItem(4, "Start fresh...", bank && !busy);
  return menu;
}

void MurmelinEditor::showInstrumentMenu() {
  juce::Component::SafePointer<MurmelinEditor> self(this);
  menuOpen = true;
  instrumentMenu().showMenuAsync(juce::PopupMenu::Options().withTargetComponent(&instrumentButton), [self](int id) {
    if (self == nullptr) return;
    self->menuOpen = false;
    self->onInstrumentMenuResult(id);
  });
}

void MurmelinEditor::onInstrumentMenuResult(int id) {
  if (id == 1) chooseInstrumentToLoad();
  if (id == 2) chooseInstrumentToSave();
  if (id == 3) chooseExportFolder();
  if (id == 4) startFreshButton.triggerClick();
  restoreKeyboardFocus();
}

void MurmelinEditor::chooseInstrumentToLoad() {
  fileChooser = std::make_unique<juce::FileChooser>("Load Murmelin instrument", juce::File(), "*.mmz", true);
  juce::Component::SafePointer<MurmelinEditor> self(this);
  fileChooser->launchAsync(juce::FileBrowserComponent::openMode | juce::FileBrowserComponent::canSelectFiles,
                           [self](const juce::FileChooser& chooser) {
                             if (self != nullptr) self->onFileToOpenChosen(chooser.getResult());
                           });
}

void MurmelinEditor::chooseAudioToImport() {
  fileChooser = std::make_unique<juce::FileChooser>("Import voice audio and map it automatically", juce::File(),
                                                    "*.wav;*.wave;*.aif;*.aiff", true);
  juce::Component::SafePointer<MurmelinEditor> self(this);
  fileChooser->launchAsync(juce::FileBrowserComponent::openMode | juce::FileBrowserComponent::canSelectFiles,
                           [self](const juce::FileChooser& chooser) {
                             if (self != nullptr) self->onFileToOpenChosen(chooser.getResult());
                           });
}

void MurmelinEditor::chooseInstrumentToSave() {
  juce::String name = backend.getInstrumentName();
  if (name.isEmpty()) name = "Murmelin Instrument";
  const juce::File documents = juce::File::getSpecialLocation(juce::File::userDocumentsDirectory);
  const juce::File initial = documents == juce::File() ? juce::File() : documents.getChildFile(name + ".mmz");
  fileChooser = std::make_unique<juce::FileChooser>("Save self-contained instrument", initial, "*.mmz", true);
  juce::Component::SafePointer<MurmelinEditor> self(this);
  fileChooser->launchAsync(juce::FileBrowserComponent::saveMode | juce::FileBrowserComponent::canSelectFiles |
                               juce::FileBrowserComponent::warnAboutOverwriting,
                           [self](const juce::FileChooser& chooser) {
                             if (self != nullptr) self->onSaveChosen(chooser.getResult());
                           });
}

void MurmelinEditor::chooseExportFolder() {
  fileChooser = std::make_unique<juce::FileChooser>("Choose where to export processed WAV samples and SFZ",
                                                    juce::File::getSpecialLocation(juce::File::userDocumentsDirectory),
                                                    juce::String(), true);
  juce::Component::SafePointer<MurmelinEditor> self(this);
  fileChooser->launchAsync(juce::FileBrowserComponent::openMode | juce::FileBrowserComponent::canSelectDirectories,
                           [self](const juce::FileChooser& chooser) {
                             if (self != nullptr) self->onExportFolderChosen(chooser.getResult());
                           });
}

void MurmelinEditor::onFileToOpenChosen(const juce::File& file) {
  if (file.existsAsFile()) {
    openFile(file);
    return;
  }
  restoreKeyboardFocus();
}

void MurmelinEditor::onSaveChosen(const juce::File& file) {
  if (file.getFullPathName().isNotEmpty()) {
    juce::String error;
    if (backend.saveInstrumentFile(file, savedInstrumentName(file), error)) {
      showNotice("Instrument saved", true);
    } else {
      showNotice(error, false);
    }
  }
  restoreKeyboardFocus();
}

void MurmelinEditor::onExportFolderChosen(const juce::File& folder) {
  if (folder.isDirectory()) {
    juce::String error;
    if (backend.exportWavSfz(folder, backend.getInstrumentName(), error)) {
      showNotice("WAV + SFZ export complete", true);
    } else {
      showNotice(error, false);
    }
  }
  restoreKeyboardFocus();
}

void MurmelinEditor::openFile(const juce::File& file) {
  if (status.busy()) {
    showNotice("Finish or cancel the current take before opening another file.", false);
    return;
  }
  const bool instrument = isInstrumentFile(file);
  juce::String error;
  const bool ok = instrument ? backend.loadInstrumentFile(file, error) : backend.importAudioFile(file, error);
  if (ok) {
    status.importPending = !instrument;
    refreshKeyboardMap();
    showNotice(instrument ? "Instrument loaded" : "Analyzing imported audio...", true);
  } else {
    showNotice(error, false);
  }
  restoreKeyboardFocus();
}

bool MurmelinEditor::isInterestedInFileDrag(const juce::StringArray& files) { return firstAcceptedPath(files).isNotEmpty(); }

void MurmelinEditor::fileDragEnter(const juce::StringArray&, int, int) {
  dragHover = true;
  repaint();
}

void MurmelinEditor::fileDragExit(const juce::StringArray&) {
  dragHover = false;
  repaint();
}

void MurmelinEditor::filesDropped(const juce::StringArray& files, int, int) {
  dragHover = false;
  repaint();
  const juce::String path = firstAcceptedPath(files);
  if (path.isNotEmpty()) openFile(juce::File(path));
}

void MurmelinEditor::confirmStartFresh() {
  juce::Component::SafePointer<MurmelinEditor> self(this);
  juce::AlertWindow::showAsync(juce::MessageBoxOptions()
                                   .withIconType(juce::MessageBoxIconType::QuestionIcon)
                                   .withTitle("Start fresh?")
                                   .withMessage("This clears the recorded phrases and mapped keyboard.")
                                   .withButton("Clear Bank")
                                   .withButton("Cancel")
                                   .withAssociatedComponent(this),
                               [self](int result) {
                                 if (self != nullptr) self->onStartFreshAnswered(result);
                               });
}

void MurmelinEditor::onStartFreshAnswered(int result) {
  if (result == 1) backend.resetBank();
}

// ---- actions -------------------------------------------------------------------------------------

void MurmelinEditor::toggleRecording() {
  const MurmelinStatus current = backend.getStatus();
  if (current.state == 1) {
    status.takePending = backend.stopCapture();
    if (!status.takePending) showNotice("Could not finish this take. Try recording again.", false);
  } else if (current.state != 2) {
    backend.meters().input_clipped.store(false, std::memory_order_relaxed);
    status.takeStartRegions = backend.getStatus().region_count;
    status.takePending = false;
    if (backend.startCapture()) {
      noticeLabel.setText({}, juce::dontSendNotification);
    } else {
      showNotice("Recording could not start. Wait for the current operation to finish.", false);
    }
  }
  restoreKeyboardFocus();
}

void MurmelinEditor::cancelTake() {
  if (backend.discardTake()) {
    rebuildPending = false;
    status.takePending = false;
    showNotice("Take discarded. Your previous instrument is unchanged.", true);
  }
  restoreKeyboardFocus();
}

void MurmelinEditor::panicAll() {
  backend.panic();
  backend.meters().output_limited.store(false, std::memory_order_relaxed);
  showNotice("All notes released", true);
  restoreKeyboardFocus();
}

void MurmelinEditor::armMidiLearn() {
  backend.midiLearn().armed.store(true, std::memory_order_relaxed);
  learnCcButton.setButtonText("Move a MIDI control...");
  restoreKeyboardFocus();
}

void MurmelinEditor::requestRebuild() {
  rebuildDeadlineMs = 0.0;
  const MurmelinStatus current = backend.getStatus();
  if (current.state == 3 || current.state == 4) {
    backend.rebuildMapping();
    rebuildPending = false;
  } else if (current.state == 1 || current.state == 2) {
    rebuildPending = true;
  }
  restoreKeyboardFocus();
}

void MurmelinEditor::scheduleRebuild() { rebuildDeadlineMs = clock->milliseconds() + kRebuildDelayMs; }

void MurmelinEditor::syncOctave() {
  const int octave = std::clamp(static_cast<int>(std::lround(rawParameter("computer_keyboard_octave", 4.0f))), 0, 8);
  if (octaveBox.getSelectedId() != octave + 1) octaveBox.setSelectedId(octave + 1, juce::dontSendNotification);
  if (octave != lastOctave) {
    keyboard.setComputerOctave(octave);
    lastOctave = octave;
  }
}

void MurmelinEditor::onOctaveChosen() {
  const int octave = octaveBox.getSelectedId() - 1;
  if (octave < 0) return;
  keyboard.setComputerOctave(octave);
  lastOctave = octave;
}

void MurmelinEditor::shiftOctave(int step) {
  const int base = lastOctave >= 0 ? lastOctave : keyboard.computerOctave();
  const int wanted = std::clamp(base + step, 0, 8);
  if (wanted != base) octaveBox.setSelectedId(wanted + 1, juce::sendNotificationSync);
  restoreKeyboardFocus();
}

void MurmelinEditor::parameterChanged(const juce::String& parameter_id, float) {
  if (parameter_id != "computer_keyboard_octave") return;
  if (juce::MessageManager::existsAndIsCurrentThread()) {
    syncOctave();
  } else {
    triggerAsyncUpdate();
  }
}

void MurmelinEditor::handleAsyncUpdate() { syncOctave(); }

void MurmelinEditor::syncUnison() {
  const int voices = std::clamp(static_cast<int>(std::lround(rawParameter("unison_voices", 1.0f))), 1, 16);
  if (voiceCountBox.getSelectedId() != voices) voiceCountBox.setSelectedId(voices, juce::dontSendNotification);
  if (voices > 1) lastMultiVoices = voices;
  unisonToggle.setEnabled(status.bankLoaded);
  const bool on = rawParameter("unison_enabled", 0.0f) >= 0.5f;
  unisonToggle.setToggleState(on, juce::dontSendNotification);
  unisonToggle.setButtonText(on ? "Unison On" : "Unison Off");
  for (juce::Component* c : std::initializer_list<juce::Component*>{&unisonDetuneSlider, &stereoSpreadSlider, &voiceCountBox,
                                                                    &unisonStackBox, &detuneRangeSlider, &unisonBlendSlider,
                                                                    &startScatterSlider}) {
    c->setEnabled(on);
  }
}

void MurmelinEditor::onUnisonToggleClicked() {
  const int n = std::max(voiceCountBox.getSelectedId(), 1);
  if (unisonToggle.getToggleState() && n < 2) {
    voiceCountBox.setSelectedId(std::max(lastMultiVoices, 2), juce::sendNotificationSync);
  } else if (!unisonToggle.getToggleState() && n > 1) {
    lastMultiVoices = n;
  }
  syncUnison();
  restoreKeyboardFocus();
}

void MurmelinEditor::onUnisonVoicesChanged() {
  const int voices = std::max(voiceCountBox.getSelectedId(), 1);
  if (juce::RangedAudioParameter* parameter = backend.parameterTree().getParameter("unison_voices")) {
    parameter->beginChangeGesture();
    parameter->setValueNotifyingHost(parameter->convertTo0to1(static_cast<float>(voices)));
    parameter->endChangeGesture();
  }
  if (voices > 1) lastMultiVoices = voices;
  syncUnison();
  restoreKeyboardFocus();
}

void MurmelinEditor::showUnisonOptions() {
  setAdvancedMode(true);
  advancedViewport.setViewPosition(0, std::max(unisonStackBox.getY() - 24, 0));
  restoreKeyboardFocus();
}

void MurmelinEditor::restoreKeyboardFocus() {
  // A dialog the editor just opened (a file chooser from the menu) keeps the focus it took.
  if (!isShowing() || juce::Component::getCurrentlyModalComponent() != nullptr) return;
  juce::Component* focused = juce::Component::getCurrentlyFocusedComponent();
  if (focused != &keyboard && !keyboard.isParentOf(focused)) keyboard.grabKeyboardFocus();
}

void MurmelinEditor::postFocusRestore() {
  juce::Component::SafePointer<MurmelinEditor> self(this);
  juce::MessageManager::callAsync([self] {
    if (self != nullptr) self->restoreKeyboardFocus();
  });
}

void MurmelinEditor::visibilityChanged() {
  if (isShowing()) postFocusRestore();
}

void MurmelinEditor::mouseDown(const juce::MouseEvent& event) {
  if (meterArea.contains(event.getEventRelativeTo(this).getPosition())) {
    backend.meters().input_clipped.store(false, std::memory_order_relaxed);
    backend.meters().output_limited.store(false, std::memory_order_relaxed);
  }
  for (juce::Component* c = event.eventComponent; c != nullptr && c != this; c = c->getParentComponent()) {
    if (dynamic_cast<juce::TextEditor*>(c) != nullptr) return;
  }
  if (juce::Component::getCurrentlyModalComponent() != nullptr) return;
  restoreKeyboardFocus();
}

// ---- layout and drawing --------------------------------------------------------------------------

int MurmelinEditor::pageHeight() const noexcept {
  return advancedMode ? kAdvancedHeight : reviewMode ? kReviewHeight : kSimpleHeight;
}

void MurmelinEditor::updateEditorHeight() { setBounds(getX(), getY(), getWidth(), pageHeight()); }

void MurmelinEditor::setAdvancedMode(bool on) {
  if (on && reviewMode) {
    reviewMode = false;
    reviewPanel.setVisible(false);
    reviewButton.setToggleState(false, juce::dontSendNotification);
    keyboard.setReviewing(false);
  }
  advancedMode = on;
  advancedViewport.setVisible(on);
  advancedButton.setButtonText(on ? "Simple" : "Advanced");
  updateEditorHeight();
  resized();
  repaint();
}

void MurmelinEditor::resized() {
  juce::Rectangle<int> area = getLocalBounds().reduced(28);
  area.removeFromBottom(23);

  // Header.
  juce::Rectangle<int> header = area.removeFromTop(45);
  const int header_h = header.getHeight();
  juce::Rectangle<int> title = header.removeFromLeft(355);
  const int heading_w = std::min(245, title.getWidth());
  place(headingLabel, title.getX(), title.getY(), heading_w, std::min(32, header_h));
  place(versionLabel, title.getX() + heading_w, title.getY(), title.getWidth() - heading_w, std::min(30, header_h));
  const int button_w = std::min(120, header.getWidth());
  place(instrumentButton, header.getRight() - button_w, 31, button_w, header_h - 6);
  place(instrumentNameLabel, header.getX() + 12, 30, header.getWidth() - button_w - 24, header_h - 4);

  subtitleLabel.setBounds(area.removeFromTop(24));
  area.removeFromTop(8);

  // Control row.
  juce::Rectangle<int> row = area.removeFromTop(48);
  const int y = row.getY();
  const int c = row.getHeight();
  juce::Rectangle<int> slot = row.removeFromLeft(std::min(180, row.getWidth()));
  place(recordButton, slot.getX(), y + 2, slot.getWidth(), c - 4);
  row.removeFromLeft(10);
  slot = row.removeFromLeft(std::min(120, row.getWidth()));
  place(importButton, slot.getX(), y + 5, slot.getWidth(), c - 10);
  place(cancelTakeButton, slot.getX(), y + 5, slot.getWidth(), c - 10);
  row.removeFromLeft(10);
  slot = row.removeFromLeft(std::min(158, row.getWidth()));
  place(reviewButton, slot.getX(), y, slot.getWidth(), c);
  slot = row.removeFromRight(std::min(98, row.getWidth()));
  place(advancedButton, slot.getX(), y + 5, slot.getWidth(), c - 10);
  slot = row.removeFromRight(std::min(78, row.getWidth()));
  place(panicButton, slot.getX() + 4, y + 5, slot.getWidth() - 8, c - 10);

  stateLabel.setBounds(area.removeFromTop(27));

  // Meters, pitch and input hint.
  row = area.removeFromTop(52);
  const int m = row.getHeight();
  meterArea = row.removeFromLeft(std::min(290, row.getWidth()));
  slot = row.removeFromLeft(std::min(160, row.getWidth()));
  place(pitchLabel, slot.getX(), row.getY(), slot.getWidth(), std::min(26, m));
  place(inputHintLabel, slot.getRight() + 10, row.getY() + 1, row.getWidth() - 20, m - 2);
  place(meterCaptionLabel, meterArea.getX(), meterArea.getBottom() - 16, 450, 15);

  // Scale row.
  row = area.removeFromTop(55);
  const int s = row.getHeight();
  const int l = std::min(19, s);
  slot = row.removeFromLeft(std::min(82, row.getWidth()));
  place(rootLabel, slot.getX(), row.getY(), slot.getWidth(), l);
  place(rootBox, slot.getX(), row.getY() + l + 3, slot.getWidth(), s - l - 6);
  row.removeFromLeft(8);
  slot = row.removeFromLeft(std::min(180, row.getWidth()));
  place(scaleLabel, slot.getX(), row.getY(), slot.getWidth(), l);
  place(scaleBox, slot.getX(), row.getY() + l + 3, slot.getWidth(), s - l - 6);
  for (const auto& [toggle, width] : {std::pair<juce::Component*, int>{&guidePitchToggle, 170}, {&cleanRecordingToggle, 145},
                                      {&addPresenceToggle, 130}}) {
    slot = row.removeFromLeft(std::min(width, row.getWidth()));
    place(*toggle, slot.getX(), row.getY() + 16, slot.getWidth(), s - 16);
  }

  guidanceLabel.setBounds(area.removeFromTop(24));
  coachLabel.setBounds(area.removeFromTop(23));
  noticeLabel.setBounds(area.removeFromTop(25));

  // Unison row.
  row = area.removeFromTop(88);
  unisonPanelArea = row;
  const int uy = row.getY();
  const int u = row.getHeight();
  slot = row.removeFromLeft(std::min(112, row.getWidth()));
  place(unisonToggle, slot.getX() + 6, uy + 23, slot.getWidth() - 12, u - 46);
  slot = row.removeFromLeft(std::min(118, row.getWidth()));
  const int label_h = std::max(0, std::min(u - 14, 20));
  place(unisonLabel, slot.getX() + 4, uy + 7, slot.getWidth() - 8, label_h);
  place(voiceCountBox, slot.getX() + 4, uy + 7 + label_h, slot.getWidth() - 8, std::min(u - 14 - label_h, 32));
  for (LabeledSlider* slider : {&unisonDetuneSlider, &stereoSpreadSlider}) {
    slot = row.removeFromLeft(std::min(98, row.getWidth()));
    place(*slider, slot.getX() + 2, uy + 2, slot.getWidth() - 4, u - 4);
  }
  row.removeFromLeft(16);
  slot = row.removeFromRight(std::min(130, row.getWidth()));
  place(unisonOptionButton, slot.getX() + 3, uy + 27, slot.getWidth() - 6, u - 54);
  const int keys_x = row.getX() + 4;
  const int keys_w = row.getWidth() - 8;
  int left = std::max(0, u - 12);
  const int keys_label_h = std::min(left, 19);
  place(computerKeysLabel, keys_x, uy + 6, keys_w, keys_label_h);
  left -= keys_label_h;
  const int octave_h = std::min(31, left);
  place(octaveBox, keys_x, uy + 6 + keys_label_h, std::min(140, keys_w), octave_h);
  left -= octave_h;
  place(octaveHintLabel, keys_x, uy + 6 + keys_label_h + octave_h, keys_w, std::min(22, left));

  // Keyboard.
  area.removeFromTop(3);
  const juce::Rectangle<int> keys = area.removeFromTop(advancedMode || reviewMode ? 130 : 170);
  keyboard.setBounds(keys);
  keyboard.fitKeysToWidth(keys.getWidth());

  if (advancedMode) {
    area.removeFromTop(14);
    advancedViewport.setBounds(area);
    advancedContent.setSize(std::max(area.getWidth() - 16, 760), 590);
    layoutAdvancedPage();
  } else if (reviewMode) {
    area.removeFromTop(12);
    reviewPanel.setBounds(area);
    layoutReviewPanel();
  }
}

void MurmelinEditor::layoutAdvancedPage() {
  juce::Rectangle<int> area(0, 0, advancedContent.getWidth(), 590);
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
    const juce::Rectangle<int> slot = i + 1 < groups.size() ? row.removeFromLeft(group) : row;
    const juce::Rectangle<int> inner = slot.reduced(4);
    place(*groups[i].first, inner.getX(), inner.getY(), inner.getWidth(), 20);
    place(*groups[i].second, inner.getX(), inner.getY() + 20, inner.getWidth(), 32);
    if (groups[i].second == &learnedCcBox) place(learnCcButton, inner.getX(), inner.getY() + 54, inner.getWidth(), 25);
  }

  row = area.removeFromTop(42);
  place(rebuildButton, row.getX() + 4, row.getY() + 4, std::min(170, row.getWidth()) - 8, 34);
  const int fresh = std::min(130, row.getWidth() - 170);
  place(startFreshButton, row.getRight() - fresh + 4, row.getY() + 4, fresh - 8, 34);
}

void MurmelinEditor::layoutReviewPanel() {
  const int p = std::max(reviewPanel.getWidth() - 24, 0);
  const int q = std::max(reviewPanel.getHeight() - 16, 0);
  const int t = std::min(33, q);
  const int k = std::min(215, p);
  place(reviewKeyBox, 12, 10, k, t - 4);
  place(reviewHeaderLabel, k + 22, 8, p - k - 20, t);
  const int hint_h = std::min(23, q - t);
  place(reviewHintLabel, 12, t + 8, p, hint_h);
  place(takeViewport, 12, t + 8 + hint_h, p, q - t - hint_h);
  const int n = std::max(takeViewport.getWidth() - 14, 300);
  takeListContent.setSize(n, static_cast<int>(reviewTakes.size()) * 37 + 2);
  for (int i = 0; i < kTakeRows; ++i) {
    const auto row = static_cast<std::size_t>(i);
    const int y = 37 * i;
    place(takeIncludeToggles[row], n - 90, y, 90, 34);
    place(takePlayButtons[row], n - 154, y + 1, 62, 32);
    place(takeLabels[row], 5, y, n - 166, 34);
  }
}

void MurmelinEditor::paint(juce::Graphics& g) {
  const int w = getWidth();
  const int h = getHeight();
  // Each pixel is filled once where it can be: the page only around the card, the card only
  // around the panels drawn over it (the keyboard, which is opaque, is left out by JUCE).
  const juce::Rectangle<int> card(14, 14, std::max(w - 28, 0), std::max(h - 28, 0));
  const bool unison_panel = unisonPanelArea.getWidth() > 0 && unisonPanelArea.getHeight() > 0;
  const bool review_panel = reviewMode;
  {
    const juce::Graphics::ScopedSaveState around_card(g);
    excludeRoundedRectangleInterior(g, card, 13);
    g.fillAll(juce::Colour(0xFF11141Du));
  }
  {
    const juce::Graphics::ScopedSaveState around_panels(g);
    if (unison_panel) excludeRoundedRectangleInterior(g, unisonPanelArea, 8);
    if (review_panel) excludeRoundedRectangleInterior(g, reviewPanel.getBounds(), 8);
    fillRoundedRectangleOnce(g, card, 13, juce::Colour(0xFF1A1F2Cu));
  }
  if (unison_panel) {
    fillRoundedRectangleOnce(g, unisonPanelArea, 8, juce::Colour(0xFF202637u));
    g.setColour(juce::Colour(0x6B7C63FFu));
    g.drawRoundedRectangle(unisonPanelArea.toFloat(), 8.0f, 1.0f);
  }
  if (advancedMode || reviewMode) {
    if (w - 25 > 25) {
      g.setColour(juce::Colour(0xFF242A38u));
      g.fillRect(25, keyboard.getBottom() + 7, w - 50, 1);
    }
    if (reviewMode) fillRoundedRectangleOnce(g, reviewPanel.getBounds(), 8, juce::Colour(0xFF171C28u));
  }
  g.setFont(11.0f);
  g.setColour(kHint);
  g.drawText("Green = recorded   Blue = generated   Orange = try another take   A-G = computer keys   MIDI C4 = 60",
             juce::Rectangle<int>(30, h - 27, std::max(w - 60, 0), 18), juce::Justification::centredLeft, true);
  Meters& meters = backend.meters();
  const int input_w = std::min(meterArea.getWidth(), 132);
  drawLevelMeter(g, {meterArea.getX(), meterArea.getY(), input_w, 22}, status.shownInputDb,
                 meters.input_clipped.load(std::memory_order_relaxed));
  const int gap = std::min(meterArea.getWidth() - input_w, 14);
  drawLevelMeter(g, {meterArea.getX() + input_w + gap, meterArea.getY(), std::min(meterArea.getWidth() - input_w - gap, 132), 22},
                 status.shownOutputDb, meters.output_limited.load(std::memory_order_relaxed));
  if (dragHover) {
    g.setColour(juce::Colour(0xE655D6B4u));
    g.drawRoundedRectangle(juce::Rectangle<int>(6, 6, w - 12, h - 12).toFloat(), 12.0f, 3.0f);
  }
}

}  // namespace brindlex::murmelin::editor
