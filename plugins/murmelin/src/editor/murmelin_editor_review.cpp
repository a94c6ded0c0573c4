// The Murmelin editor's take review.
#include "brindlex/murmelin/editor/murmelin_editor.hpp"

#include "editor_style.hpp"

namespace brindlex::murmelin::editor {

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
    // A key from an earlier review is kept. Selecting it again below still matters, because that
    // reloads its takes.
    if (reviewKey < 0) reviewKey = pickReviewKey(backend.getKeyMap());
    selectReviewKey(reviewKey);
  }
  updateEditorHeight();
  resized();
  repaint();
}

void MurmelinEditor::selectReviewKey(int note) {
  // Notes outside 0 to 127 become -1, meaning no key. The box ids are one higher: key 60 is id 61,
  // and no key is id 0, which JUCE shows as nothing selected.
  reviewKey = note >= 0 && note <= 127 ? note : -1;
  reviewKeyBox.setSelectedId(reviewKey + 1, juce::dontSendNotification);
  keyboard.setSelectedKey(reviewKey);
  refreshTakeReview();
}

void MurmelinEditor::refreshTakeReview() {
  reviewTakes = reviewKey < 0 ? std::vector<MurmelinKeyTake>{} : backend.getKeyTakes(reviewKey);
  reviewHeaderLabel.setText(reviewHeaderText(reviewKey, reviewTakes), juce::dontSendNotification);
  reviewHintLabel.setText(reviewHintText(reviewTakes), juce::dontSendNotification);
  // While this is set, setTakeIncluded returns at once, so filling in the toggles can't be
  // mistaken for a user's choice.
  suppressReviewEvents = true;
  // Row i always shows reviewTakes[i], and setTakeIncluded and playTakeRow rely on that. Takes
  // beyond kTakeRows get no row.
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
  // The toggle has already flipped when this is read, so its state is the wanted one.
  const bool wanted = toggle.getToggleState();
  const int take = reviewTakes[static_cast<std::size_t>(row)].take;
  if (backend.setTakeEnabled(reviewKey, take, wanted)) {
    refreshTakeReview();
  } else {
    toggle.setToggleState(!wanted, juce::dontSendNotification);
    refreshTakeReview();
    // Has to come last, because refreshTakeReview writes its own hint to the same label.
    reviewHintLabel.setText(kRefusedExcludeHint, juce::dontSendNotification);
  }
  refreshKeyboardMap();
}

void MurmelinEditor::playTakeRow(int row) {
  if (row < 0 || static_cast<std::size_t>(row) >= reviewTakes.size() || reviewKey < 0) return;
  // The backend is given the number stored in the take, not the row index.
  backend.previewTake(reviewKey, reviewTakes[static_cast<std::size_t>(row)].take);
}

// ---- menu and files ------------------------------------------------------------------------------

}  // namespace brindlex::murmelin::editor
