#pragma once
// The take review under the keyboard: a box of the mapped keys, the reviewed key's header and hint,
// and a scrolling list of up to 12 takes, each with its text, a Play button and an Include toggle.
// The editor shows it, hides it and tells it which key to show; the panel asks the engine for the
// key's takes and changes them.

#include <juce_gui_basics/juce_gui_basics.h>

#include <array>
#include <functional>
#include <span>
#include <vector>

#include "brindlex/murmelin/editor/editor_backend.hpp"
#include "brindlex/murmelin/editor/editor_status.hpp"

namespace brindlex::murmelin::editor {

class ReviewPanel final : public juce::Component {
 public:
  explicit ReviewPanel(TakeReviewBackend& backend);

  void resized() override;
  void paint(juce::Graphics& g) override;

  // The reviewed key (-1 for none, and for any note outside 0..127) and its takes.
  void showKey(int note);
  void refreshTakeReview();
  // The box lists the bank's keys again; the reviewed key stays chosen.
  void listKeys(std::span<const KeySummary> keys);
  void setTakeIncluded(int row);
  void playTakeRow(int row);

  // A key chosen in the box; the key map changed by an Include toggle.
  std::function<void(int note)> onKeyChosen;
  std::function<void()> onTakesChanged;

  juce::ComboBox reviewKeyBox;
  juce::Label reviewHeaderLabel, reviewHintLabel;
  juce::Viewport takeViewport;
  juce::Component takeListContent;
  std::array<juce::Label, kTakeRows> takeLabels;
  std::array<juce::TextButton, kTakeRows> takePlayButtons;
  std::array<juce::ToggleButton, kTakeRows> takeIncludeToggles;
  std::vector<MurmelinKeyTake> reviewTakes;
  int reviewKey = -1;
  bool suppressReviewEvents = false;

 private:
  TakeReviewBackend& backend_;
};

}  // namespace brindlex::murmelin::editor
