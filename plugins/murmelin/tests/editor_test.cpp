// Murmelin's editor in process, without a window: the component table, the formats after the
// bindings, the three page layouts, the status cycle and the take review with scripted statuses,
// the menu, the file flows and the actions. The processor supplies the real parameters and
// keyboard state; everything the engine would say is scripted.
#include <gtest/gtest.h>

#include <juce_audio_utils/juce_audio_utils.h>

#include <functional>
#include <vector>

#include "brindlex/murmelin/editor/murmelin_editor.hpp"
#include "brindlex/murmelin/murmelin_processor.hpp"
#include "brindlex/platform/signals.hpp"

namespace brindlex::murmelin::editor {
namespace {

// JUCE's message queue wakes its loop by writing to a socket pair; a message posted while a
// test's JUCE instance is being torn down writes to a closed pair. As in every program of ours,
// that write fails instead of ending the process.
const bool kBrokenPipeIgnored = platform::ignore_broken_pipe_signal().has_value();

// Plays the engine's part behind EditorBackend. A test writes the public fields, the editor reads
// them through the getters, and the calls it makes are left in counters and lists to check.
// Parameters, keyboard state and host notes are forwarded to a real processor, held by reference,
// so the processor must outlive this object.
class ScriptedBackend final : public EditorBackend {
 public:
  explicit ScriptedBackend(MurmelinProcessor& processor) : processor_(processor) {
    // Zero is a valid MIDI note, so a value-initialised status would report a detected note; -1
    // lies outside the note range.
    status.detected_note = -1;
    // Zero would mean 0 dB, which is full scale, so the quiet level has to be set explicitly.
    status.input_level_db = -120;
  }

  MurmelinStatus getStatus() override { return status; }
  std::vector<KeySummary> getKeyMap() override { return keys; }
  // Filters the flat list by key and keeps its order. The result is a copy, so the panel can
  // change the script only through setTakeEnabled.
  std::vector<MurmelinKeyTake> getKeyTakes(int key) override {
    std::vector<MurmelinKeyTake> out;
    for (const MurmelinKeyTake& t : takes) {
      if (t.key == key) out.push_back(t);
    }
    return out;
  }
  bool previewTake(int key, int take) override {
    previews.emplace_back(key, take);
    return true;
  }
  // A refusal returns before any take is touched, so the next getKeyTakes still gives the old
  // state. A key and take that match nothing also return true, and the rule that one take must
  // stay included is not enforced here.
  bool setTakeEnabled(int key, int take, bool enabled) override {
    if (refuseTakeChange) return false;
    for (MurmelinKeyTake& t : takes) {
      if (t.key == key && t.take == take) t.enabled = enabled ? 1 : 0;
    }
    return true;
  }
  // Counts attempts, including refused ones. The status does not move by itself: a test sets
  // status.state to 1 to say that the capture runs.
  bool startCapture() override {
    ++starts;
    return acceptCapture;
  }
  bool stopCapture() override { return true; }
  // Succeeds only in state 1, capturing, and leaves the state as it is.
  bool discardTake() override { return status.state == 1; }
  bool rebuildMapping() override {
    ++rebuilds;
    return true;
  }
  // Only counts the call; the scripted keys and status stay, so a test can go on with the same
  // bank.
  bool resetBank() override {
    ++resets;
    return true;
  }
  bool panic() override { return true; }
  juce::String getInstrumentName() const override { return name; }
  // Writes no file. It adopts the saved name, so getInstrumentName answers with whatever name the
  // editor derived from the chosen file.
  std::expected<void, MurmelinFileError> saveInstrumentFile(const juce::File& file, const juce::String& saved_name) override {
    savedFile = file;
    name = saved_name;
    return {};
  }
  std::expected<void, MurmelinFileError> loadInstrumentFile(const juce::File& file) override {
    loaded.push_back(file);
    return {};
  }
  // Fails on each call, so an export that reaches the backend can be told by this message in the
  // notice.
  std::expected<void, MurmelinFileError> exportWavSfz(const juce::File&, const juce::String&) override {
    return std::unexpected(MurmelinFileError{MurmelinFileError::Kind::write_failed, "Could not create the export folder."});
  }
  std::expected<void, MurmelinFileError> importAudioFile(const juce::File& file) override {
    imported.push_back(file);
    return {};
  }
  juce::AudioProcessorValueTreeState& parameterTree() noexcept override { return processor_.parameterTree(); }
  juce::MidiKeyboardState& keyboardState() noexcept override { return processor_.keyboardState(); }
  const HostNotes& hostNotes() const noexcept override { return processor_.hostNotes(); }
  // These meters belong to the backend and not to the processor, so tests set levels and latches
  // directly without running audio.
  Meters& meters() noexcept override { return meters_; }
  MidiLearn& midiLearn() noexcept override { return learn_; }

  MurmelinStatus status{};
  std::vector<KeySummary> keys;
  std::vector<MurmelinKeyTake> takes;
  std::vector<std::pair<int, int>> previews;
  std::vector<juce::File> loaded, imported;
  juce::File savedFile;
  juce::String name = "Untitled Voice";
  bool refuseTakeChange = false;
  bool acceptCapture = true;
  int starts = 0;
  int rebuilds = 0;
  int resets = 0;

