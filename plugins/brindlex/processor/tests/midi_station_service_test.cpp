// The MIDI station service as the processor runs it: the station opened for the hosted synth, its
// tick on the timer, and its patterns reaching the synth through the block path.
#include "brindlex/processor/brindlex_processor.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "brindlex/test_support/private_runtime_directory.hpp"
#include "brindlex/plugin_kinds/testing/result_text.hpp"

// Whatever looks for the daemon here finds this program's own runtime directory, never the user's.
BRINDLEX_TEST_SUPPORT_PRIVATE_RUNTIME_DIRECTORY();

namespace brindlex::processor {
namespace {

// A synth that writes down the note-ons it gets, with an audition identity when it has one.
class NoteRecorder final : public NestedPluginAdapter, public NestedAudioRole, public NestedStateRole {
 public:
  // The log is shared, not owned: the fixture keeps a copy of the pointer, so notes stay readable
  // after the processor drops this synth, and a synth loaded later in the same test appends to the
  // same list.
  NoteRecorder(juce::String identity, std::shared_ptr<std::vector<int>> notes) : audition(std::move(identity)), heard(std::move(notes)) {}
  int kind() const override { return 0; }
  juce::String pluginIdentity() const override { return "recorder"; }
  juce::String instanceIdentity() const override { return {}; }
  juce::String lastError() const override { return {}; }
  bool pollHostRequests(HostRequests&) override { return true; }
  const NestedPluginSavedState& savedState() const override { return saved; }
  NestedPluginSavedState& captureSavedState(NestedPluginSavedState& record) override { return record = saved; }
  NestedAudioRole* audio() override { return this; }
  NestedStateRole* stateRole() override { return this; }

  bool activate(double, int, int, int, bool) override { return true; }
  void deactivate() override {}
  // Leaves the audio buffer untouched and looks only at the MIDI, so a note shows up in the log
  // only if the processor passed it on to the hosted synth.
  bool process(juce::AudioBuffer<float>&, juce::MidiBuffer& midi, juce::AudioPlayHead*) override {
    for (const auto metadata : midi) {
      const auto message = metadata.getMessage();
      // JUCE's isNoteOn() is false for a note-on of velocity 0 by default, so such a message
      // counts as a note-off and is not logged.
      if (message.isNoteOn()) heard->push_back(message.getNoteNumber());
    }
    return true;
  }
  void reset() override {}
  int latencySamples() const override { return 0; }
  uint32_t tailSamples() const override { return 0; }

  ProcessorResult<NestedPluginSavedState> captureFreshState() override { return processorFailure({}); }
  bool takeProjectDirty() override { return false; }
  juce::String auditionIdentity() const override { return audition; }

 private:
  NestedPluginSavedState saved;
  juce::String audition;
  std::shared_ptr<std::vector<int>> heard;
};

// A station that plays one composed note for as long as it keeps renewing the lease.
class OneNoteStation final : public ProcessorAuditionStation {
 public:
  int ticks = 0;
  bool delivered = false;
  uint32_t range = 0;  // the generation whose pattern takes the synth from the live input
  // The comma counts the call first and then returns the range, so a test can both count ticks and
  // change the answer for the next one.
  uint32_t host_transport(uint32_t, uint32_t, uint32_t) override { return ++ticks, range; }
  uint8_t music_status(const midi_station::MidiStationOutputReading*, uint32_t) override { return 0; }
  void note_status(const midi_station::StationEngineState&) override {}
  void report_playback(const midi_station::StationPlayback*) override {}
  // Hands the pattern out once and afterwards only renews the lease. A call with a null pointer
  // leaves delivered false, so the pattern still goes out on a later call that has room for it.
  midi_station::StationLease take_pattern(midi_station::ComposedPattern* next, uint32_t, uint32_t) override {
    // The upper 32 bits of the lease carry generation 5, the same as the pattern's: (5 << 32) |
    // 1000 is 21474837480. The false says that nothing was written to next.
    if (next == nullptr || delivered) return {(uint64_t{5} << 32) | 1000, false};
    next->generation = 5;
    next->steps = 16;
    next->note_count = 1;
    next->notes[0] = midi_station::ComposedNote{72, 0, 2, 100, 1};
    delivered = true;
    return {(uint64_t{5} << 32) | 1000, true};
  }
  uint32_t sync_replay(uint32_t, const std::string&) override { return 0; }
  uint64_t take_record_command(bool) override { return 0; }
  void deliver_recording(uint32_t, std::span<const midi_station::StationCapturedEvent>, double, double, bool) override {}
  std::optional<juce::String> takePrompt() override { return std::nullopt; }
  bool accept(const juce::String&) override { return false; }
  void resolve(const juce::String&, const juce::String*, const juce::String*) override {}
  void cancel() override {}
  bool cancelled() override { return false; }
};

// Tests drive both sides by hand: timerCallback() is one tick and block() one stretch of audio. No
// test runs the message loop, so JUCE's own timer adds no ticks and the counts stay exact.
class StationService : public ::testing::Test {
 protected:
  void SetUp() override {
    // The identity is read when the synth is created, not here, so a test must set
    // nextAuditionIdentity before it calls load().
    processor.setNestedAdapterFactory([this](const NestedPluginSavedState&, const juce::String&) {
      return std::make_unique<NoteRecorder>(nextAuditionIdentity, notes);
    });
    processor.setAuditionStationFactory([this](const juce::String& audition, const juce::String& instance) {
      opened.push_back(audition + " " + instance);
      auto station = std::make_unique<OneNoteStation>();
      // The caller takes ownership through the returned pointer; this raw one is valid only while
      // that station lives, and is overwritten when another is opened.
      lastStation = station.get();
      return station;
    });
    processor.prepareToPlay(48000, 480);
    processor.setRateAndBufferSizeDetails(48000, 480);
  }
  // Runs 480 samples, which is 10 ms at 48000 Hz. The input is copied because processBlock takes a
  // buffer it may change, and tests send the same live buffer twice.
  void block(const juce::MidiBuffer& live = {}) {
    juce::AudioBuffer<float> buffer(2, 480);
    buffer.clear();
    juce::MidiBuffer midi(live);
    processor.processBlock(buffer, midi);
  }
  // A failed ASSERT here returns from load() only; the test that called it carries on.
  void load() {
    juce::String error;
    ASSERT_TRUE(into(processor.facets().hosted.loadNestedClapPlugin("/plugins/Recorder.clap", false), error)) << error;
  }

