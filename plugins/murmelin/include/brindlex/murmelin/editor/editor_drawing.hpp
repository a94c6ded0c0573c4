#pragma once
// What Murmelin's editor draws and formats itself: the value texts of its sliders, the section
// label style, one level meter, and a row of sliders in equal columns.

#include <juce_gui_basics/juce_gui_basics.h>

#include <span>

namespace brindlex::murmelin::editor {

// value x 100 to the nearest integer + " %"; typed text keeps only digits and "." and is read x 0.01.
[[nodiscard]] juce::String percentText(double value);
[[nodiscard]] double percentValue(const juce::String& text);
void setPercentFormat(juce::Slider& slider);

// The number and the suffix: one decimal for " ms" below 10 that is not nearly whole, else
// `decimals` when not 0, else the nearest integer; typed text is read as its leading number.
[[nodiscard]] juce::String suffixText(double value, const juce::String& suffix, int decimals);
[[nodiscard]] double leadingNumber(const juce::String& text);
// Installs the format and refreshes the text box at once.
void setSuffixFormat(juce::Slider& slider, const juce::String& suffix, int decimals);

// The advanced page's section labels: colour FF9CA8BC, bold 11, centred.
void styleSectionLabel(juce::Label& label, const juce::String& text);

// The track, a bar of at least 1 px for -60..0 dB (orange when warning), and "Silent" or "<n> dBFS".
void drawLevelMeter(juce::Graphics& g, juce::Rectangle<int> area, float level_db, bool warning);

// A rounded rectangle's straight parts cover their pixels fully: only its corners are blended.
// Leaves those parts out of the clip, for a fill beneath that they would cover anyway.
void excludeRoundedRectangleInterior(juce::Graphics& g, juce::Rectangle<int> area, int corner);
// The same pixels as fillRoundedRectangle, with the straight parts filled as plain rectangles.
void fillRoundedRectangleOnce(juce::Graphics& g, juce::Rectangle<int> area, int corner, juce::Colour colour);

// Takes a row of 85 px from the top of `area` and gives each component an equal column, inset by 4.
void layoutSliderRow(juce::Rectangle<int>& area, std::span<juce::Component* const> sliders);

}  // namespace brindlex::murmelin::editor
