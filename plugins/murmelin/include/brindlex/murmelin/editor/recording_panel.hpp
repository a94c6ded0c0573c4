#pragma once
// The recording area under the header: the control row (Record, Import Audio or Cancel Take in one
// place, Review Samples, Panic, Advanced), the state line, and the input and output meters with
// the detected pitch, the input hint and the meters' caption. A press on the meters clears their
// latches. The panel starts, stops and discards takes itself; the editor gives it the status cycle
// and is told when the page buttons are pressed.

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>

#include "brindlex/murmelin/editor/editor_backend.hpp"
#include "brindlex/murmelin/editor/editor_status.hpp"
#include "brindlex/murmelin/editor/panel_shell.hpp"

namespace brindlex::murmelin::editor {

class RecordingPanel final : public juce::Component {
 public:
  static constexpr int kHeight = 127;  // the control row, the state line and the meters

  RecordingPanel(RecordingBackend& backend, StatusCycle& status, PanelShell shell);

  void resized() override;
  void paint(juce::Graphics& g) override;

  // Every status tick, after the status cycle has observed `current`: the meters, the input hint,
  // and what a running take or analysis allows.
  void refreshInput(const MurmelinStatus& current, bool reviewing);
  // The Record button and the state line.
  void refreshRecordLine(const MurmelinStatus& current);
  // The page switches' states as the editor's pages change.
  void showReviewing(bool on);
  void showAdvanced(bool on);
  // Clears the meters' latches when `position` (in this panel) is on the meters.
  void pressAt(juce::Point<int> position);

  void toggleRecording();
  void cancelTake();
  void panicAll();

  // Import Audio; Review Samples with its new state; Advanced; a take discarded.
  std::function<void()> onImport, onAdvanced, onTakeDiscarded;
  std::function<void(bool)> onReview;

  juce::TextButton recordButton{"Record Voice"}, cancelTakeButton{"Cancel Take"}, importButton{"Import Audio"};
  juce::ToggleButton reviewButton{"Review Samples"};
  juce::TextButton advancedButton{"Advanced"}, panicButton{"Panic"};
  juce::Label stateLabel, pitchLabel, inputHintLabel, meterCaptionLabel;
  juce::Rectangle<int> meterArea;

 private:
  void addControls();

  RecordingBackend& backend_;
  StatusCycle& status_;
  PanelShell shell_;
};

}  // namespace brindlex::murmelin::editor