 private:
  MurmelinProcessor& processor_;
  Meters meters_;
  MidiLearn learn_;
};

// By default a recorded key of good quality with one enabled take. The takes behind it are
// scripted separately in ScriptedBackend::takes; the two are not kept in step.
KeySummary key(int note, bool recorded = true, bool low_quality = false) {
  KeySummary k{};
  k.key = static_cast<std::uint8_t>(note);
  k.has_recorded = recorded ? 1 : 0;
  k.low_quality = low_quality ? 1 : 0;
  k.best_score = 0.5f;
  k.take_count = 1;
  k.enabled_count = 1;
  return k;
}

MurmelinKeyTake take(int note, int index, bool enabled, int layer = 0) {
  MurmelinKeyTake t{};
  t.key = static_cast<std::uint8_t>(note);
  t.take = static_cast<std::uint8_t>(index);
  t.enabled = enabled ? 1 : 0;
  t.recorded = 1;
  t.layer = static_cast<std::uint8_t>(layer);
  t.seconds = 1.0f;
  return t;
}

// Where a panel's control, or the meters, sit in the editor.
juce::Rectangle<int> inEditor(const MurmelinEditor& e, const juce::Component& c) {
  // A component's bounds are relative to its parent, so the parent is the source of the
  // conversion, not the component itself.
  return e.getLocalArea(c.getParentComponent(), c.getBounds());
}
// meterArea is a plain rectangle in the panel's own coordinates, so here the panel itself is the
// source.
juce::Rectangle<int> meterArea(const MurmelinEditor& e) { return e.getLocalArea(&e.recordingPanel, e.recordingPanel.meterArea); }

// Member order matters: JUCE is initialised before the processor and shut down after everything
// else, and the backend is built on the finished processor. The editor is made in SetUp rather
// than as a value, so a test can drop it and open another one after changing parameters.
class Editor : public ::testing::Test {
 protected:
  void SetUp() override { editor = std::make_unique<MurmelinEditor>(processor, backend); }
  void TearDown() override { editor.reset(); }

  // A bank of `count` keys from 48, each with one take, at a new generation.
  void scriptBank(std::uint32_t state = 3) {
    backend.status.state = state;
    // The count comes from backend.keys, so a test fills the keys before it calls this.
    backend.status.mapped_key_count = static_cast<std::uint32_t>(backend.keys.size());
    // The new generation marks a changed bank. A test that alters only the state or region_count
    // keeps the texts made for the previous generation, as StatusCycleWithScriptedStatuses checks.
    backend.status.bank_generation += 1;
  }
  // Takes the value in the parameter's own units and converts it to the 0 to 1 range that JUCE
  // stores. The id must exist, because getParameter returns null for an unknown one.
  void setParameter(const char* id, float plain) {
    auto* parameter = processor.parameterTree().getParameter(id);
    // Listeners are notified as well, and on the message thread, where the tests run, attachments
    // update their controls before this returns.
    parameter->setValueNotifyingHost(parameter->convertTo0to1(plain));
  }

