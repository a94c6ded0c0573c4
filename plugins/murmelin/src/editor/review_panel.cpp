/*
 * Lists the recorded takes of one key and lets the user play, exclude or restore each. The owner
 * picks the key with showKey, which loads the takes into reviewTakes; row i of the labels and
 * buttons stands for reviewTakes[i]. A changed toggle goes to the backend first and the list is
 * then read back, so the rows show what the backend holds. Choosing a key in the box only reports
 * it through onKeyChosen, and the owner answers with showKey.
 */
#include "brindlex/murmelin/editor/review_panel.hpp"

#include <algorithm>

#include "brindlex/murmelin/editor/editor_drawing.hpp"
#include "editor_style.hpp"

namespace brindlex::murmelin::editor {

ReviewPanel::ReviewPanel(TakeReviewBackend& backend) : backend_(backend) {
  styleLabel(reviewHeaderLabel, {}, kText, bold(16.0f));
  styleLabel(reviewHintLabel, "Listen to each take. Exclude it from this key, or restore it any time.", kHint, plain(11.0f));
  addAndMakeVisible(reviewHeaderLabel);
  addAndMakeVisible(reviewHintLabel);
  addAndMakeVisible(takeViewport);
  // False keeps ownership with the panel: the viewport must not delete its content.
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
    // The row index is captured by value and looked up in reviewTakes on the click, so the
    // handlers stay valid when the takes change.
    play.onClick = [this, i] { playTakeRow(i); };
    include.onClick = [this, i] { setTakeIncluded(i); };
    takeListContent.addAndMakeVisible(label);
    takeListContent.addAndMakeVisible(play);
    takeListContent.addAndMakeVisible(include);
  }
  styleComboBox(reviewKeyBox);
  addAndMakeVisible(reviewKeyBox);
  reviewKeyBox.onChange = [this] {
    if (!suppressReviewEvents && reviewKeyBox.getSelectedId() >= 1 && onKeyChosen) onKeyChosen(reviewKeyBox.getSelectedId() - 1);
  };
}

void ReviewPanel::showKey(int note) {
  // A note outside 0 to 127 becomes -1, no key. Box ids are the key plus one because id 0 means no
  // selection: key 60 has id 61, and -1 gives 0, which empties the box.
  reviewKey = note >= 0 && note <= 127 ? note : -1;
  reviewKeyBox.setSelectedId(reviewKey + 1, juce::dontSendNotification);
  refreshTakeReview();
}

void ReviewPanel::refreshTakeReview() {
  reviewTakes = reviewKey < 0 ? std::vector<MurmelinKeyTake>{} : backend_.getKeyTakes(reviewKey);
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
  // The content height depends on the number of takes, so the layout has to run again: 3 takes
  // need 3 * 37 + 2 = 113 pixels.
  resized();
}

void ReviewPanel::listKeys(std::span<const KeySummary> keys) {
  suppressReviewEvents = true;
  reviewKeyBox.clear(juce::dontSendNotification);
  for (const KeySummary& key : keys) reviewKeyBox.addItem(reviewKeyItemText(key), key.key + 1);
  // Clearing the box dropped the selection, so the current key is chosen again; if it is not among
  // the keys, the box stays blank.
  reviewKeyBox.setSelectedId(reviewKey + 1, juce::dontSendNotification);
  suppressReviewEvents = false;
}

// Runs after the toggle has flipped, so its state is the wish to pass on. The take's own number
// goes to the backend, not the row index.
void ReviewPanel::setTakeIncluded(int row) {
  if (suppressReviewEvents || row < 0 || static_cast<std::size_t>(row) >= reviewTakes.size() || reviewKey < 0) return;
  juce::ToggleButton& toggle = takeIncludeToggles[static_cast<std::size_t>(row)];
  const bool wanted = toggle.getToggleState();
  const int take = reviewTakes[static_cast<std::size_t>(row)].take;
  if (backend_.setTakeEnabled(reviewKey, take, wanted)) {
    refreshTakeReview();
  } else {
    toggle.setToggleState(!wanted, juce::dontSendNotification);
    refreshTakeReview();
    // Must follow refreshTakeReview, which writes the usual hint and would replace this one.
    reviewHintLabel.setText(kRefusedExcludeHint, juce::dontSendNotification);
  }
  if (onTakesChanged) onTakesChanged();
}

void ReviewPanel::playTakeRow(int row) {
  if (row < 0 || static_cast<std::size_t>(row) >= reviewTakes.size() || reviewKey < 0) return;
  backend_.previewTake(reviewKey, reviewTakes[static_cast<std::size_t>(row)].take);
}

void ReviewPanel::resized() {
  // Margins are 12 pixels at the sides and 8 above and below. At height 200, q is 184: the key row
  // takes 33, the hint 23 and the list the remaining 128.
  const int p = std::max(getWidth() - 24, 0);
  const int q = std::max(getHeight() - 16, 0);
  const int t = std::min(33, q);
  const int k = std::min(215, p);
  place(reviewKeyBox, 12, 10, k, t - 4);
  place(reviewHeaderLabel, k + 22, 8, p - k - 20, t);
  const int hint_h = std::min(23, q - t);
  place(reviewHintLabel, 12, t + 8, p, hint_h);
  place(takeViewport, 12, t + 8 + hint_h, p, q - t - hint_h);
  // Leaves 14 pixels for the vertical scroll bar. At the minimum of 300 the label spans 5 to 139,
  // Play 146 to 208 and the toggle 210 to 300.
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

// The editor leaves the panel's straight parts out of its card, so each pixel is filled once.
void ReviewPanel::paint(juce::Graphics& g) { fillRoundedRectangleOnce(g, getLocalBounds(), 8, juce::Colour(0xFF171C28u)); }

}  // namespace brindlex::murmelin::editor
