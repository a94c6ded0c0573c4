/*
 * Assembles the editor's window from the keyboard, the main controls and the panels, and ties the
 * controls to the processor's parameters. Panels do not call one another: a request from one comes
 * up through a callback and the editor passes it to another panel or handles it itself.
 * Construction runs in a fixed order, from adding and filling the controls to binding them and
 * connecting their handlers, and a timer starts once all are in place. The destructor first cuts
 * the links that could still call into the editor.
 */
#include "brindlex/murmelin/editor/murmelin_editor.hpp"

#include "brindlex/murmelin/editor/editor_drawing.hpp"
#include "editor_style.hpp"

namespace brindlex::murmelin::editor {

// shell() is called while members are still being built. That works because it merely packs
// lambdas that capture this; they reach the labels when a panel calls them. A null clock is
// replaced by the steady clock.
MurmelinEditor::MurmelinEditor(juce::AudioProcessor& owner, EditorBackend& editor_backend,
                               std::shared_ptr<const base::MonotonicClock> editor_clock)
    : juce::AudioProcessorEditor(owner),
      clock(editor_clock != nullptr ? std::move(editor_clock) : base::steady_clock()),
      backend(editor_backend),
      keyboard(editor_backend.keyboardState(), juce::MidiKeyboardComponent::horizontalKeyboard),
      recordingPanel(editor_backend, status, shell()),
      instrumentFilePanel(editor_backend, status, *this, shell()),
      reviewPanel(editor_backend),
      advancedPanel(editor_backend.parameterTree(), editor_backend.midiLearn(), shell()),
      bindings(editor_backend.parameterTree()) {
  setOpaque(true);
  // The true extends the listener to nested children, so the editor also hears mouse events that
  // land on its controls.
  addMouseListener(this, true);
  setResizable(true, false);
  setResizeLimits(880, 650, 1300, 1020);

  // The boxes are filled before they are bound, so a parameter's value has an item to select.
  // Handlers are connected after binding, so a change made synchronously while binding finds no
  // handler and asks for no rebuild.
  addMainControls();
  fillMainChoices();
  attachParameters();
  connectHandlers();
  connectPanels();
  describeControls();

  // The simple page.
  advancedMode = false;
  advancedPanel.setVisible(false);
  recordingPanel.showAdvanced(false);
  updateEditorHeight();
  resized();
  repaint();
  setReviewMode(false);

  if (backend.parameterTree().getParameter("computer_keyboard_octave") != nullptr) {
    // Registered just when the parameter exists; octave_listener_ remembers this so the destructor
    // removes what was added and nothing else.
    backend.parameterTree().addParameterListener("computer_keyboard_octave", this);
    octave_listener_ = true;
  }
  syncUnison();
  syncOctave();

  // A change of size runs resized(), which lays out the children, so they must all exist by now.
  setSize(kWidth, kSimpleHeight);
  refreshInputAndControls();
  // A 33 millisecond interval gives about 30 ticks a second.
  startTimer(33);
  postFocusRestore();
}

// The services a panel gets from the editor, in the order PanelShell takes them: show a notice,
// clear it, and give the focus back to the keyboard. The lambdas hold a bare this, so a panel must
// not call them once the editor is gone.
PanelShell MurmelinEditor::shell() {
  return {[this](const juce::String& text, bool ok) { showNotice(text, ok); },
          [this] { noticeLabel.setText({}, juce::dontSendNotification); }, [this] { restoreKeyboardFocus(); }};
}

// The simple page's labels, children, focus and colours.
void MurmelinEditor::addMainControls() {
  styleLabel(headingLabel, "MURMELIN", kText, bold(25.0f));
  styleLabel(versionLabel, "v0.6.1", kGreenColour, bold(11.0f), juce::Justification::centredLeft);
  styleLabel(subtitleLabel, "Record your voice. Play your instrument.", kHint, plain(13.0f));
  coachLabel.setColour(juce::Label::textColourId, kOrangeColour);
  coachLabel.setJustificationType(juce::Justification::centredRight);
  coachLabel.setMinimumHorizontalScale(0.75f);
  // Colour and font alone are set here; the texts of the root and scale labels follow in
  // describeControls.
  for (juce::Label* label : {&rootLabel, &scaleLabel, &guidanceLabel}) {
    label->setColour(juce::Label::textColourId, kHint);
    label->setFont(plain(12.0f));
  }
  styleLabel(noticeLabel, "Drop WAV, AIFF, or .mmz anywhere", kHint, plain(13.0f), juce::Justification::centredRight);
  styleLabel(unisonLabel, "UNISON", kHint, bold(11.0f), juce::Justification::centred);
  styleLabel(computerKeysLabel, "COMPUTER KEYS", kHint, bold(11.0f), juce::Justification::centredLeft);
  styleLabel(octaveHintLabel, "A-G play notes   [ / ] change octave", kHint, plain(11.0f), juce::Justification::centredLeft);
  unisonToggle.setColour(juce::ToggleButton::textColourId, kText);
  unisonToggle.setColour(juce::ToggleButton::tickColourId, kGreenColour);
  unisonToggle.setColour(juce::ToggleButton::tickDisabledColourId, kHint.withAlpha(0.55f));

  for (juce::Component* c : std::initializer_list<juce::Component*>{
           &headingLabel, &versionLabel, &subtitleLabel, &coachLabel, &recordingPanel, &cleanRecordingToggle,
           &addPresenceToggle, &rootBox, &scaleBox, &guidePitchToggle, &unisonToggle, &unisonLabel, &voiceCountBox,
           &unisonDetuneSlider, &stereoSpreadSlider, &computerKeysLabel, &octaveBox, &octaveHintLabel, &keyboard,
           &instrumentFilePanel, &noticeLabel, &rootLabel, &scaleLabel, &guidanceLabel}) {
    addAndMakeVisible(*c);
  }
  // Added without being made visible, unlike the controls above; the advanced and review panels
  // appear when their mode is switched on.
  addChildComponent(advancedPanel);
  disableKeyboardFocus(unisonOptionButton);
  unisonOptionButton.setTooltip("Open all 13 stacks, detune range, blend, and start scatter.");
  unisonOptionButton.onClick = [this] { showUnisonOptions(); };
  addAndMakeVisible(unisonOptionButton);
  addChildComponent(reviewPanel);

  for (juce::Component* c : std::initializer_list<juce::Component*>{&cleanRecordingToggle, &addPresenceToggle, &guidePitchToggle,
                                                                    &unisonToggle}) {
    disableKeyboardFocus(*c);
  }
}

// The simple page's choices.
void MurmelinEditor::fillMainChoices() {
  addItems(rootBox, {"C", "C#", "D", "D#", "E", "F", "F#", "G", "G#", "A", "A#", "B"});
  styleComboBox(rootBox);
  addItems(scaleBox, {"Chromatic", "Major", "Natural Minor", "Harmonic Minor", "Melodic Minor", "Major Pentatonic",
                      "Minor Pentatonic", "Dorian", "Mixolydian", "Blues"});
  styleComboBox(scaleBox);
  // The item id is the voice count itself, so 16 voices has id 16 and no conversion is needed.
  for (int n = 1; n <= 16; ++n) voiceCountBox.addItem(juce::String(n) + (n == 1 ? " voice" : " voices"), n);
  styleComboBox(voiceCountBox);
  // JUCE keeps id 0 for "nothing selected", so the ids are shifted by one: octave 0 has id 1 and
  // octave 4 has id 5.
  for (int n = 0; n <= 8; ++n) octaveBox.addItem("Octave " + juce::String(n), n + 1);
  octaveBox.setName("Computer Keyboard Octave");
  styleComboBox(octaveBox);
}

// Bindings, then the formats: an attachment installs the parameter's own text conversion.
void MurmelinEditor::attachParameters() {
  bindings.attachCombo(rootBox, "scale_root");
  bindings.attachCombo(scaleBox, "scale_type");
  bindings.attachButton(guidePitchToggle, "clamp_to_scale");
  bindings.attachButton(cleanRecordingToggle, "enhance_samples");
  bindings.attachButton(addPresenceToggle, "improve_voice");
  // The on/off switch, detune and spread are bound here, but voiceCountBox is not: its choices go
  // through onUnisonVoicesChanged instead.
  bindings.attachButton(unisonToggle, "unison_enabled");
  bindings.attachSlider(unisonDetuneSlider, "unison_detune");
  bindings.attachSlider(stereoSpreadSlider, "unison_spread");
  bindings.attachCombo(octaveBox, "computer_keyboard_octave");
  setPercentFormat(stereoSpreadSlider.slider);
  // The box already shows text made with the parameter's conversion; this writes it again in the
  // percent format.
  stereoSpreadSlider.slider.updateText();
  setSuffixFormat(unisonDetuneSlider.slider, " ct", 1);
}

// The simple page's handlers.
void MurmelinEditor::connectHandlers() {
  keyboard.onKeySelected = [this](int note) { selectReviewKey(note); };
  keyboard.onOctaveStep = [this](int step) { shiftOctave(step); };
  octaveBox.onChange = [this] { onOctaveChosen(); };
  unisonToggle.onClick = [this] { onUnisonToggleClicked(); };
  voiceCountBox.onChange = [this] { onUnisonVoicesChanged(); };
  // These toggles, and the root and scale boxes below, affect how the recordings are processed or
  // their pitches read, so a change asks for a rebuild. The unison controls have handlers of their
  // own and do not ask for one here.
  for (juce::Button* b : std::initializer_list<juce::Button*>{&cleanRecordingToggle, &addPresenceToggle, &guidePitchToggle}) {
    b->onClick = [this] { requestRebuild(); };
  }
  rootBox.onChange = [this] { requestRebuild(); };
  scaleBox.onChange = [this] { requestRebuild(); };
}

// What one panel asks of another goes through the editor.
void MurmelinEditor::connectPanels() {
  recordingPanel.onImport = [this] { instrumentFilePanel.chooseAudioToImport(); };
  recordingPanel.onAdvanced = [this] { setAdvancedMode(!advancedMode); };
  recordingPanel.onReview = [this](bool on) { setReviewMode(on); };
  // A discarded take leaves nothing to rebuild, so a rebuild still waiting is dropped.
  recordingPanel.onTakeDiscarded = [this] { rebuildPending = false; };
  // Presses the advanced panel's button instead of asking for confirmation directly, so the menu
  // and the button share one path. triggerClick posts the click, so it is handled after this
  // callback has returned.
  instrumentFilePanel.onStartFreshChosen = [this] { advancedPanel.startFreshButton.triggerClick(); };
  // Opening a file and changing takes both alter which keys are mapped, so both lead to the same
  // refresh of the keyboard.
  instrumentFilePanel.onFileOpened = [this] { refreshKeyboardMap(); };
  reviewPanel.onKeyChosen = [this](int note) { selectReviewKey(note); };
  reviewPanel.onTakesChanged = [this] { refreshKeyboardMap(); };
  advancedPanel.onRebuild = [this] { requestRebuild(); };
  advancedPanel.onScheduleRebuild = [this] { scheduleRebuild(); };
  advancedPanel.onStartFresh = [this] { instrumentFilePanel.confirmStartFresh(); };
}

// The tooltips and the choice labels.
void MurmelinEditor::describeControls() {
  rootBox.setTooltip("Root note used for pitch detection and correction.");
  scaleBox.setTooltip("Guides detected pitches. The playable keyboard remains chromatic.");
  guidePitchToggle.setTooltip("Constrains detected pitches to the chosen scale, not the MIDI keys you play.");
  cleanRecordingToggle.setTooltip("Automatically reduces noise and balances recorded levels. Rebuilds from the original audio.");
  addPresenceToggle.setTooltip("Adds warmth and presence to the recorded voice. Reversible; rebuilds from the original audio.");
  rootLabel.setText("Root", juce::dontSendNotification);
  scaleLabel.setText("Scale", juce::dontSendNotification);
}

MurmelinEditor::~MurmelinEditor() {
  // Attachments go before the components they observe; the panels clear their own.
  removeMouseListener(this);
  // The parameter tree belongs to the backend and can outlive the editor, so it must not keep a
  // pointer to it. Removing the listener before cancelPendingUpdate also means that no parameter
  // change can queue a new update through it after the cancel.
  if (octave_listener_) backend.parameterTree().removeParameterListener("computer_keyboard_octave", this);
  cancelPendingUpdate();
  stopTimer();
  bindings.clear();
}

// The editor:: prefix is needed: without it the name would find this member, whose arguments
// differ, instead of the free function.
float MurmelinEditor::rawParameter(const char* id, float fallback) const {
  return editor::rawParameter(backend.parameterTree(), id, fallback);
}

}  // namespace brindlex::murmelin::editor
