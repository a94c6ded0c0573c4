#pragma once
// Murmelin's plugin window, a parent of panels: a simple page (the header with the instrument file
// panel at its right, the recording panel, the scale and unison controls, the computer keys'
// octave, the status lines, the keyboard) with two lower panels that exclude each other, the
// advanced page of 40 controls and the take review. Every component exists from construction on;
// pages change by visibility only. The editor keeps what the panels share: the keyboard, the
// notice and guidance lines, the status cycle, the rebuild it debounces, the 33 ms timer that polls
// the processor and hands each panel its share, and the window's size; it lays the panels out.
// The keyboard keeps the keyboard focus so the letter keys play notes.
//
// The components and handlers are public so that tests can walk the tree and drive the flows;
// everything runs on the message thread except parameterChanged.

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>
#include <memory>
#include <vector>

#include "brindlex/base/monotonic_clock.hpp"
#include "brindlex/murmelin/editor/advanced_panel.hpp"
#include "brindlex/murmelin/editor/editor_backend.hpp"
#include "brindlex/murmelin/editor/editor_status.hpp"
#include "brindlex/murmelin/editor/instrument_file_panel.hpp"
#include "brindlex/murmelin/editor/labeled_slider.hpp"
#include "brindlex/murmelin/editor/mapped_keyboard.hpp"
#include "brindlex/murmelin/editor/parameter_bindings.hpp"
#include "brindlex/murmelin/editor/recording_panel.hpp"
#include "brindlex/murmelin/editor/review_panel.hpp"

namespace brindlex::murmelin::editor {

class MurmelinEditor final : public juce::AudioProcessorEditor,
                             public juce::FileDragAndDropTarget,
                             public juce::Timer,
                             public juce::AudioProcessorValueTreeState::Listener,
                             public juce::AsyncUpdater {
 public:
  static constexpr int kWidth = 960;
  static constexpr int kSimpleHeight = 700;
  static constexpr int kReviewHeight = 820;
  // Within a 900-pixel screen with the host's title bar: the advanced page scrolls in its viewport.
  static constexpr int kAdvancedHeight = 820;
  static constexpr double kRebuildDelayMs = 450.0;

  // `editor_clock` paces the rebuild debounce: the owner's clock, so that one clock runs both.
  MurmelinEditor(juce::AudioProcessor& owner, EditorBackend& editor_backend,
                 std::shared_ptr<const base::MonotonicClock> editor_clock = base::steady_clock());
  ~MurmelinEditor() override;

  // ---- JUCE ------------------------------------------------------------------------------------
  void mouseDown(const juce::MouseEvent& event) override;
  void visibilityChanged() override;
  void paint(juce::Graphics& g) override;
  void resized() override;
  bool isInterestedInFileDrag(const juce::StringArray& files) override;
  void fileDragEnter(const juce::StringArray& files, int x, int y) override;
  void fileDragExit(const juce::StringArray& files) override;
  void filesDropped(const juce::StringArray& files, int x, int y) override;
  void timerCallback() override;
  void parameterChanged(const juce::String& parameter_id, float new_value) override;
  void handleAsyncUpdate() override;

  // ---- status and messages ---------------------------------------------------------------------
  void refreshInputAndControls();
  void refreshKeyboardMap();
  void showNotice(const juce::String& text, bool ok);

  // ---- take review -----------------------------------------------------------------------------
  void setReviewMode(bool on);
  void selectReviewKey(int note);

  // ---- actions and control sync ----------------------------------------------------------------
  void requestRebuild();
  void scheduleRebuild();
  void syncOctave();
  void onOctaveChosen();
  void shiftOctave(int step);
  void syncUnison();
  void onUnisonToggleClicked();
  void onUnisonVoicesChanged();
  void showUnisonOptions();
  void restoreKeyboardFocus();

  // ---- layout ----------------------------------------------------------------------------------
  void setAdvancedMode(bool on);
  void updateEditorHeight();
  [[nodiscard]] int pageHeight() const noexcept;

  // The clock of the rebuild debounce; tests put in a manual one.
  std::shared_ptr<const base::MonotonicClock> clock;
  // Whether a mouse button is held; tests put in their own.
  std::function<bool()> mouseButtonHeld = [] { return juce::ModifierKeys::getCurrentModifiers().isAnyMouseButtonDown(); };

  EditorBackend& backend;

  // ---- components, in construction order -------------------------------------------------------
  juce::Label headingLabel, versionLabel, subtitleLabel, coachLabel;
  juce::Label rootLabel, scaleLabel, guidanceLabel;
  juce::TooltipWindow tooltipWindow{this, 650};
  StatusCycle status;
  juce::ToggleButton cleanRecordingToggle{"Clean recording"}, addPresenceToggle{"Add presence"};
  juce::Label noticeLabel;
  juce::ComboBox rootBox, scaleBox;
  juce::ToggleButton guidePitchToggle{"Guide pitch to scale"}, unisonToggle{"Unison Off"};
  juce::TextButton unisonOptionButton{"Unison options"};
  juce::Label unisonLabel;
  juce::ComboBox voiceCountBox;
  LabeledSlider unisonDetuneSlider{"Unison Detune"}, stereoSpreadSlider{"Stereo Spread"};
  juce::Label computerKeysLabel;
  juce::ComboBox octaveBox;
  juce::Label octaveHintLabel;
  MappedKeyboard keyboard;
  // The panels, after the keyboard and the status cycle they are given.
  RecordingPanel recordingPanel;
  InstrumentFilePanel instrumentFilePanel;
  ReviewPanel reviewPanel;
  AdvancedPanel advancedPanel;
  // After the controls it observes, so it goes first.
  ParameterBindings bindings;

  // ---- editor fields ---------------------------------------------------------------------------
  bool advancedMode = false;
  bool reviewMode = false;
  bool rebuildPending = false;
  bool dragHover = false;
  double rebuildDeadlineMs = 0.0;
  int lastMultiVoices = 3;
  int lastOctave = -1;
  juce::Rectangle<int> unisonPanelArea;

 private:
  // What every panel may ask of the window.
  [[nodiscard]] PanelShell shell();
  // The constructor's steps, in the order it takes them.
  void addMainControls();
  void fillMainChoices();
  void attachParameters();
  void connectHandlers();
  void connectPanels();
  void describeControls();
  // The simple page's two rows that belong to no panel.
  void layoutScaleRow(juce::Rectangle<int> row);
  void layoutUnisonRow(juce::Rectangle<int> row);
  void refreshBank(const MurmelinStatus& current);
  void postFocusRestore();
  [[nodiscard]] float rawParameter(const char* id, float fallback) const;
  bool octave_listener_ = false;
};

}  // namespace brindlex::murmelin::editor