  // Declared before the processor, so JUCE is set up first and torn down last.
  juce::ScopedJuceInitialiser_GUI juce;
  BrindlexAudioProcessor processor;
  juce::String nextAuditionIdentity = "synth-a";
  std::shared_ptr<std::vector<int>> notes = std::make_shared<std::vector<int>>();
  std::vector<juce::String> opened;
  OneNoteStation* lastStation = nullptr;
};

TEST_F(StationService, TheStationOpensForTheSynthAndItsPatternReachesIt) {
  load();
  processor.timerCallback();
  const juce::String instance = processor.instanceIdentity();
  ASSERT_EQ(opened, (std::vector<juce::String>{"synth-a " + instance}));
  ASSERT_NE(lastStation, nullptr);
  EXPECT_EQ(lastStation->ticks, 1);
  block();
  EXPECT_EQ(*notes, (std::vector<int>{72})) << "the composed note played in the block after the tick";
  EXPECT_TRUE(processor.midiStationEngine().playing());

  // Another synth: the station is reopened for it and the engine starts from nothing.
  nextAuditionIdentity = "synth-b";
  load();
  processor.timerCallback();
  ASSERT_EQ(opened.size(), 2u);
  EXPECT_EQ(opened[1], "synth-b " + instance);
  // No block has run since the second load, so the tick alone must have stopped the first synth's
  // pattern.
  EXPECT_FALSE(processor.midiStationEngine().playing());
}

TEST_F(StationService, TheStationsRangeAnswerReachesTheBlockAndMutesTheLiveInput) {
  load();
  processor.timerCallback();
  ASSERT_NE(lastStation, nullptr);
  block();
  ASSERT_EQ(*notes, (std::vector<int>{72}));
  // The answer counts only while the output is not heard here, and only for the playing pattern.
  processor.facets().output.toggleHearLocally();
  // Matches generation 5 of the pattern now playing; the tick below picks it up and the following
  // block acts on it.
  lastStation->range = 5;
  processor.timerCallback();
  juce::MidiBuffer live;
  live.addEvent(juce::MidiMessage::noteOn(1, 40, uint8_t{100}), 0);
  block(live);
  EXPECT_TRUE(processor.midiStationEngine().takeover_active());
  EXPECT_EQ(*notes, (std::vector<int>{72})) << "the live note did not reach the synth";
  lastStation->range = 0;
  processor.timerCallback();
  block(live);
  EXPECT_FALSE(processor.midiStationEngine().takeover_active());
  // Only the last entry matters here, whatever the pattern added before it. The list already holds
  // 72, so back() has something to return.
  EXPECT_EQ(notes->back(), 40);
}

TEST_F(StationService, ASynthWithoutAnAuditionIdentityGetsNoStationAndKeepsItsEngine) {
  nextAuditionIdentity = {};
  load();
  processor.timerCallback();
  // Posted after the first tick, so the three ticks below are repeats with the same synth. If each
  // of them reset the engine, the recording would be lost.
  ASSERT_TRUE(processor.midiStationEngine().post_command(midi_station::MidiStationCommand::start_capture));
  block();
  ASSERT_TRUE(processor.midiStationEngine().recording());
  for (int tick = 0; tick < 3; ++tick) processor.timerCallback();
  EXPECT_TRUE(opened.empty());
  EXPECT_FALSE(processor.hasAuditionStation());
  EXPECT_TRUE(processor.midiStationEngine().recording()) << "no reset on every tick";
}

TEST_F(StationService, TheEditorsReplayStopEndsTheCapturedReplayAtTheNextTick) {
  load();
  processor.timerCallback();
  ASSERT_TRUE(processor.hasAuditionStation());
  midi_station::MidiStationEngine& engine = processor.midiStationEngine();
  ASSERT_TRUE(engine.post_command(midi_station::MidiStationCommand::start_capture));
  juce::MidiBuffer noteOn;
  noteOn.addEvent(juce::MidiMessage::noteOn(1, 60, uint8_t{100}), 0);
  block(noteOn);
  // The note-off comes 11 blocks after the note-on: 11 * 480 = 5280 samples, or 110 ms. The three
  // blocks run once the replay is asked for last 30 ms, so at the recorded speed it cannot simply
  // run out before the stop is checked.
  for (int index = 0; index < 10; ++index) block();
  juce::MidiBuffer noteOff;
  noteOff.addEvent(juce::MidiMessage::noteOff(1, 60), 0);
  block(noteOff);
  ASSERT_TRUE(engine.post_command(midi_station::MidiStationCommand::stop_capture_and_replay));
  block();
  ASSERT_TRUE(engine.replay_running());

  processor.facets().audition.requestReplayStop();
  // A block without a tick in between: the request alone must not reach the engine.
  block();
  EXPECT_TRUE(engine.replay_running()) << "the command waits for the tick";
  processor.timerCallback();
  block();
  EXPECT_FALSE(engine.replay_running());
  EXPECT_FALSE(engine.recording());
}

}  // namespace
}  // namespace brindlex::processor
