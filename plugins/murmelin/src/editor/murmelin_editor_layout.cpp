// The Murmelin editor's pages, layout and painting.
#include "brindlex/murmelin/editor/murmelin_editor.hpp"

#include <algorithm>

#include "brindlex/murmelin/editor/editor_drawing.hpp"
#include "editor_style.hpp"

namespace brindlex::murmelin::editor {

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
