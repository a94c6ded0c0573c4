#pragma once
// Murmelin's plugin window: a simple page (header, record and file buttons, scale and unison
// controls, the computer keys' octave, status lines, the keyboard) with two lower areas that
// exclude each other, the advanced page of 40 controls and the take review. Every component exists
// from construction on; pages change by visibility only. A 33 ms timer polls the processor and sets
// every text and enablement; the keyboard keeps the keyboard focus so the letter keys play notes.
//
// The components and handlers are public so that tests can walk the tree and drive the flows;
// everything runs on the message thread except parameterChanged.

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <array>
#include <functional>
#include <memory>
#include <vector>

#include "brindlex/base/monotonic_clock.hpp"
#include "brindlex/murmelin/editor/editor_backend.hpp"
#include "brindlex/murmelin/editor/editor_status.hpp"
#include "brindlex/murmelin/editor/labeled_slider.hpp"
#include "brindlex/murmelin/editor/mapped_keyboard.hpp"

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

  MurmelinEditor(juce::AudioProcessor& owner, EditorBackend& editor_backend);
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
  void refreshTakeReview();
  void setTakeIncluded(int row);
  void playTakeRow(int row);

  // ---- menu and files --------------------------------------------------------------------------
  void showInstrumentMenu();
  [[nodiscard]] juce::PopupMenu instrumentMenu() const;
  void onInstrumentMenuResult(int id);
  void chooseInstrumentToLoad();
  void chooseInstrumentToSave();
  void chooseExportFolder();
  void chooseAudioToImport();
  // The choosers' result handlers.
  void onFileToOpenChosen(const juce::File& file);
  void onSaveChosen(const juce::File& file);
  void onExportFolderChosen(const juce::File& folder);
  void openFile(const juce::File& file);
  void confirmStartFresh();
  void onStartFreshAnswered(int result);

  // ---- actions and control sync ----------------------------------------------------------------
  void toggleRecording();
  void cancelTake();
  void panicAll();
  void armMidiLearn();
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
  std::shared_ptr<const base::MonotonicClock> clock = base::steady_clock();
  // Whether a mouse button is held; tests put in their own.
  std::function<bool()> mouseButtonHeld = [] { return juce::ModifierKeys::getCurrentModifiers().isAnyMouseButtonDown(); };

  EditorBackend& backend;

  // ---- components, in construction order -------------------------------------------------------
  juce::Label headingLabel, versionLabel, subtitleLabel, pitchLabel, stateLabel, coachLabel;
  juce::TextButton recordButton{"Record Voice"}, cancelTakeButton{"Cancel Take"}, instrumentButton{"Instrument..."};
  juce::Label rootLabel, scaleLabel, inputHintLabel, guidanceLabel, meterCaptionLabel;
  juce::ComboBox reviewKeyBox;
  juce::TooltipWindow tooltipWindow{this, 650};
  StatusCycle status;
  juce::Viewport advancedViewport;
  juce::TextButton advancedButton{"Advanced"};
  juce::ToggleButton reviewButton{"Review Samples"}, cleanRecordingToggle{"Clean recording"}, addPresenceToggle{"Add presence"};
  juce::Label instrumentNameLabel;
  juce::TextButton loadButton{"Load .mmz"}, saveButton{"Save .mmz"}, importButton{"Import Audio"}, exportButton{"Export WAV/SFZ"},
      panicButton{"Panic"};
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
  juce::Component reviewPanel;
  juce::Label reviewHeaderLabel, reviewHintLabel;
  juce::Viewport takeViewport;
  juce::Component takeListContent;
  std::array<juce::Label, kTakeRows> takeLabels;
  std::array<juce::TextButton, kTakeRows> takePlayButtons;
  std::array<juce::ToggleButton, kTakeRows> takeIncludeToggles;
  std::vector<MurmelinKeyTake> reviewTakes;
  juce::Component advancedContent;
  LabeledSlider attackSlider{"Attack"}, decaySlider{"Decay"}, sustainSlider{"Sustain"}, releaseSlider{"Release"},
      nearbyFillSlider{"Nearby fill"}, sampleReverbSlider{"Sample reverb"}, voiceMonitorSlider{"Voice monitor"},
      outputSlider{"Output"};
  juce::ToggleButton liveAutoTuneToggle{"Live Auto-Tune"};
  LabeledSlider retuneSpeedSlider{"Retune speed"}, humanizeSlider{"Humanize"};
  juce::ToggleButton preserveFormantsToggle{"Preserve formants"}, vocoderToggle{"Vocoder"};
  juce::ComboBox vocoderBandBox;
  LabeledSlider vocAttackSlider{"Voc. attack"}, vocReleaseSlider{"Voc. release"}, vocClaritySlider{"Voc. clarity"},
      vocMixSlider{"Voc. mix"};
  juce::Label unisonStackLabel;
  juce::ComboBox unisonStackBox;
  LabeledSlider detuneRangeSlider{"Detune range"}, unisonBlendSlider{"Unison blend"}, startScatterSlider{"Start scatter"},
      noteSwitchSlider{"Note switch"}, transientMergeSlider{"Transient merge"}, bendRangeSlider{"Bend range"};
  juce::Label wheelLabel;
  juce::ComboBox wheelTargetBox;
  LabeledSlider wheelDepthSlider{"Wheel depth"};
  juce::Label aftertouchLabel;
  juce::ComboBox aftertouchTargetBox;
  LabeledSlider pressureDepthSlider{"Pressure depth"};
  juce::Label extraCcLabel;
  juce::ComboBox learnedCcBox;
  juce::TextButton learnCcButton{"Learn next CC"};
  juce::Label ccTargetLabel;
  juce::ComboBox ccTargetBox;
  LabeledSlider ccDepthSlider{"CC depth"};
  juce::TextButton rebuildButton{"Rebuild Mapping"}, startFreshButton{"Start Fresh"};
  std::vector<std::unique_ptr<juce::SliderParameterAttachment>> sliderAttachments;
  std::vector<std::unique_ptr<juce::ButtonParameterAttachment>> buttonAttachments;
  std::vector<std::unique_ptr<juce::ComboBoxParameterAttachment>> comboAttachments;
  std::unique_ptr<juce::FileChooser> fileChooser;
  bool menuOpen = false;  // the Instrument menu is on screen

  // ---- editor fields ---------------------------------------------------------------------------
  bool advancedMode = false;
  bool reviewMode = false;
  bool rebuildPending = false;
  bool suppressReviewEvents = false;
  bool dragHover = false;
  double rebuildDeadlineMs = 0.0;
  int reviewKey = -1;
  int lastMultiVoices = 3;
  int lastOctave = -1;
  juce::Rectangle<int> meterArea;
  juce::Rectangle<int> unisonPanelArea;

 private:
  // The constructor's steps, in the order it takes them.
  void addMainControls();
  void fillMainChoices();
  void buildAdvancedPage();
  void attachParameters();
  void buildReviewPanel();
  void connectHandlers();
  void describeControls();
  void attachCombo(juce::ComboBox& box, const juce::String& id);
  void attachButton(juce::Button& button, const juce::String& id);
  void attachSlider(LabeledSlider& slider, const juce::String& id);
  void layoutAdvancedPage();
  void layoutReviewPanel();
  void refreshBank(const MurmelinStatus& current);
  void postFocusRestore();
  [[nodiscard]] float rawParameter(const char* id, float fallback) const;
  bool octave_listener_ = false;
};

}  // namespace brindlex::murmelin::editor
