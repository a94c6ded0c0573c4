// The Murmelin editor's pages, the layout of its rows and panels, and its painting.
#include "brindlex/murmelin/editor/murmelin_editor.hpp"

#include <algorithm>

#include "brindlex/murmelin/editor/editor_drawing.hpp"
#include "editor_style.hpp"

namespace brindlex::murmelin::editor {

// The order of the tests only matters if both modes were on at once, which setAdvancedMode and
// setReviewMode prevent.
int MurmelinEditor::pageHeight() const noexcept {
  return advancedMode ? kAdvancedHeight : reviewMode ? kReviewHeight : kSimpleHeight;
}

// JUCE calls resized from setBounds only when the size really changes. The mode setters therefore
// call resized themselves, since the rows depend on the mode even if the height stays the same.
void MurmelinEditor::updateEditorHeight() { setBounds(getX(), getY(), getWidth(), pageHeight()); }

void MurmelinEditor::setAdvancedMode(bool on) {
  // Closes the review page piece by piece. Calling setReviewMode(false) instead would size and lay
  // out the editor once for the simple page and then again for this one.
  if (on && reviewMode) {
    reviewMode = false;
    reviewPanel.setVisible(false);
    recordingPanel.showReviewing(false);
    keyboard.setReviewing(false);
  }
  advancedMode = on;
  advancedPanel.setVisible(on);
  recordingPanel.showAdvanced(on);
  updateEditorHeight();
  resized();
  repaint();
}

void MurmelinEditor::setReviewMode(bool on) {
  if (on && advancedMode) {
    advancedMode = false;
    advancedPanel.setVisible(false);
    recordingPanel.showAdvanced(false);
  }
  reviewMode = on;
  reviewPanel.setVisible(on);
  recordingPanel.showReviewing(on);
  keyboard.setReviewing(on);
  // A key reviewed earlier is kept; otherwise one is picked from the key map. The test is >= 0
  // because note 0 is a valid key and a negative value means none.
  if (on) selectReviewKey(reviewPanel.reviewKey >= 0 ? reviewPanel.reviewKey : pickReviewKey(backend.getKeyMap()));
  updateEditorHeight();
  resized();
  repaint();
}

void MurmelinEditor::selectReviewKey(int note) {
  // The panel goes first because the keyboard then marks the key the panel has settled on, which
  // may differ from the note passed in.
  reviewPanel.showKey(note);
  keyboard.setSelectedKey(reviewPanel.reviewKey);
}

void MurmelinEditor::resized() {
  // Every row is cut from the top of what is left, so the order of the calls is the order on
  // screen. On the simple page the rows take 465 pixels plus RecordingPanel::kHeight, and the
  // margins another 79; a new or taller row needs a larger page height.
  juce::Rectangle<int> area = getLocalBounds().reduced(28);
  area.removeFromBottom(23);

  // Header: the title at the left, the instrument file beside it.
  juce::Rectangle<int> header = area.removeFromTop(45);
  const int header_h = header.getHeight();
  juce::Rectangle<int> title = header.removeFromLeft(355);
  // Of the 355 pixels for the title, the heading takes up to 245 and the version label gets the
  // other 110. The rest of the header belongs to the instrument file panel.
  const int heading_w = std::min(245, title.getWidth());
  place(headingLabel, title.getX(), title.getY(), heading_w, std::min(32, header_h));
  place(versionLabel, title.getX() + heading_w, title.getY(), title.getWidth() - heading_w, std::min(30, header_h));
  instrumentFilePanel.setBounds(header);

  subtitleLabel.setBounds(area.removeFromTop(24));
  area.removeFromTop(8);
  recordingPanel.setBounds(area.removeFromTop(RecordingPanel::kHeight));
  layoutScaleRow(area.removeFromTop(55));
  guidanceLabel.setBounds(area.removeFromTop(24));
  coachLabel.setBounds(area.removeFromTop(23));
  noticeLabel.setBounds(area.removeFromTop(25));
  // Kept in a member because paint draws the panel behind this row from the same rectangle.
  unisonPanelArea = area.removeFromTop(88);
  layoutUnisonRow(unisonPanelArea);

  // Keyboard.
  area.removeFromTop(3);
  // With a page open below, the keyboard gives up 40 pixels of its height.
  const juce::Rectangle<int> keys = area.removeFromTop(advancedMode || reviewMode ? 130 : 170);
  keyboard.setBounds(keys);
  keyboard.fitKeysToWidth(keys.getWidth());

  if (advancedMode) {
    area.removeFromTop(14);
    // The open page gets all the height that is left, so its size follows from the page height and
    // the rows above.
    advancedPanel.setBounds(area);
  } else if (reviewMode) {
    area.removeFromTop(12);
    reviewPanel.setBounds(area);
  }
}

// In the 55 pixel row a label takes 19, then come a gap of 3 and a box of 55 - 19 - 6 = 30, with 3
// left below. Each slot is limited to the width still free, so in a narrow window the last ones
// shrink to nothing instead of overlapping.
void MurmelinEditor::layoutScaleRow(juce::Rectangle<int> row) {
  const int s = row.getHeight();
  const int l = std::min(19, s);
  juce::Rectangle<int> slot = row.removeFromLeft(std::min(82, row.getWidth()));
  place(rootLabel, slot.getX(), row.getY(), slot.getWidth(), l);
  place(rootBox, slot.getX(), row.getY() + l + 3, slot.getWidth(), s - l - 6);
  row.removeFromLeft(8);
  slot = row.removeFromLeft(std::min(180, row.getWidth()));
  place(scaleLabel, slot.getX(), row.getY(), slot.getWidth(), l);
  place(scaleBox, slot.getX(), row.getY() + l + 3, slot.getWidth(), s - l - 6);
  for (const auto& [toggle, width] : {std::pair<juce::Component*, int>{&guidePitchToggle, 170}, {&cleanRecordingToggle, 145},
                                      {&addPresenceToggle, 130}}) {
    slot = row.removeFromLeft(std::min(width, row.getWidth()));
    // The toggles have no label above them, so they start 16 pixels down and use the remaining 39.
    place(*toggle, slot.getX(), row.getY() + 16, slot.getWidth(), s - 16);
  }
}

// The insets come in pairs that centre the controls: at a height of 88 the toggle starts at 23 and
// is 88 - 46 = 42 high, and the options button starts at 27 and is 34 high.
void MurmelinEditor::layoutUnisonRow(juce::Rectangle<int> row) {
  const int uy = row.getY();
  const int u = row.getHeight();
  juce::Rectangle<int> slot = row.removeFromLeft(std::min(112, row.getWidth()));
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
  // Cut from the right, so the computer key controls get whatever width is left in the middle.
  slot = row.removeFromRight(std::min(130, row.getWidth()));
  place(unisonOptionButton, slot.getX() + 3, uy + 27, slot.getWidth() - 6, u - 54);
  const int keys_x = row.getX() + 4;
  const int keys_w = row.getWidth() - 8;
  // Counts the height still free for the three stacked items. From 88 it starts at 76; the label
  // takes 19, the octave box 31, and the hint 22 of the last 26. In a lower row the hint shrinks
  // first, then the box, then the label.
  int left = std::max(0, u - 12);
  const int keys_label_h = std::min(left, 19);
  place(computerKeysLabel, keys_x, uy + 6, keys_w, keys_label_h);
  left -= keys_label_h;
  const int octave_h = std::min(31, left);
  place(octaveBox, keys_x, uy + 6 + keys_label_h, std::min(140, keys_w), octave_h);
  left -= octave_h;
  place(octaveHintLabel, keys_x, uy + 6 + keys_label_h + octave_h, keys_w, std::min(22, left));
}

void MurmelinEditor::paint(juce::Graphics& g) {
  const int w = getWidth();
  const int h = getHeight();
  // Each pixel is filled once where it can be: the page only around the card, the card only
  // around the panels drawn over it (the keyboard, which is opaque, is left out by JUCE; the
  // review panel fills its own).
  const juce::Rectangle<int> card(14, 14, std::max(w - 28, 0), std::max(h - 28, 0));
  const bool unison_panel = unisonPanelArea.getWidth() > 0 && unisonPanelArea.getHeight() > 0;
  {
    // The saved state restores the clip at the end of the block. Without that, the card's interior
    // would stay excluded and the card fill below would not show.
    const juce::Graphics::ScopedSaveState around_card(g);
    excludeRoundedRectangleInterior(g, card, 13);
    g.fillAll(juce::Colour(0xFF11141Du));
  }
  {
    const juce::Graphics::ScopedSaveState around_panels(g);
    if (unison_panel) excludeRoundedRectangleInterior(g, unisonPanelArea, 8);
    if (reviewMode) excludeRoundedRectangleInterior(g, reviewPanel.getBounds(), 8);
    fillRoundedRectangleOnce(g, card, 13, juce::Colour(0xFF1A1F2Cu));
  }
  if (unison_panel) {
    fillRoundedRectangleOnce(g, unisonPanelArea, 8, juce::Colour(0xFF202637u));
    g.setColour(juce::Colour(0x6B7C63FFu));
    g.drawRoundedRectangle(unisonPanelArea.toFloat(), 8.0f, 1.0f);
  }
  // The width test keeps the line from getting a zero or negative length. The line sits 7 pixels
  // under the keyboard, inside the gap that resized leaves above the open page.
  if ((advancedMode || reviewMode) && w - 25 > 25) {
    g.setColour(juce::Colour(0xFF242A38u));
    g.fillRect(25, keyboard.getBottom() + 7, w - 50, 1);
  }
  g.setFont(11.0f);
  g.setColour(kHint);
  g.drawText("Green = recorded   Blue = generated   Orange = try another take   A-G = computer keys   MIDI C4 = 60",
             juce::Rectangle<int>(30, h - 27, std::max(w - 60, 0), 18), juce::Justification::centredLeft, true);
  if (dragHover) {
    g.setColour(juce::Colour(0xE655D6B4u));
    // The outline runs 6 pixels from the edge, outside the card, which starts at 14.
    g.drawRoundedRectangle(juce::Rectangle<int>(6, 6, w - 12, h - 12).toFloat(), 12.0f, 3.0f);
  }
}

}  // namespace brindlex::murmelin::editor
