// The Murmelin editor's status, refresh and actions on its controls.
#include "brindlex/murmelin/editor/murmelin_editor.hpp"

#include <algorithm>
#include <cmath>

#include "brindlex/murmelin/editor/editor_drawing.hpp"
#include "editor_style.hpp"

namespace brindlex::murmelin::editor {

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

}  // namespace brindlex::murmelin::editor
