/*
 * A piano keyboard that colours its keys by the instrument's map and can be played with the mouse
 * or the letters a to g. The setters store the map, the live note, the notes held by the host and
 * the selection, then ask for a repaint; the two draw methods turn that state into layers on a
 * key. The computer octave steers both the notes the letters play and the range of keys on show.
 * In review mode a mouse press selects a key instead of playing it.
 */
#include "brindlex/murmelin/editor/mapped_keyboard.hpp"

#include <algorithm>
#include <cmath>

namespace brindlex::murmelin::editor {

namespace {

constexpr juce::uint32 kAccent = 0xFF7C63FF;
constexpr juce::uint32 kInk = 0xFF20283A;

// The computer letters and the notes they play, as offsets from C.
constexpr std::array<std::pair<char, int>, 7> kLetters{{{'a', 9}, {'b', 11}, {'c', 0}, {'d', 2}, {'e', 4}, {'f', 5}, {'g', 7}}};

// Black keys give an empty string, so a caller can test the first character to learn whether there
// is a letter to draw.
const char* letter_of(int pitch) noexcept {
  switch (pitch) {
    case 0: return "C";
    case 2: return "D";
    case 4: return "E";
    case 5: return "F";
    case 7: return "G";
    case 9: return "A";
    case 11: return "B";
    default: return "";
  }
}

}  // namespace

MappedKeyboard::MappedKeyboard(juce::MidiKeyboardState& keyboard_state, Orientation keyboard_orientation)
    : juce::MidiKeyboardComponent(keyboard_state, keyboard_orientation) {
  // The same span that fitKeysToWidth works out for octave 4: 12 * 4 - 12 = 36, and 48 semitones
  // above it is 84.
  setAvailableRange(36, 84);
  setLowestVisibleKey(36);
  setKeyWidth(26.0f);
  setScrollButtonsVisible(false);
  setVelocity(0.82f, true);
  setColour(mouseOverKeyOverlayColourId, juce::Colour(0x387C63FFu));
  setColour(keyDownOverlayColourId, juce::Colour(0xB87C63FFu));
  setWantsKeyboardFocus(true);
  setMouseClickGrabsKeyboardFocus(true);
  // JUCE's keyboard fills its whole area before the keys: nothing beneath need be painted.
  setOpaque(true);
  setComputerOctave(4);
}

// Replaces the whole map: a key without a record goes back to unmapped. Records for keys of 128
// and above are skipped because they lie outside the MIDI notes, and if a key appears twice the
// last record wins.
void MappedKeyboard::setKeyMap(std::span<const KeySummary> records) {
  key_info_.fill(KeySummary{});
  mapped_.fill(false);
  for (const KeySummary& record : records) {
    if (record.key >= 128) continue;
    mapped_[record.key] = true;
    key_info_[record.key] = record;
  }
  repaint();
}

void MappedKeyboard::setLiveNote(int note) {
  if (note == live_note_) return;
  live_note_ = note;
  repaint();
}

// An entry holds one bit per MIDI channel. A key is repainted just when its held state flips and
// it is in the visible range: going from channel 1 to channels 1 and 2 changes the mask but not
// the look, so it costs no repaint.
void MappedKeyboard::setHostNotes(const std::array<std::uint16_t, 128>& channels) {
  for (int note = 0; note < 128; ++note) {
    const bool was = hostHolds(note);
    host_notes_[static_cast<std::size_t>(note)] = channels[static_cast<std::size_t>(note)];
    if (hostHolds(note) != was && note >= getRangeStart() && note <= getRangeEnd()) {
      repaint(getRectangleForKey(note).getSmallestIntegerContainer());
    }
  }
}

bool MappedKeyboard::hostHolds(int note) const noexcept {
  return note >= 0 && note < 128 && (host_notes_[static_cast<std::size_t>(note)] & getMidiChannelsToDisplay()) != 0;
}

void MappedKeyboard::setSelectedKey(int note) {
  selected_key_ = note;
  repaint();
}

void MappedKeyboard::setReviewing(bool reviewing) {
  reviewing_ = reviewing;
  repaint();
}

// The octave is limited to 0 to 8. An unchanged octave returns early, which keeps held notes from
// being released and started again for nothing.
void MappedKeyboard::setComputerOctave(int octave) {
  octave = std::clamp(octave, 0, 8);
  if (octave == computer_octave_) return;
  // Releases every key the mouse or the computer keys hold, then forgets the old letters.
  clearKeyMappings();
  computer_octave_ = octave;
  for (const auto& [letter, offset] : kLetters) setKeyPressForNote(juce::KeyPress(letter), offset);
  // JUCE plays 12 times the base octave plus the letter's offset. In octave 4 the letter a gives
  // 12 * 5 + 9 = 69, which the drawing code also counts as octave 4, since 69 / 12 - 1 = 4.
  setKeyPressBaseOctave(octave + 1);
  // Letters still held start again in the new octave.
  (void)keyStateChanged(true);
  fitKeysToWidth(getWidth());
  repaint();
}

// Shows four octaves and the closing C, starting one octave below the computer octave. Octave 4
// shows 36 to 84, octave 0 is held at 0 to 48 and octave 8 at 72 to 120.
void MappedKeyboard::fitKeysToWidth(int width) {
  const int lowest = std::clamp(12 * computer_octave_ - 12, 0, 72);
  const int highest = std::min(lowest + 48, 127);
  setAvailableRange(lowest, highest);
  int white_keys = 0;
  for (int note = lowest; note <= highest; ++note) white_keys += blackKey(note) ? 0 : 1;
  // White keys alone set the width, since black keys lie over them. The span has 29 of them, so a
  // width of 870 gives 30 pixels per key; below 8 pixels the keys stop shrinking.
  const float key_width = std::max(static_cast<float>(width) / static_cast<float>(std::max(white_keys, 1)), 8.0f);
  if (!juce::approximatelyEqual(key_width, getKeyWidth())) setKeyWidth(key_width);
  setLowestVisibleKey(lowest);
}

// The brackets count as handled even without a listener, so they do not travel on to the parent.
// Other keys go to JUCE's own letter handling.
bool MappedKeyboard::keyPressed(const juce::KeyPress& key) {
  const int code = key.getKeyCode();
  if (code == '[' || code == ']') {
    if (onOctaveStep) onOctaveStep(code == '[' ? -1 : 1);
    return true;
  }
  return juce::MidiKeyboardComponent::keyPressed(key);
}

// Returning true lets JUCE play the note. While reviewing, the press selects the key and returns
// false, so it stays silent; mouseDraggedToKey keeps drags silent in the same way.
bool MappedKeyboard::mouseDownOnKey(int note, const juce::MouseEvent&) {
  if (!reviewing_) return true;
  selected_key_ = note;
  repaint();
  if (onKeySelected) onKeySelected(note);
  return false;
}

bool MappedKeyboard::mouseDraggedToKey(int, const juce::MouseEvent&) { return !reviewing_; }

// Low quality outranks recorded, so a recorded key with low_quality set is still orange. A mapped
// key with neither flag is blue, and an unmapped one keeps a plain piano colour.
juce::Colour MappedKeyboard::baseKeyColour(int note, bool black_key) const noexcept {
  if (!isMapped(note)) return juce::Colour(black_key ? 0xFF171B25u : 0xFFE8EDF7u);
  const KeySummary& info = keyInfo(note);
  const juce::Colour category(info.low_quality != 0 ? 0xFFFFAD66u : info.has_recorded != 0 ? 0xFF55D6B4u : 0xFF7394FFu);
  return black_key ? category.darker(0.42f) : category.withMultipliedSaturation(0.72f);
}

// An enabled_count of 2 and a take_count of 3 read "2/3".
juce::String MappedKeyboard::takeCountText(int note) const {
  const KeySummary& info = keyInfo(note);
  return juce::String(static_cast<int>(info.enabled_count)) + "/" + juce::String(static_cast<int>(info.take_count));
}

void MappedKeyboard::drawWhiteNote(int note, juce::Graphics& g, juce::Rectangle<float> area, bool is_down, bool is_over,
                                   juce::Colour line_colour, juce::Colour text_colour) {
  juce::Colour fill = baseKeyColour(note, false);
  if (is_over) fill = fill.interpolatedWith(juce::Colour(kAccent), 0.18f);
  // Notes held by the host are tracked apart from JUCE's own key state, so both are checked. The
  // blend comes after the hover tint and is stronger, so a held key stands out even under the
  // mouse.
  if (is_down || hostHolds(note)) fill = fill.interpolatedWith(juce::Colour(kAccent), 0.55f);
  g.setColour(fill);
  g.fillRect(area);
  // The outline as four plain rectangles: JUCE draws those directly, where drawRect would
  // rasterise one shape the size of the key.
  g.setColour(line_colour.withAlpha(static_cast<juce::uint8>(122)));
  // Each strip is cut from what the last one left, so the strips do not overlap and the
  // translucent line is not darker at the corners.
  juce::Rectangle<float> sides = area;
  g.fillRect(sides.removeFromTop(0.8f));
  g.fillRect(sides.removeFromBottom(0.8f));
  g.fillRect(sides.removeFromLeft(0.8f));
  g.fillRect(sides.removeFromRight(0.8f));

  const juce::Rectangle<float> inset = area.reduced(2.0f);  // never below zero
  // Note 60 is labelled C4, as 60 / 12 - 1 = 4.
  if (note % 12 == 0) {
    g.setColour(text_colour.withAlpha(static_cast<juce::uint8>(184)));
    g.setFont(juce::Font(10.0f));
    g.drawText("C" + juce::String(note / 12 - 1), inset, juce::Justification::centredBottom, true);
  }
  if (note / 12 - 1 == computer_octave_ && letter_of(note % 12)[0] != '\0') {
    g.setColour(juce::Colour(kInk));
    g.setFont(juce::Font(13.0f, juce::Font::bold));
    // The letter ends 14 pixels above the key's bottom edge, which leaves room for the C label
    // beneath it.
    g.drawText(letter_of(note % 12), juce::Rectangle<float>(area.getX(), area.getBottom() - 30.0f, area.getWidth(), 16.0f),
               juce::Justification::centred, false);
  }
  if (note == live_note_) {
    g.setColour(juce::Colour(kAccent));
    g.drawRoundedRectangle(area.reduced(2.0f), 2.0f, 2.5f);
  }
  // Inset further than the live ring, so a key that is both live and selected shows both.
  if (note == selected_key_ && reviewing_) {
    g.setColour(juce::Colours::white.withAlpha(static_cast<juce::uint8>(235)));
    g.drawRoundedRectangle(area.reduced(3.5f), 2.0f, 2.0f);
  }
  if (reviewing_ && isMapped(note)) {
    g.setColour(juce::Colour(kInk).withAlpha(static_cast<juce::uint8>(209)));
    g.setFont(juce::Font(8.5f));
    g.drawText(takeCountText(note), inset.withHeight(std::min(inset.getHeight(), 13.0f)), juce::Justification::centredRight, true);
  }
  if (isMapped(note) && keyInfo(note).has_loop != 0) {
    g.setColour(juce::Colour(0xFF243046u));
    g.fillEllipse(area.getX() + area.getWidth() / 2.0f - 2.0f, area.getY() + 5.0f, 4.0f, 4.0f);
  }
}

void MappedKeyboard::drawBlackNote(int note, juce::Graphics& g, juce::Rectangle<float> area, bool is_down, bool is_over, juce::Colour) {
  juce::Colour fill = baseKeyColour(note, true);
  if (is_over) fill = fill.brighter(0.18f);
  if (is_down || hostHolds(note)) fill = juce::Colour(0xFF6B56DDu);
  g.setColour(fill);
  g.fillRoundedRectangle(area, 1.8f);
  // Every black key has the same size: its outline is stroked once and moved into place.
  if (area.getWidth() != black_outline_size_.x || area.getHeight() != black_outline_size_.y) {
    // Built at the origin, so the cached outline depends on the size alone and a translation can
    // place it on any black key.
    juce::Path shape;
    shape.addRoundedRectangle(juce::Rectangle<float>(area.getWidth(), area.getHeight()), 1.8f);
    black_outline_.clear();
    juce::PathStrokeType(1.0f).createStrokedPath(black_outline_, shape);
    black_outline_size_ = {area.getWidth(), area.getHeight()};
  }
  g.setColour(juce::Colours::black.withAlpha(static_cast<juce::uint8>(153)));
  g.fillPath(black_outline_, juce::AffineTransform::translation(area.getX(), area.getY()));
  if (note == live_note_) {
    g.setColour(juce::Colour(0xFF9A87FFu));
    g.drawRoundedRectangle(area.reduced(1.0f), 1.8f, 2.0f);
  }
  if (note == selected_key_ && reviewing_) {
    g.setColour(juce::Colours::white.withAlpha(static_cast<juce::uint8>(242)));
    g.drawRoundedRectangle(area.reduced(2.0f), 1.8f, 1.5f);
  }
  if (reviewing_ && isMapped(note)) {
    // The text box is at most 11 pixels high and sits on the key's lower edge. On a key 80 high,
    // inner is 78 and the box runs from 68 to 79; on a tiny key both sizes stop at 0.
    const float inner = std::max(area.getHeight() - 2.0f, 0.0f);
    const float h = std::min(inner, 11.0f);
    g.setColour(juce::Colours::white.withAlpha(static_cast<juce::uint8>(209)));
    g.setFont(juce::Font(7.0f));
    g.drawText(takeCountText(note),
               juce::Rectangle<float>(area.getX() + 1.0f, area.getY() + 1.0f + inner - h, std::max(area.getWidth() - 2.0f, 0.0f), h),
               juce::Justification::centred, true);
  }
  if (isMapped(note) && keyInfo(note).has_loop != 0) {
    g.setColour(juce::Colours::white.withAlpha(static_cast<juce::uint8>(199)));
    g.fillEllipse(area.getX() + area.getWidth() / 2.0f - 1.7f, area.getY() + 4.0f, 3.4f, 3.4f);
  }
}

}  // namespace brindlex::murmelin::editor
