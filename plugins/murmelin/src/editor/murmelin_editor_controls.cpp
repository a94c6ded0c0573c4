// The Murmelin editor's status cycle, its actions on the simple page's controls, the keyboard's
// focus and the file drop.
#include "brindlex/murmelin/editor/murmelin_editor.hpp"

#include <algorithm>
#include <cmath>

#include "editor_style.hpp"

namespace brindlex::murmelin::editor {

// The notice stays on screen until another call replaces it, so when two calls follow each other
// in one pass only the second text is seen.
void MurmelinEditor::showNotice(const juce::String& text, bool ok) {
  noticeLabel.setColour(juce::Label::textColourId, ok ? kGreenColour : kOrangeColour);
  noticeLabel.setText(text, juce::dontSendNotification);
}

void MurmelinEditor::refreshKeyboardMap() {
  const std::vector<KeySummary> keys = backend.getKeyMap();
  keyboard.setKeyMap(keys);
}

// Polls the backend on each tick. The controls are matched to the parameters first;
// refreshInputAndControls then takes its own status snapshot, so the one read here for the
// remaining steps may already be slightly newer.
void MurmelinEditor::timerCallback() {
  syncUnison();
  syncOctave();
  advancedPanel.refreshLearnCaption();
  refreshInputAndControls();
  MurmelinStatus current = backend.getStatus();

  // A deadline of 0 means that no rebuild is scheduled. When one is due while a mouse button is
  // held, the deadline stays set and the next tick tries again, so a drag isn't interrupted by a
  // rebuild.
  if (rebuildDeadlineMs > 0.0 && clock->milliseconds() >= rebuildDeadlineMs && !mouseButtonHeld()) requestRebuild();
  // Serves a rebuild that requestRebuild had to put off. Clearing the flag makes it run once
  // rather than on every later tick.
  if (rebuildPending && (current.state == 3 || current.state == 4)) {
    backend.rebuildMapping();
    rebuildPending = false;
  }

  keyboard.setLiveNote(current.detected_note);
  keyboard.setHostNotes(backend.hostNotes().channels());
  recordingPanel.refreshRecordLine(current);

  // If a take and an import both report an outcome in the same tick, the import's notice replaces
  // the take's.
  if (const auto take = status.takeOutcome(current)) showNotice(take->text, take->ok);
  if (const auto imported = status.importOutcome(current)) showNotice(imported->text, imported->ok);

  if (current.bank_generation != status.lastBankGeneration) refreshBank(current);
}

// Stores the generation first, so the next tick skips this work until the number changes again.
// The keyboard, the key list and both texts use the same key map and so agree with each other.
void MurmelinEditor::refreshBank(const MurmelinStatus& current) {
  status.lastBankGeneration = current.bank_generation;
  const std::vector<KeySummary> keys = backend.getKeyMap();
  keyboard.setKeyMap(keys);
  if (reviewMode) reviewPanel.refreshTakeReview();
  reviewPanel.listKeys(keys);
  // The summary is stored as well as shown because refreshInputAndControls puts it back after its
  // analysis message has covered the label.
  status.bankSummary = bankSummaryText(keys, current.region_count);
  guidanceLabel.setText(status.bankSummary, juce::dontSendNotification);
  coachLabel.setText(coachText(keys), juce::dontSendNotification);
}

void MurmelinEditor::refreshInputAndControls() {
  const MurmelinStatus current = backend.getStatus();
  status.observe(current);
  recordingPanel.refreshInput(current, reviewMode);
  const bool busy = status.busy();
  const bool bank = status.bankLoaded;
  for (juce::Component* c : std::initializer_list<juce::Component*>{&rootBox, &scaleBox, &guidePitchToggle, &cleanRecordingToggle,
                                                                    &addPresenceToggle}) {
    c->setEnabled(!busy);
  }
  advancedPanel.refreshControls(busy, bank);
  instrumentFilePanel.refreshControls();

  // The order sets which text wins: a missing bank comes before a running analysis, and that comes
  // before the bank summary. With a bank but an empty summary, the label keeps the text it had.
  if (!bank) {
    guidanceLabel.setText("Everything maps automatically. Sing a few notes or use a voice recording.", juce::dontSendNotification);
    coachLabel.setText("A-G play note names. Choose the octave below.", juce::dontSendNotification);
  } else if (status.analysing) {
    guidanceLabel.setText("Your current instrument stays playable while the new audio is analyzed.", juce::dontSendNotification);
  } else if (status.bankSummary.isNotEmpty()) {
    guidanceLabel.setText(status.bankSummary, juce::dontSendNotification);
  }
  // The layout is redone only when the state changes, whereas the repaint below happens on every
  // pass.
  if (static_cast<std::int32_t>(current.state) != status.lastState) {
    status.lastState = static_cast<std::int32_t>(current.state);
    resized();
  }
  repaint();
}

// ---- actions -------------------------------------------------------------------------------------

void MurmelinEditor::requestRebuild() {
  // Dropping the deadline first keeps a scheduled rebuild from firing again after this request has
  // served it.
  rebuildDeadlineMs = 0.0;
  const MurmelinStatus current = backend.getStatus();
  // States 3 and 4 rebuild at once, and 1 and 2 leave the request for timerCallback to carry out.
  // In any other state nothing is started and rebuildPending stays as it was.
  if (current.state == 3 || current.state == 4) {
    backend.rebuildMapping();
    rebuildPending = false;
  } else if (current.state == 1 || current.state == 2) {
    rebuildPending = true;
  }
  restoreKeyboardFocus();
}

// Each call moves the deadline a full delay ahead, so a quick run of changes ends in one rebuild
// after the last of them.
void MurmelinEditor::scheduleRebuild() { rebuildDeadlineMs = clock->milliseconds() + kRebuildDelayMs; }

// Copies the parameter to the box and the keyboard. Box ids are the octave plus 1, because JUCE
// uses id 0 for no selection: a value of 3.6 rounds to octave 4 and selects id 5. The box is set
// without a notification, so this doesn't count as a choice by the user.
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
  // With nothing selected the id is 0 and the octave becomes -1, which must not reach the
  // keyboard.
  if (octave < 0) return;
  keyboard.setComputerOctave(octave);
  lastOctave = octave;
}

