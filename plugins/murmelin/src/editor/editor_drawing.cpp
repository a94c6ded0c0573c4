/*
 * Provides the number formats, drawing routines and row layout shared by the editor's components.
 * The two format setters install a matching pair of conversions on a slider and then refresh its
 * text; typed text comes back only as exactly as the display shows it. The rounded rectangle
 * helpers split a shape into straight parts and corner squares, and the row layout uses up the
 * rectangle it is given, so repeated calls stack rows.
 */
#include "brindlex/murmelin/editor/editor_drawing.hpp"

#include <algorithm>
#include <cmath>

namespace brindlex::murmelin::editor {

namespace {

// Halves round away from zero, as everywhere in this instrument.
juce::String rounded(double value) { return juce::String(static_cast<juce::int64>(std::llround(value))); }

}  // namespace

// Rounding happens after scaling, so 0.125 becomes 12.5 and reads "13 %".
juce::String percentText(double value) { return rounded(value * 100.0) + " %"; }

// Only digits and dots survive, so "35 %" gives 0.35 and "-20" gives 0.2. Text with no digits
// gives 0.
double percentValue(const juce::String& text) { return text.retainCharacters("0123456789.").getDoubleValue() * 0.01; }

void setPercentFormat(juce::Slider& slider) {
  slider.textFromValueFunction = [](double value) { return percentText(value); };
  slider.valueFromTextFunction = [](const juce::String& text) { return percentValue(text); };
  slider.updateText();
}

juce::String suffixText(double value, const juce::String& suffix, int decimals) {
  // Applies to fractional times below 10 ms whatever decimals says. The tolerance of 0.001 keeps
  // tiny float errors from showing, so 3.0004 counts as whole and, with no decimals asked for,
  // reads "3 ms".
  if (suffix == " ms" && value < 10.0 && std::fabs(value - std::round(value)) > 0.001) return juce::String(value, 1) + suffix;
  // Zero has to go to rounded instead, because juce::String takes 0 decimal places as "as many as
  // needed", not as "none".
  if (decimals != 0) return juce::String(value, decimals) + suffix;
  return rounded(value) + suffix;
}

double leadingNumber(const juce::String& text) { return text.getDoubleValue(); }

void setSuffixFormat(juce::Slider& slider, const juce::String& suffix, int decimals) {
  // Captured by copy, since the slider keeps the function long after this call returns.
  slider.textFromValueFunction = [suffix, decimals](double value) { return suffixText(value, suffix, decimals); };
  slider.valueFromTextFunction = [](const juce::String& text) { return leadingNumber(text); };
  slider.updateText();
}

void styleSectionLabel(juce::Label& label, const juce::String& text) {
  label.setText(text, juce::dontSendNotification);
  label.setColour(juce::Label::textColourId, juce::Colour(0xFF9CA8BCu));
  label.setFont(juce::Font(11.0f, juce::Font::bold));
  label.setJustificationType(juce::Justification::centred);
}

void drawLevelMeter(juce::Graphics& g, juce::Rectangle<int> area, float level_db, bool warning) {
  const juce::Rectangle<float> track = area.toFloat();
  g.setColour(juce::Colour(0xFF343D52u));
  g.fillRoundedRectangle(track, 3.0f);
  // Maps -60 to 0 dB onto the track, so -15 dB fills three quarters and levels above 0 stay at
  // full width. The fill below is at least one pixel wide, even at silence.
  const float fraction = std::clamp((level_db + 60.0f) / 60.0f, 0.0f, 1.0f);
  g.setColour(juce::Colour(warning ? 0xFFFFAD66u : 0xFF55D6B4u));
  g.fillRoundedRectangle(track.withWidth(std::max(fraction * track.getWidth(), 1.0f)), 3.0f);
  g.setColour(juce::Colour(0xFFEDF1FAu));
  g.setFont(juce::Font(11.0f));
  const juce::String text = level_db <= -60.0f ? juce::String("Silent") : rounded(level_db) + " dBFS";
  g.drawText(text, track, juce::Justification::centred, false);
}

// The two inset rectangles form a cross that covers everything but the corner squares, so later
// drawing lands only there or outside the area. The clip stays in force until the caller restores
// the graphics state.
void excludeRoundedRectangleInterior(juce::Graphics& g, juce::Rectangle<int> area, int corner) {
  g.excludeClipRegion(area.reduced(corner, 0));
  g.excludeClipRegion(area.reduced(0, corner));
}

void fillRoundedRectangleOnce(juce::Graphics& g, juce::Rectangle<int> area, int corner, juce::Colour colour) {
  if (area.isEmpty()) return;
  g.setColour(colour);
  // Each corner on its own, so that the path is rasterised over a corner's square only.
  // They partition the area outside the straight parts, also when it is narrower than two corners.
  const int left = std::min(corner, area.getWidth() / 2);
  // The right side takes what the left leaves, so odd sizes have no gap: width 9 with corner 6
  // splits into 4 and 5.
  const int right = std::min(corner, area.getWidth() - left);
  const int top = std::min(corner, area.getHeight() / 2);
  const int bottom = std::min(corner, area.getHeight() - top);
  for (const juce::Rectangle<int> square : {area.withSize(left, top), area.withLeft(area.getRight() - right).withHeight(top),
                                            area.withTop(area.getBottom() - bottom).withWidth(left),
                                            area.withLeft(area.getRight() - right).withTop(area.getBottom() - bottom)}) {
    // The clip must be restored after each corner; otherwise the next square would be intersected
    // with the last one and come out empty.
    const juce::Graphics::ScopedSaveState keep(g);
    if (g.reduceClipRegion(square)) g.fillRoundedRectangle(area.toFloat(), static_cast<float>(corner));
  }
  // The two strips overlap in the middle. RectangleList removes the overlap when adding, so a
  // translucent colour is not blended twice there.
  juce::RectangleList<int> straight(area.reduced(corner, 0));
  straight.add(area.reduced(0, corner));
  g.fillRectList(straight);
}

// The caller's area shrinks by 85 even when there are no sliders. A null entry keeps its column
// empty. With seven sliders across 760, each column is 108 and each slider 100 wide, leaving 4
// pixels unused at the right.
void layoutSliderRow(juce::Rectangle<int>& area, std::span<juce::Component* const> sliders) {
  juce::Rectangle<int> row = area.removeFromTop(85);
  if (sliders.empty()) return;
  const int column = row.getWidth() / static_cast<int>(sliders.size());
  for (juce::Component* slider : sliders) {
    const juce::Rectangle<int> cell = row.removeFromLeft(column);
    if (slider != nullptr) slider->setBounds(cell.getX() + 4, row.getY() + 4, std::max(0, cell.getWidth() - 8), std::max(0, row.getHeight() - 8));
  }
}

}  // namespace brindlex::murmelin::editor
