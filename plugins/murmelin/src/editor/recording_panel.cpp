/*
 * Runs the strip of controls for recording takes: buttons, level meters, pitch readout and hints.
 * Clicks go to the backend or to callbacks that the owner may set, and the outcome of a take is
 * noted in the shared status_. In the other direction, the refresh methods and paint turn backend
 * status, meter values and status_ into what is shown. Nothing here sets recording or bankLoaded
 * in status_, so the owner must bring them up to date before refreshing.
 */
#include "brindlex/murmelin/editor/recording_panel.hpp"

#include <algorithm>

#include "brindlex/murmelin/editor/editor_drawing.hpp"
#include "editor_style.hpp"

namespace brindlex::murmelin::editor {

RecordingPanel::RecordingPanel(RecordingBackend& backend, StatusCycle& status, PanelShell shell)
    : backend_(backend), status_(status), shell_(std::move(shell)) {
  addControls();
  recordButton.onClick = [this] { toggleRecording(); };
  cancelTakeButton.onClick = [this] { cancelTake(); };
  panicButton.onClick = [this] { panicAll(); };
  // The import, advanced and review callbacks are tested at click time, so the owner can set them
  // after construction; while one is empty, its click does nothing.
  importButton.onClick = [this] {
    if (onImport) onImport();
  };
  advancedButton.onClick = [this] {
    if (onAdvanced) onAdvanced();
  };
  // A toggle button flips before onClick runs, so onReview receives the state the user has just
  // chosen.
  reviewButton.onClick = [this] {
    if (onReview) onReview(reviewButton.getToggleState());
  };
}

void RecordingPanel::addControls() {
  styleLabel(pitchLabel, {}, kGreenColour, bold(23.0f), juce::Justification::centredRight);
  stateLabel.setColour(juce::Label::textColourId, kText);
  stateLabel.setJustificationType(juce::Justification::centredLeft);
  for (juce::Label* label : {&inputHintLabel, &meterCaptionLabel}) {
    label->setColour(juce::Label::textColourId, kHint);
    label->setFont(plain(12.0f));
  }
  reviewButton.setColour(juce::ToggleButton::textColourId, kText);
  for (juce::Component* c : std::initializer_list<juce::Component*>{&pitchLabel, &stateLabel, &recordButton, &advancedButton,
                                                                    &reviewButton, &importButton, &panicButton,
                                                                    &cancelTakeButton, &inputHintLabel, &meterCaptionLabel}) {
    addAndMakeVisible(*c);
  }
  // Clicks must not pull keyboard focus away; the record, cancel and panic handlers also hand it
  // back through the shell.
  for (juce::Component* c : std::initializer_list<juce::Component*>{&recordButton, &advancedButton, &reviewButton, &importButton,
                                                                    &panicButton, &cancelTakeButton}) {
    disableKeyboardFocus(*c);
  }
  recordButton.setColour(juce::TextButton::buttonColourId, juce::Colour(0xFF7C63FFu));
  recordButton.setColour(juce::TextButton::buttonOnColourId, kOrangeColour);
  recordButton.setColour(juce::TextButton::textColourOffId, kText);
  for (juce::TextButton* b : {&advancedButton, &importButton}) {
    b->setColour(juce::TextButton::buttonColourId, juce::Colour(0xFF252C3Du));
  }
  panicButton.setColour(juce::TextButton::buttonColourId, juce::Colour(0xFF543142u));
}

void RecordingPanel::refreshInput(const MurmelinStatus& current, bool reviewing) {
  Meters& meters = backend_.meters();
  status_.smoothMeters(meters.input_level_db.load(std::memory_order_relaxed), meters.output_level_db.load(std::memory_order_relaxed));
  // Loaded once, so the hint's text and its colour agree even if the flag changes in between.
  const bool clipped = meters.input_clipped.load(std::memory_order_relaxed);
  inputHintLabel.setText(status_.inputHint(clipped, current.pitch_confidence), juce::dontSendNotification);
  inputHintLabel.setColour(juce::Label::textColourId, clipped ? kOrangeColour : kHint);
  meterCaptionLabel.setText(meterCaption(meters.output_limited.load(std::memory_order_relaxed)), juce::dontSendNotification);

  const bool busy = status_.busy();
  // Cancel and Import occupy the same slot in resized, so exactly one of them may be visible.
  cancelTakeButton.setVisible(status_.recording);
  importButton.setVisible(!status_.recording);
  importButton.setEnabled(!busy);
  reviewButton.setEnabled(status_.bankLoaded && !busy);
  const juce::String review_caption = reviewing ? "Done reviewing" : "Review Samples";
  if (reviewButton.getButtonText() != review_caption) reviewButton.setButtonText(review_caption);
}

void RecordingPanel::refreshRecordLine(const MurmelinStatus& current) {
  pitchLabel.setText(pitchText(current), juce::dontSendNotification);
  const RecordLine line = recordLine(current, status_.bankLoaded);
  recordButton.setButtonText(line.caption);
  recordButton.setEnabled(line.enabled);
  stateLabel.setText(line.state, juce::dontSendNotification);
}

// Sets the toggle without notification, so syncing it from outside does not call onReview again.
void RecordingPanel::showReviewing(bool on) { reviewButton.setToggleState(on, juce::dontSendNotification); }

void RecordingPanel::showAdvanced(bool on) { advancedButton.setButtonText(on ? "Simple" : "Advanced"); }

// A press on the meters acknowledges both warning flags. The position must be in this panel's
// coordinates, as meterArea is set by resized.
void RecordingPanel::pressAt(juce::Point<int> position) {
  if (!meterArea.contains(position)) return;
  backend_.meters().input_clipped.store(false, std::memory_order_relaxed);
  backend_.meters().output_limited.store(false, std::memory_order_relaxed);
}

// State 1 means a capture is running and the press ends it; in state 2 the press only restores
// focus; any other state starts a new take.
void RecordingPanel::toggleRecording() {
  const MurmelinStatus current = backend_.getStatus();
  if (current.state == 1) {
    status_.takePending = backend_.stopCapture();
    if (!status_.takePending) shell_.showNotice("Could not finish this take. Try recording again.", false);
  } else if (current.state != 2) {
    // Cleared before the start, so a clip mark seen afterwards belongs to the new take and not to
    // earlier input.
    backend_.meters().input_clipped.store(false, std::memory_order_relaxed);
    // Read ahead of startCapture, so this is the region count the take began with.
    status_.takeStartRegions = backend_.getStatus().region_count;
    status_.takePending = false;
    if (backend_.startCapture()) {
      shell_.clearNotice();
    } else {
      shell_.showNotice("Recording could not start. Wait for the current operation to finish.", false);
    }
  }
  shell_.restoreKeyboardFocus();
}

// If the backend refuses to discard, nothing changes and no notice appears. On success
// onTakeDiscarded runs while takePending still has its old value.
void RecordingPanel::cancelTake() {
  if (backend_.discardTake()) {
    if (onTakeDiscarded) onTakeDiscarded();
    status_.takePending = false;
    shell_.showNotice("Take discarded. Your previous instrument is unchanged.", true);
  }
  shell_.restoreKeyboardFocus();
}

void RecordingPanel::panicAll() {
  backend_.panic();
  backend_.meters().output_limited.store(false, std::memory_order_relaxed);
  shell_.showNotice("All notes released", true);
  shell_.restoreKeyboardFocus();
}

// Cuts three bands from the top, 48, 27 and 52 pixels high. Each width is capped by what is left
// of the row, so a narrow panel shrinks the later slots instead of overlapping them.
void RecordingPanel::resized() {
  juce::Rectangle<int> area = getLocalBounds();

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
  // Taken from the right edge inwards: Advanced is outermost and Panic sits beside it, with the
  // slack left between them and Review.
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
  // Wider than the 290 pixel meter area on purpose of space: with full slots it runs below the
  // pitch label and ends at 450, 10 pixels before the hint at 460.
  place(meterCaptionLabel, meterArea.getX(), meterArea.getBottom() - 16, 450, 15);
}

void RecordingPanel::paint(juce::Graphics& g) {
  Meters& meters = backend_.meters();
  // Both bars must fit in meterArea: 290 pixels give 132, a gap of 14 and 132, while 140 pixels
  // give 132, a gap of 8 and an output bar of width 0.
  const int input_w = std::min(meterArea.getWidth(), 132);
  drawLevelMeter(g, {meterArea.getX(), meterArea.getY(), input_w, 22}, status_.shownInputDb,
                 meters.input_clipped.load(std::memory_order_relaxed));
  const int gap = std::min(meterArea.getWidth() - input_w, 14);
  drawLevelMeter(g, {meterArea.getX() + input_w + gap, meterArea.getY(), std::min(meterArea.getWidth() - input_w - gap, 132), 22},
                 status_.shownOutputDb, meters.output_limited.load(std::memory_order_relaxed));
}

}  // namespace brindlex::murmelin::editor