void MurmelinEditor::shiftOctave(int step) {
  // Before any octave has been recorded in lastOctave it is negative, and the keyboard's own
  // octave is the starting point.
  const int base = lastOctave >= 0 ? lastOctave : keyboard.computerOctave();
  const int wanted = std::clamp(base + step, 0, 8);
  // The synchronous notification makes the box's listeners run before this returns, as if the user
  // had chosen the entry. At octave 8 a step up is clamped back to 8 and sends nothing.
  if (wanted != base) octaveBox.setSelectedId(wanted + 1, juce::sendNotificationSync);
  restoreKeyboardFocus();
}

void MurmelinEditor::parameterChanged(const juce::String& parameter_id, float) {
  if (parameter_id != "computer_keyboard_octave") return;
  // Components may only be touched on the message thread. From another thread the update is posted
  // instead; JUCE merges triggers that are still waiting, and syncOctave then reads the newest
  // value.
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
  // Remembers the last count above 1, so that onUnisonToggleClicked can bring it back after the
  // count has dropped to 1.
  if (voices > 1) lastMultiVoices = voices;
  unisonToggle.setEnabled(status.bankLoaded);
  const bool on = rawParameter("unison_enabled", 0.0f) >= 0.5f;
  unisonToggle.setToggleState(on, juce::dontSendNotification);
  unisonToggle.setButtonText(on ? "Unison On" : "Unison Off");
  for (juce::Component* c : std::initializer_list<juce::Component*>{&unisonDetuneSlider, &stereoSpreadSlider, &voiceCountBox}) {
    c->setEnabled(on);
  }
  advancedPanel.enableUnison(on);
}

// Switching on with one voice restores the remembered count, but at least 2: a stored 5 gives 5, a
// stored 1 gives 2. Switching off only remembers the count and leaves the box alone.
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
    // The gesture calls let the host treat the change as one edit. The host works with values from
    // 0 to 1, so the voice count is converted first.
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
  advancedPanel.showUnisonStack();
  restoreKeyboardFocus();
}

// ---- focus ---------------------------------------------------------------------------------------

void MurmelinEditor::restoreKeyboardFocus() {
  // A dialog the editor just opened (a file chooser from the menu) keeps the focus it took.
  if (!isShowing() || juce::Component::getCurrentlyModalComponent() != nullptr) return;
  // If nothing has the focus, the keyboard takes it. A child of the keyboard keeps the focus it
  // already has.
  juce::Component* focused = juce::Component::getCurrentlyFocusedComponent();
  if (focused != &keyboard && !keyboard.isParentOf(focused)) keyboard.grabKeyboardFocus();
}

void MurmelinEditor::postFocusRestore() {
  // The callback runs later on the message thread, when the editor may already be deleted; the
  // safe pointer is then null and nothing happens.
  juce::Component::SafePointer<MurmelinEditor> self(this);
  juce::MessageManager::callAsync([self] {
    if (self != nullptr) self->restoreKeyboardFocus();
  });
}

void MurmelinEditor::visibilityChanged() {
  if (isShowing()) postFocusRestore();
}

void MurmelinEditor::mouseDown(const juce::MouseEvent& event) {
  recordingPanel.pressAt(event.getEventRelativeTo(&recordingPanel).getPosition());
  // Walks up from the clicked component, so a click on a child inside a text editor also counts as
  // a click in that editor and leaves the focus there.
  for (juce::Component* c = event.eventComponent; c != nullptr && c != this; c = c->getParentComponent()) {
    if (dynamic_cast<juce::TextEditor*>(c) != nullptr) return;
  }
  if (juce::Component::getCurrentlyModalComponent() != nullptr) return;
  restoreKeyboardFocus();
}

// ---- file drop -----------------------------------------------------------------------------------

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
  // JUCE may not call fileDragExit after a drop, so the highlight has to be cleared here too.
  dragHover = false;
  repaint();
  const juce::String path = firstAcceptedPath(files);
  if (path.isNotEmpty()) instrumentFilePanel.openFile(juce::File(path));
}

}  // namespace brindlex::murmelin::editor