  juce::ScopedJuceInitialiser_GUI juce_;
  MurmelinProcessor processor;
  ScriptedBackend backend{processor};
  std::unique_ptr<MurmelinEditor> editor;
};

TEST_F(Editor, ComponentTableOfAFreshEditor) {
  MurmelinEditor& e = *editor;
  AdvancedPanel& advanced = e.advancedPanel;
  EXPECT_EQ(e.getWidth(), 960);
  EXPECT_EQ(e.getHeight(), 700);
  EXPECT_FALSE(advanced.isVisible());
  EXPECT_FALSE(e.reviewPanel.isVisible());
  EXPECT_TRUE(e.keyboard.isVisible());
  EXPECT_EQ(e.noticeLabel.getText(), "Drop WAV, AIFF, or .mmz anywhere");
  // One item for Off and one for each of the 128 controllers. A JUCE combo box keeps id 0 for no
  // selection, so Off has id 1 and controller n has id n + 2: CC 0 is 2 and CC 127 is 129.
  EXPECT_EQ(advanced.learnedCcBox.getNumItems(), 129);
  EXPECT_EQ(advanced.learnedCcBox.getItemText(advanced.learnedCcBox.indexOfItemId(1)), "Off");
  EXPECT_EQ(advanced.learnedCcBox.getItemText(advanced.learnedCcBox.indexOfItemId(2)), "CC 0");
  EXPECT_EQ(advanced.learnedCcBox.getItemText(advanced.learnedCcBox.indexOfItemId(129)), "CC 127");
  EXPECT_EQ(e.octaveBox.getNumItems(), 9);
  EXPECT_EQ(e.octaveBox.getItemText(0), "Octave 0");
  EXPECT_EQ(e.voiceCountBox.getItemText(0), "1 voice");
  EXPECT_EQ(e.voiceCountBox.getItemText(15), "16 voices");
  EXPECT_EQ(advanced.unisonStackBox.getNumItems(), 13);
  EXPECT_EQ(e.octaveBox.getName(), "Computer Keyboard Octave");
  EXPECT_EQ(advanced.learnedCcBox.getName(), "Learned MIDI CC");
  EXPECT_EQ(advanced.advancedContent.getNumChildComponents(), 40);
  // Twelve rows with three controls each; TakeReview shows that further takes get no row.
  EXPECT_EQ(e.reviewPanel.takeListContent.getNumChildComponents(), 36);

  // Every binding made: 41 attachments, and no more.
  EXPECT_EQ(e.bindings.requested() + advanced.bindings.requested(), 41u);
  // A binding that was asked for but not made would show as a difference between the two sums.
  EXPECT_EQ(e.bindings.made() + advanced.bindings.made(), 41u);
  // The bindings reach the controls; unison_voices is not bound and reaches the box through the sync.
  setParameter("unison_detune", 9.0f);
  EXPECT_EQ(e.unisonDetuneSlider.slider.getTextFromValue(e.unisonDetuneSlider.slider.getValue()), "9.0 ct");
  EXPECT_TRUE(advanced.detuneRangeSlider.slider.getTextFromValue(advanced.detuneRangeSlider.slider.getValue()).endsWith(" x"));
  EXPECT_EQ(advanced.detuneRangeSlider.slider.getTextFromValue(1.5), "1.50 x");
  setParameter("sustain", 0.754f);
  // 0.754 is 75.4 percent, shown as a whole number.
  EXPECT_EQ(advanced.sustainSlider.slider.getTextFromValue(advanced.sustainSlider.slider.getValue()), "75 %");
  // Typed text is read as a percentage and divided by 100, and a minus sign is dropped, so -12
  // gives 0.12 and not a negative level.
  EXPECT_DOUBLE_EQ(advanced.sustainSlider.slider.getValueFromText("-12 %"), 0.12);
  // Short times keep one decimal and long ones are rounded to whole milliseconds, as 2.5 and 150.2
  // show.
  EXPECT_EQ(advanced.attackSlider.slider.getTextFromValue(2.5), "2.5 ms");
  EXPECT_EQ(advanced.attackSlider.slider.getTextFromValue(150.2), "150 ms");
  setParameter("scale_type", 3.0f);
  // The parameter counts choices from 0 and the box ids start at 1, so choice 3 is id 4.
  EXPECT_EQ(e.scaleBox.getSelectedId(), 4);
  setParameter("unison_voices", 5.0f);
  EXPECT_NE(e.voiceCountBox.getSelectedId(), 5) << "not bound";
  e.timerCallback();
  EXPECT_EQ(e.voiceCountBox.getSelectedId(), 5) << "synced by the tick";
  // Nothing but the keyboard takes the focus.
  for (juce::Component* c : std::initializer_list<juce::Component*>{&e.recordingPanel.recordButton, &e.recordingPanel.panicButton,
                                                                    &e.rootBox, &e.reviewPanel.takeIncludeToggles[3]}) {
    // The keyboard component needs the focus to receive computer keys; a control that took it on a
    // click would cut off playing until the keyboard was clicked again.
    EXPECT_FALSE(c->getWantsKeyboardFocus());
  }
  EXPECT_TRUE(e.keyboard.getWantsKeyboardFocus());
}

// Review and Advanced exclude each other and share the taller window of 820; the plain page is
// 700. The rectangles are in editor coordinates, so they also catch a panel that moved while its
// inner layout stayed the same.
TEST_F(Editor, PageLayouts) {
  MurmelinEditor& e = *editor;
  EXPECT_EQ(e.keyboard.getHeight(), 170);
  EXPECT_EQ(inEditor(e, e.recordingPanel.recordButton), juce::Rectangle<int>(28, 107, 180, 44));
  EXPECT_EQ(meterArea(e), juce::Rectangle<int>(28, 180, 290, 52));
  // Each panel where the window shows it, by one of its controls.
  EXPECT_EQ(inEditor(e, e.instrumentFilePanel.instrumentButton), juce::Rectangle<int>(812, 31, 120, 39));
  EXPECT_EQ(inEditor(e, e.recordingPanel.panicButton), juce::Rectangle<int>(760, 110, 70, 38));
  backend.keys = {key(60)};
  backend.takes = {take(60, 0, true), take(60, 1, false), take(60, 2, true)};
  scriptBank();
  // The tick takes in the new bank first, so review mode finds a key to select.
  e.timerCallback();
  e.setReviewMode(true);
  EXPECT_EQ(e.getHeight(), 820);
  EXPECT_TRUE(e.reviewPanel.isVisible());
  EXPECT_EQ(e.keyboard.getHeight(), 130);
  // The content height is 2 plus 37 for each take: 2 + 3 * 37 = 113, and 2 with no takes, as
  // checked below. The viewport is 105 high, so three takes already scroll.
  EXPECT_EQ(e.reviewPanel.takeListContent.getHeight(), 113) << "3 takes";
  EXPECT_EQ(inEditor(e, e.reviewPanel.takeViewport), juce::Rectangle<int>(40, 656, 880, 105));
  // Opening Advanced from review must also undo the review state in the button and the keyboard,
  // or a click on a key would still choose a key to review instead of playing it.
  e.setAdvancedMode(true);
  EXPECT_EQ(e.getHeight(), 820);
  EXPECT_FALSE(e.reviewPanel.isVisible());
  EXPECT_FALSE(e.recordingPanel.reviewButton.getToggleState());
  EXPECT_FALSE(e.keyboard.reviewing());
  EXPECT_TRUE(e.advancedPanel.isVisible());
  EXPECT_EQ(inEditor(e, e.advancedPanel.advancedViewport), juce::Rectangle<int>(28, 594, 904, 175));
  EXPECT_EQ(e.recordingPanel.advancedButton.getButtonText(), "Simple");
  EXPECT_EQ(e.advancedPanel.advancedContent.getHeight(), 590);
  e.setAdvancedMode(false);
  // Leaving Advanced goes back to the plain page, not to the review that was open before it.
  EXPECT_EQ(e.getHeight(), 700) << "not 820";
  backend.takes.clear();
  e.setReviewMode(true);
  EXPECT_EQ(e.reviewPanel.takeListContent.getHeight(), 2) << "no takes";
  e.setReviewMode(false);

  // Too narrow for the margins: every rectangle is empty, none negative, and painting holds.
  e.setBounds(0, 0, 40, 700);
  EXPECT_EQ(meterArea(e).getWidth(), 0);
  EXPECT_EQ(e.unisonPanelArea.getWidth(), 0);
  juce::Image image(juce::Image::ARGB, 40, 700, true);
  juce::Graphics g(image);
  e.paintEntireComponent(g, false);
  EXPECT_EQ(image.getPixelAt(2, 300), juce::Colour(0xFF11141Du));
}

TEST_F(Editor, PaintsBackgroundCardPanelAndMeters) {
  MurmelinEditor& e = *editor;
  backend.meters().input_level_db = -30.0f;
  // The level reaches the drawing through the tick, so it has to run before painting.
  e.timerCallback();
  juce::Image image(juce::Image::ARGB, e.getWidth(), e.getHeight(), true);
  juce::Graphics g(image);
  e.paintEntireComponent(g, false);
  EXPECT_EQ(image.getPixelAt(5, 5), juce::Colour(0xFF11141Du)) << "background";
  EXPECT_EQ(image.getPixelAt(20, 400), juce::Colour(0xFF1A1F2Cu)) << "card";
  const juce::Rectangle<int> panel = e.unisonPanelArea;
  EXPECT_EQ(image.getPixelAt(panel.getX() + 20, panel.getBottom() - 4), juce::Colour(0xFF202637u)) << "unison panel";
  // The input meter at -30 dB fills half its 132 px track.
  const juce::Rectangle<int> meters = meterArea(e);
  const int y = meters.getY() + 3;
  // Half of 132 is 66, so 10 px in lies in the lit part and 120 px in lies on the empty track.
  EXPECT_EQ(image.getPixelAt(meters.getX() + 10, y), juce::Colour(0xFF55D6B4u));
  EXPECT_EQ(image.getPixelAt(meters.getX() + 120, y), juce::Colour(0xFF343D52u));
  e.dragHover = true;
  e.paintEntireComponent(g, false);
  // A bound rather than an exact colour leaves room for blending. The background's green is 0x14,
  // so a row without the highlight cannot pass, and row 10 below shows that the highlight is a
  // thin border.
  EXPECT_GT(image.getPixelAt(e.getWidth() / 2, 5).getGreen(), 0xB0) << "drop highlight";
  EXPECT_GT(image.getPixelAt(e.getWidth() / 2, 6).getGreen(), 0xB0) << "drop highlight";
  EXPECT_EQ(image.getPixelAt(e.getWidth() / 2, 10), juce::Colour(0xFF11141Du));
}

// The scripted states are 0 idle, 1 capturing, 2 analysing and 3 ready. The steps build on each
// other: each one starts from the status, bank and label texts left by the one before, so their
// order matters.
TEST_F(Editor, StatusCycleWithScriptedStatuses) {
  MurmelinEditor& e = *editor;
  e.timerCallback();
  EXPECT_EQ(e.recordingPanel.recordButton.getButtonText(), "Record Voice");
  EXPECT_EQ(e.recordingPanel.stateLabel.getText(), "Record a phrase or import an audio file");
  EXPECT_EQ(e.guidanceLabel.getText(), "Everything maps automatically. Sing a few notes or use a voice recording.");
  EXPECT_EQ(e.instrumentFilePanel.instrumentNameLabel.getText(), "Untitled Voice");
  // Idle without a bank: what needs a bank is off.
  EXPECT_FALSE(e.recordingPanel.reviewButton.isEnabled());
  EXPECT_FALSE(e.advancedPanel.rebuildButton.isEnabled());
  EXPECT_FALSE(e.unisonToggle.isEnabled());
  EXPECT_TRUE(e.recordingPanel.importButton.isVisible() && e.recordingPanel.importButton.isEnabled());
  EXPECT_FALSE(e.recordingPanel.cancelTakeButton.isVisible());
  const InstrumentFilePanel& files = e.instrumentFilePanel;
  EXPECT_FALSE(files.loadButton.isVisible() || files.saveButton.isVisible() || files.exportButton.isVisible());

  // Capturing with a full buffer.
  backend.status.state = 1;
  // With this code the record button offers to build the full take; with code 0 in the same state
  // it reads "Stop & Build", as TakeOutcomesThroughRecord checks.
  backend.status.error_code = 100;
  e.timerCallback();
  EXPECT_EQ(e.recordingPanel.recordButton.getButtonText(), "Build 60 s Take");
  EXPECT_EQ(e.recordingPanel.stateLabel.getText(), "Capture limit reached");
  EXPECT_TRUE(e.recordingPanel.cancelTakeButton.isVisible());
  EXPECT_FALSE(e.recordingPanel.importButton.isVisible());
  EXPECT_FALSE(e.rootBox.isEnabled());
  EXPECT_FALSE(e.advancedPanel.noteSwitchSlider.isEnabled());
  // The two buttons share one rectangle, so they must never be visible together.
  EXPECT_EQ(e.recordingPanel.cancelTakeButton.getBounds(), e.recordingPanel.importButton.getBounds()) << "one place for both";

  // Analysing with a bank.
  backend.keys = {key(60)};
  backend.status.error_code = 0;
  scriptBank(2);
  e.timerCallback();
  EXPECT_EQ(e.guidanceLabel.getText(), "0 captured regions | 1 recorded notes | 0 generated notes") << "the new bank's counts";
  // The first tick after a bank change shows the counts; the second sees the same generation, and
  // the text for the analysing state takes over.
  e.timerCallback();
  EXPECT_FALSE(e.recordingPanel.recordButton.isEnabled());
  EXPECT_FALSE(e.recordingPanel.reviewButton.isEnabled());
  EXPECT_FALSE(e.recordingPanel.importButton.isEnabled());
  EXPECT_EQ(e.guidanceLabel.getText(), "Your current instrument stays playable while the new audio is analyzed.");

  // Ready with a bank.
  backend.status.state = 3;
  backend.status.region_count = 4;
  e.timerCallback();
  EXPECT_TRUE(e.recordingPanel.reviewButton.isEnabled());
  EXPECT_TRUE(e.advancedPanel.rebuildButton.isEnabled() && e.advancedPanel.startFreshButton.isEnabled());
  EXPECT_TRUE(e.unisonToggle.isEnabled());
  EXPECT_EQ(e.recordingPanel.recordButton.getButtonText(), "Add Recording");
  // region_count is already 4 here, but the text still says 0 captured regions, because it was
  // made when the generation last changed.
  EXPECT_EQ(e.guidanceLabel.getText(), "0 captured regions | 1 recorded notes | 0 generated notes") << "kept from the bank change";
  // B3 is note 59, the neighbour just below the only mapped key, 60, which is C4 in this naming.
  EXPECT_EQ(e.coachLabel.getText(), "For more coverage, sing B3");
  EXPECT_TRUE(e.keyboard.isMapped(60));
  EXPECT_EQ(e.reviewPanel.reviewKeyBox.getNumItems(), 1);
  EXPECT_EQ(e.reviewPanel.reviewKeyBox.getItemText(0), "C4 - recorded");

  // Pitch and input hint; the quiet counter over 31 ticks without a bank.
  backend.status.detected_note = 69;
  // At this low confidence the pitch label shows no note, while the keyboard still marks the
  // detected one. The level of -20 dB set next counts as input, so the hint gives the confidence
  // instead of asking about routing.
  backend.status.pitch_confidence = 0.25f;
  backend.meters().input_level_db = -20.0f;
  e.timerCallback();
  EXPECT_EQ(e.recordingPanel.pitchLabel.getText(), "-");
  EXPECT_EQ(e.recordingPanel.inputHintLabel.getText(), "Pitch confidence: 25%");
  EXPECT_EQ(e.keyboard.liveNote(), 69);
  backend.keys.clear();
  scriptBank();
  backend.meters().input_level_db = -120.0f;
  for (int i = 0; i < 31 + 35; ++i) e.timerCallback();
  EXPECT_EQ(e.recordingPanel.inputHintLabel.getText(), "No clear input - check your track's audio routing");
  // A latch: once set it stays over any number of ticks until a press on the meters or panicAll
  // clears it.
  backend.meters().output_limited = true;
  e.timerCallback();
  EXPECT_EQ(e.recordingPanel.meterCaptionLabel.getText(), "Output limited - lower Output in Advanced");
  // A press on the meters clears both latches.
  const juce::Point<float> on_meter = meterArea(e).getCentre().toFloat();
  const juce::MouseEvent press(juce::Desktop::getInstance().getMainMouseSource(), on_meter, {}, 1.0f, 0, 0, 0, 0, &e, &e,
                               juce::Time::getCurrentTime(), on_meter, juce::Time::getCurrentTime(), 1, false);
  e.mouseDown(press);
  // The caption is rewritten by the tick, not by the press.
  e.timerCallback();
  EXPECT_EQ(e.recordingPanel.meterCaptionLabel.getText(), "Input peak          Output peak (click to reset clips)");
}

// The editor judges a take by the region count: it stores the count when recording starts and
// compares once the engine is ready again. The same button starts, stops or does nothing,
// depending on the backend's state.
TEST_F(Editor, TakeOutcomesThroughRecord) {
  MurmelinEditor& e = *editor;
  backend.keys = {key(60)};
  backend.status.region_count = 6;
  scriptBank();
  e.timerCallback();
  e.recordingPanel.toggleRecording();
  EXPECT_EQ(backend.starts, 1);
  EXPECT_EQ(e.status.takeStartRegions, 6u);
  EXPECT_EQ(e.noticeLabel.getText(), "");
  backend.status.state = 1;
  e.timerCallback();
  EXPECT_EQ(e.recordingPanel.recordButton.getButtonText(), "Stop & Build");
  e.recordingPanel.toggleRecording();
  EXPECT_TRUE(e.status.takePending);
  backend.status.state = 2;
  e.timerCallback();
  backend.status.state = 3;
  e.timerCallback();
  // The count was 6 at the start and is still 6, so no new region was found.
  EXPECT_EQ(e.noticeLabel.getText(), "No extra note regions detected. Try a clearer or longer note.");
  EXPECT_EQ(e.noticeLabel.findColour(juce::Label::textColourId), juce::Colour(kOrange));

  e.recordingPanel.toggleRecording();
  backend.status.state = 1;
  // No tick lies between the state change and this press, so the editor must ask the backend for
  // its state to know that it should stop. Had it started again, the count of starts at the end
  // would be 4 instead of 3.
  e.recordingPanel.toggleRecording();
  backend.status.state = 3;
  backend.status.region_count = 9;
  e.timerCallback();
  // 9 regions now minus 6 at the second start gives 3. No tick saw state 2 this time, so the
  // outcome does not depend on having observed the analysis.
  EXPECT_EQ(e.noticeLabel.getText(), "Take added - 3 new note regions. Ready to play.");

  backend.acceptCapture = false;
  e.recordingPanel.toggleRecording();
  EXPECT_EQ(e.noticeLabel.getText(), "Recording could not start. Wait for the current operation to finish.");
  backend.status.state = 2;
  e.recordingPanel.toggleRecording();
  // Two accepted starts and one refused; the press in state 2 never reached the backend.
  EXPECT_EQ(backend.starts, 3) << "nothing while analysing";
}

TEST_F(Editor, TakeReview) {
  MurmelinEditor& e = *editor;
  e.setReviewMode(true);
  // Without a bank there is no key to review, and -1 stands for that.
  EXPECT_EQ(e.reviewPanel.reviewKey, -1);
  EXPECT_EQ(e.reviewPanel.reviewHeaderLabel.getText(), "Select a mapped key");
  for (const auto& row : e.reviewPanel.takeLabels) EXPECT_FALSE(row.isVisible());
  e.setReviewMode(false);

  backend.keys = {key(48), key(60), key(64, true, true)};
  // Only take 1 is included, so the header counts 1 of 3 and that take's toggle is locked:
  // excluding it would leave the key with none.
  backend.takes = {take(64, 0, false), take(64, 1, true, 7), take(64, 2, false)};
  scriptBank();
  e.timerCallback();
  e.setReviewMode(true);
  EXPECT_EQ(e.reviewPanel.reviewKey, 64) << "the low-quality key first";
  EXPECT_TRUE(e.keyboard.reviewing());
  EXPECT_EQ(e.keyboard.selectedKey(), 64);
  EXPECT_EQ(e.reviewPanel.reviewHeaderLabel.getText(), "E4  |  1/3 takes included");
  EXPECT_EQ(e.reviewPanel.reviewHintLabel.getText(), "One take must stay included on this key. Add a recording for more options.");
  EXPECT_FALSE(e.reviewPanel.takeIncludeToggles[1].isEnabled()) << "the only included take";
  EXPECT_EQ(e.reviewPanel.takeIncludeToggles[1].getTooltip(), "Only take for this key. Add another recording before excluding it.");
  EXPECT_TRUE(e.reviewPanel.takeIncludeToggles[0].isEnabled() && e.reviewPanel.takeIncludeToggles[2].isEnabled());
  EXPECT_TRUE(e.reviewPanel.takeLabels[1].getText().contains("  |  Loud  |  ")) << "layer 7";
  EXPECT_EQ(e.recordingPanel.reviewButton.getButtonText(), "Review Samples");
  // The button's text follows the mode only on the next tick.
  e.timerCallback();
  EXPECT_EQ(e.recordingPanel.reviewButton.getButtonText(), "Done reviewing");

  // Refilling the box does not move the reviewed key.
  scriptBank();
  e.timerCallback();
  EXPECT_EQ(e.reviewPanel.reviewKey, 64);
  // The ids are the note plus 1, since id 0 means no selection: 64 becomes 65.
  EXPECT_EQ(e.reviewPanel.reviewKeyBox.getSelectedId(), 65);

  // Include, then a refused exclude: the toggle comes back with its hint.
  e.reviewPanel.takeIncludeToggles[0].setToggleState(true, juce::dontSendNotification);
  e.reviewPanel.setTakeIncluded(0);
  EXPECT_EQ(e.reviewPanel.reviewHeaderLabel.getText(), "E4  |  2/3 takes included");
  // Takes 0 and 1 are both included now, so the rule about the last take does not apply and the
  // refusal comes from the backend alone.
  backend.refuseTakeChange = true;
  e.reviewPanel.takeIncludeToggles[0].setToggleState(false, juce::dontSendNotification);
  e.reviewPanel.setTakeIncluded(0);
  EXPECT_TRUE(e.reviewPanel.takeIncludeToggles[0].getToggleState());
  EXPECT_EQ(e.reviewPanel.reviewHintLabel.getText(), kRefusedExcludeHint);
  e.reviewPanel.playTakeRow(2);
  // The key has three takes, so row 5 is empty and must not ask for a preview.
  e.reviewPanel.playTakeRow(5);
  ASSERT_EQ(backend.previews.size(), 1u);
  EXPECT_EQ(backend.previews[0], std::make_pair(64, 2));

  // 15 takes: 12 rows, the header counts 15.
  backend.takes.clear();
  for (int i = 0; i < 15; ++i) backend.takes.push_back(take(60, i, true));
  // The generation has not changed, so choosing the key must read its takes from the backend
  // afresh.
  e.selectReviewKey(60);
  EXPECT_EQ(e.reviewPanel.reviewHeaderLabel.getText(), "C4  |  15/15 takes included");
  EXPECT_EQ(std::ranges::count_if(e.reviewPanel.takeLabels, [](const juce::Label& l) { return l.isVisible(); }), 12);
  // A click on a key in review mode chooses it.
  e.keyboard.onKeySelected(48);
  EXPECT_EQ(e.reviewPanel.reviewKey, 48);
}

TEST_F(Editor, MenuAndFiles) {
  MurmelinEditor& e = *editor;
  // The menu is built anew on each call, so it shows the state at that moment. Items with id 0,
  // such as separators, cannot be chosen and are left out.
  const auto enabled_items = [&] {
    std::vector<int> ids;
    const juce::PopupMenu menu = e.instrumentFilePanel.instrumentMenu();
    for (juce::PopupMenu::MenuItemIterator it(menu); it.next();) {
      if (it.getItem().itemID != 0 && it.getItem().isEnabled) ids.push_back(it.getItem().itemID);
    }
    return ids;
  };
  e.timerCallback();
  EXPECT_EQ(enabled_items(), std::vector<int>{1}) << "without a bank only Open";
  backend.keys = {key(60)};
  scriptBank();
  e.timerCallback();
  EXPECT_EQ(enabled_items(), (std::vector<int>{1, 2, 3, 4}));
  e.instrumentFilePanel.onStartFreshAnswered(0);
  EXPECT_EQ(backend.resets, 0) << "Cancel keeps the bank";
  e.instrumentFilePanel.onStartFreshAnswered(1);
  EXPECT_EQ(backend.resets, 1);

  // A drop: a text file and a WAV in upper case; the WAV is imported.
  const juce::File folder = juce::File::createTempFile("murmelin-drop");
  ASSERT_TRUE(folder.createDirectory());
  const juce::File text = folder.getChildFile("notes.txt");
  const juce::File wav = folder.getChildFile("voice.WAV");
  // The contents need not be audio, because the scripted import only records the path; the
  // extension decides.
  ASSERT_TRUE(text.replaceWithText("x") && wav.replaceWithText("y"));
  const juce::StringArray dropped{text.getFullPathName(), wav.getFullPathName()};
  // One usable file among those dragged is enough to accept the drag.
  EXPECT_TRUE(e.isInterestedInFileDrag(dropped));
  EXPECT_FALSE(e.isInterestedInFileDrag(juce::StringArray{text.getFullPathName()}));
  e.fileDragEnter(dropped, 0, 0);
  EXPECT_TRUE(e.dragHover);
  e.filesDropped(dropped, 10, 10);
  EXPECT_FALSE(e.dragHover);
  ASSERT_EQ(backend.imported.size(), 1u);
  // The text file comes first in the list, so the drop must look past it to the WAV.
  EXPECT_EQ(backend.imported[0], wav);
  EXPECT_EQ(e.noticeLabel.getText(), "Analyzing imported audio...");
  EXPECT_TRUE(e.status.importPending);
  // The scripted state is still 3, so this tick finds the engine ready and completes the import.
  e.timerCallback();
  EXPECT_EQ(e.noticeLabel.getText(), "Audio imported. Instrument ready.");

  // Busy: the file is not opened.
  backend.status.state = 1;
  e.timerCallback();
  e.instrumentFilePanel.openFile(folder.getChildFile("x.mmz"));
  EXPECT_TRUE(backend.loaded.empty());
  EXPECT_EQ(e.noticeLabel.getText(), "Finish or cancel the current take before opening another file.");
  backend.status.state = 3;
  e.timerCallback();
  e.instrumentFilePanel.onFileToOpenChosen(folder);
  EXPECT_TRUE(backend.loaded.empty() && backend.imported.size() == 1) << "a folder is not a file";

  // Save names the instrument after the file, not the folders above it.
  e.instrumentFilePanel.onSaveChosen(folder.getChildFile("My.Voice").getChildFile("Take"));
  EXPECT_EQ(backend.name, "Take");
  EXPECT_EQ(e.noticeLabel.getText(), "Instrument saved");
  e.instrumentFilePanel.onExportFolderChosen(folder);
  EXPECT_EQ(e.noticeLabel.getText(), "Could not create the export folder.");
  // A marker text: had the call below reached exportWavSfz, its failure message would replace it.
  e.showNotice("unchanged", true);
  e.instrumentFilePanel.onExportFolderChosen(folder.getChildFile("gone"));
  EXPECT_EQ(e.noticeLabel.getText(), "unchanged") << "a missing folder shows nothing";
  folder.deleteRecursively();
}

// A changed setting is first scheduled and becomes due after a pause; if the engine is busy by
// then, it turns into rebuildPending and waits for a ready state. The manual clock moves only
// through advance, so the times are exact and the test never sleeps.
TEST_F(Editor, RebuildDebounceAndPending) {
  MurmelinEditor& e = *editor;
  const auto clock = std::make_shared<base::ManualClock>();
  bool held = false;
  e.clock = clock;
  e.mouseButtonHeld = [&] { return held; };
  backend.keys = {key(60)};
  scriptBank();
  e.timerCallback();

  e.advancedPanel.noteSwitchSlider.slider.setValue(0.6, juce::sendNotificationSync);  // a typed value
  e.timerCallback();
  EXPECT_EQ(backend.rebuilds, 0);
  clock->advance(std::chrono::milliseconds(449));
  e.timerCallback();
  EXPECT_EQ(backend.rebuilds, 0);
  // 449 + 2 = 451 ms since the change, so the pause ends between 449 and 451. From here only the
  // held button keeps the rebuild back, and it delays it without cancelling it.
  clock->advance(std::chrono::milliseconds(2));
  held = true;
  e.timerCallback();
  EXPECT_EQ(backend.rebuilds, 0) << "not while a button is held";
  held = false;
  e.timerCallback();
  EXPECT_EQ(backend.rebuilds, 1);
  clock->advance(std::chrono::milliseconds(1000));
  e.timerCallback();
  EXPECT_EQ(backend.rebuilds, 1) << "once";

  // A schedule that outlasts the start of a take waits for the engine, and Cancel drops it.
  e.scheduleRebuild();
  backend.status.state = 1;
  // 500 ms is longer than the pause, so the schedule is due, but the engine is capturing and the
  // rebuild may only be noted as pending.
  clock->advance(std::chrono::milliseconds(500));
  e.timerCallback();
  EXPECT_TRUE(e.rebuildPending);
  EXPECT_EQ(backend.rebuilds, 1);
  e.recordingPanel.cancelTake();
  EXPECT_FALSE(e.rebuildPending);
  EXPECT_EQ(e.noticeLabel.getText(), "Take discarded. Your previous instrument is unchanged.");
  // requestRebuild skips the pause: with the state still 1 it is pending at once.
  e.requestRebuild();
  EXPECT_TRUE(e.rebuildPending);
  backend.status.state = 2;
  e.timerCallback();
  EXPECT_EQ(backend.rebuilds, 1);
  backend.status.state = 4;
  e.timerCallback();
  EXPECT_EQ(backend.rebuilds, 2) << "at the first state 3 or 4";
  EXPECT_FALSE(e.rebuildPending);
  // In state 0 the request is dropped rather than kept, so it cannot fire later when a first take
  // is ready.
  backend.status.state = 0;
  e.requestRebuild();
  EXPECT_FALSE(e.rebuildPending) << "no source audio: nothing";
  EXPECT_EQ(backend.rebuilds, 2);
}

TEST_F(Editor, UnisonOctaveAndLearn) {
  // Opened with 1 voice, so no count above 1 has been seen yet.
  editor.reset();
  setParameter("unison_voices", 1.0f);
  editor = std::make_unique<MurmelinEditor>(processor, backend);
  MurmelinEditor& e = *editor;
  backend.keys = {key(60)};
  scriptBank();
  e.timerCallback();
  ASSERT_EQ(e.voiceCountBox.getSelectedId(), 1);
  e.unisonToggle.setToggleState(true, juce::sendNotificationSync);  // the attachment writes unison_enabled
  // The handler runs after the attachment has written unison_enabled. One voice makes no unison,
  // and no larger count is known to return to, so it falls back to 3 and writes that to the
  // parameter, which has no attachment of its own.
  e.onUnisonToggleClicked();
  EXPECT_EQ(e.voiceCountBox.getSelectedId(), 3);
  EXPECT_FLOAT_EQ(processor.parameterTree().getRawParameterValue("unison_voices")->load(), 3.0f);
  EXPECT_EQ(e.unisonToggle.getButtonText(), "Unison On");
  EXPECT_TRUE(e.unisonDetuneSlider.isEnabled());

  setParameter("computer_keyboard_octave", 8.0f);
  // Octave 8 is id 9, as the ids start at 1. No tick runs here, so the change must come through
  // the parameter listener.
  EXPECT_EQ(e.octaveBox.getSelectedId(), 9) << "the listener syncs on the message thread";
  EXPECT_EQ(e.keyboard.computerOctave(), 8);
  // 8 is the highest octave, so a step up leaves it there instead of wrapping round or running
  // past the box's nine items.
  e.shiftOctave(+1);
  EXPECT_EQ(e.keyboard.computerOctave(), 8);
  e.shiftOctave(-1);
  EXPECT_EQ(e.keyboard.computerOctave(), 7);
  EXPECT_FLOAT_EQ(processor.parameterTree().getRawParameterValue("computer_keyboard_octave")->load(), 7.0f);

  e.advancedPanel.armMidiLearn();
  EXPECT_TRUE(backend.midiLearn().armed.load());
  EXPECT_EQ(e.advancedPanel.learnCcButton.getButtonText(), "Move a MIDI control...");
  // Clearing the flag by hand stands for a controller having been learned; the button's text
  // follows on the next tick.
  backend.midiLearn().armed = false;
  e.timerCallback();
  EXPECT_EQ(e.advancedPanel.learnCcButton.getButtonText(), "Learn next CC");

  backend.meters().output_limited = true;
  e.recordingPanel.panicAll();
  // Checked without a tick: panicAll clears the latch itself.
  EXPECT_FALSE(backend.meters().output_limited.load());
  EXPECT_EQ(e.noticeLabel.getText(), "All notes released");

  e.showUnisonOptions();
  EXPECT_TRUE(e.advancedMode);
  // The view scrolls until the unison box sits 24 px below its top; the lower bound of 0 covers a
  // box nearer to the top than that.
  EXPECT_EQ(e.advancedPanel.advancedViewport.getViewPositionY(), std::max(e.advancedPanel.unisonStackBox.getY() - 24, 0));
}

TEST_F(Editor, TheProcessorOpensItsEditor) {
  // Closes the fixture's editor first, so the one from createEditor is the only editor on this
  // processor. The caller owns what createEditor returns.
  editor.reset();
  EXPECT_TRUE(processor.hasEditor());
  std::unique_ptr<juce::AudioProcessorEditor> own(processor.createEditor());
  ASSERT_NE(own, nullptr);
  EXPECT_EQ(own->getWidth(), 960);
  EXPECT_EQ(own->getHeight(), 700);
  // One clock runs the processor's keyboard and the editor it opens.
  const auto clock = std::make_shared<base::ManualClock>();
  MurmelinProcessor timed(clock);
  // Declared after the processor, so it is destroyed before it, as an editor must be.
  std::unique_ptr<juce::AudioProcessorEditor> opened(timed.createEditor());
  const auto* murmelin = dynamic_cast<const MurmelinEditor*>(opened.get());
  ASSERT_NE(murmelin, nullptr);
  // Compares the shared pointers, so an editor with an equal clock of its own would fail.
  EXPECT_EQ(murmelin->clock, clock);
}

}  // namespace
}  // namespace brindlex::murmelin::editor
