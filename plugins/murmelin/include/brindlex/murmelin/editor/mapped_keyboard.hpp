#pragma once
// Murmelin's on-screen keyboard: JUCE's keyboard on the processor's keyboard state, with every key
// coloured by what the voice bank holds for it (green recorded, blue generated, orange worth
// another take), loop dots, the note detected in the voice outlined, the computer keys A to G on
// one octave that "[" and "]" ask the editor to move, the notes the host plays drawn down beside
// its own, and a review mode in which a click selects a key instead of playing it and each mapped
// key shows how many of its takes are included.

#include <juce_audio_utils/juce_audio_utils.h>

#include <array>
#include <cstdint>
#include <functional>
#include <span>

#include "brindlex/voice_core/murmelin_records.h"

namespace brindlex::murmelin::editor {

class MappedKeyboard final : public juce::MidiKeyboardComponent {
 public:
  MappedKeyboard(juce::MidiKeyboardState& keyboard_state, Orientation keyboard_orientation);

  std::function<void(int note)> onKeySelected;  // a click on a key in review mode
  std::function<void(int step)> onOctaveStep;   // "[" (-1) and "]" (+1)

  // The bank's key map: records for keys above 127 are skipped; a later record for a key wins.
  void setKeyMap(std::span<const KeySummary> records);
  void setLiveNote(int note);  // repaints only when it changed
  // The host's notes, one bit per channel for each key: a key down on a channel the keyboard
  // shows is drawn down, whatever the keyboard state holds. Repaints the keys that changed.
  void setHostNotes(const std::array<std::uint16_t, 128>& channels);
  void setSelectedKey(int note);
  void setReviewing(bool reviewing);
  // 0..8; the letters then play 12 x (octave + 1) + their offset from C.
  void setComputerOctave(int octave);
  // Shows 49 notes from two octaves below the computer keys' octave, keys at least 8 px wide.
  void fitKeysToWidth(int width);

  [[nodiscard]] int computerOctave() const noexcept { return computer_octave_; }
  [[nodiscard]] int liveNote() const noexcept { return live_note_; }
  [[nodiscard]] int selectedKey() const noexcept { return selected_key_; }
  [[nodiscard]] bool reviewing() const noexcept { return reviewing_; }
  [[nodiscard]] bool hostHolds(int note) const noexcept;
  [[nodiscard]] bool isMapped(int note) const noexcept { return note >= 0 && note < 128 && mapped_[static_cast<std::size_t>(note)]; }
  [[nodiscard]] const KeySummary& keyInfo(int note) const noexcept { return key_info_[static_cast<std::size_t>(std::clamp(note, 0, 127))]; }
  // The key's fill before hover and press: its category's colour, or the plain key's.
  [[nodiscard]] juce::Colour baseKeyColour(int note, bool black_key) const noexcept;

  // JUCE's keyboard, public so that its drawing and clicks can be driven directly.
  bool keyPressed(const juce::KeyPress& key) override;
  void drawWhiteNote(int note, juce::Graphics& g, juce::Rectangle<float> area, bool is_down, bool is_over, juce::Colour line_colour,
                     juce::Colour text_colour) override;
  void drawBlackNote(int note, juce::Graphics& g, juce::Rectangle<float> area, bool is_down, bool is_over,
                     juce::Colour fill_colour) override;
  bool mouseDownOnKey(int note, const juce::MouseEvent& event) override;
  bool mouseDraggedToKey(int note, const juce::MouseEvent& event) override;

 private:
  [[nodiscard]] juce::String takeCountText(int note) const;
  std::array<KeySummary, 128> key_info_{};
  std::array<bool, 128> mapped_{};
  std::array<std::uint16_t, 128> host_notes_{};
  int live_note_ = -1;
  int selected_key_ = -1;
  int computer_octave_ = -1;
  bool reviewing_ = false;
  juce::Path black_outline_;
  juce::Point<float> black_outline_size_{-1.0f, -1.0f};
};

// True for the pitch classes of the black keys.
[[nodiscard]] constexpr bool blackKey(int note) noexcept {
  const int pitch = ((note % 12) + 12) % 12;
  return pitch == 1 || pitch == 3 || pitch == 6 || pitch == 8 || pitch == 10;
}

}  // namespace brindlex::murmelin::editor
