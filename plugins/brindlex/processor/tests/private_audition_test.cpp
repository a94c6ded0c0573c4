// The processor's private audition with a scripted synth, session, station and host user: who may
// open one, the participant's admission, and the three ways applying a proposal can end.
#include "brindlex/processor/brindlex_processor.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "brindlex/host_questions_abi/host_questions.h"
#include "brindlex/plugin_core/audition_abi.hpp"
#include "brindlex/plugin_host/audition/ingress.hpp"
#include "brindlex/test_support/private_runtime_directory.hpp"
#include "brindlex/plugin_kinds/testing/result_text.hpp"

namespace brindlex::processor {
namespace {

// A synth whose sound is the bytes it was last given. Loads it was told to refuse fail; the load
// of "REWIRE" succeeds but changes the parameter list; a load sets the cutoff the sound names in
// `cutoffs` (0.5 otherwise) without telling the host. Activations can be made to fail.
struct SynthScript {
  int kind = kNestedFormatClap;
  juce::String sound = "live";
  std::map<juce::String, float> cutoffs;
  // Counts parameter changes sent to the synth. Loading and activating may raise it too, so a test
  // that cares sets it back to 0 first.
  int pushes = 0;
  std::set<juce::String> refused;
  // How many of the next activations fail. Each failed one takes 1 off, so with 2 the next two
  // fail and the third succeeds.
  int failingActivations = 0;
  int activations = 0;
  // Lives in the script, not in the synth, so a test can still read it after the processor has
  // destroyed the adapter.
  bool destroyed = false;
};

// The block holds the UTF-8 bytes without a terminating zero, so toString() on it gives the same
// text back and sounds can be compared as strings.
juce::MemoryBlock bytes(const juce::String& text) { return juce::MemoryBlock(text.toRawUTF8(), text.getNumBytesAsUTF8()); }

// One object serves as the adapter and as all three of its roles, and keeps its changeable
// behaviour in the shared script. A test can therefore alter the synth, even its plugin format,
// after the processor has taken ownership of it.
class ScriptedSynth final : public NestedPluginAdapter, public NestedAudioRole, public NestedStateRole, public NestedParameterRole {
 public:
  explicit ScriptedSynth(std::shared_ptr<SynthScript> script) : script_(std::move(script)) {
    // Id 7 is the one loadState keeps for ordinary sounds. The list holds a single entry, which is
    // why the fixture's processor shows one host parameter.
    descriptors_.push_back(NestedParameterDescriptor{7, 0.5f, 0.5f, 0, "Cutoff", ""});
    saved_.bundlePath = "/plugins/Synth.clap";
    saved_.pluginId = "org.example.synth";
  }
  ~ScriptedSynth() override { script_->destroyed = true; }
  int kind() const override { return script_->kind; }
  juce::String pluginIdentity() const override { return "synth"; }
  juce::String instanceIdentity() const override { return {}; }
  juce::String lastError() const override { return {}; }
  bool pollHostRequests(HostRequests&) override { return true; }
  const NestedPluginSavedState& savedState() const override { return saved_; }
  // Fills the caller's record and returns that same record. The opaque state is read from the
  // script at the moment of the call, so it follows later loads and edits.
  NestedPluginSavedState& captureSavedState(NestedPluginSavedState& record) override {
    record = saved_;
    record.opaqueState = bytes(script_->sound);
    return record;
  }
  NestedAudioRole* audio() override { return this; }
  NestedStateRole* stateRole() override { return this; }
  NestedParameterRole* parameterRole() override { return this; }

  bool activate(double, int, int, int, bool) override {
    ++script_->activations;
    if (script_->failingActivations > 0) {
      --script_->failingActivations;
      return false;
    }
    return true;
  }
  void deactivate() override {}
  bool process(juce::AudioBuffer<float>&, juce::MidiBuffer&, juce::AudioPlayHead*) override { return true; }
  void reset() override {}
  int latencySamples() const override { return 0; }
  uint32_t tailSamples() const override { return 0; }

  // The result holds its own copy of the record, because the local one ends with this call.
  ProcessorResult<NestedPluginSavedState> captureFreshState() override {
    NestedPluginSavedState record;
    return captureSavedState(record);
  }
  bool takeProjectDirty() override { return false; }
  // Gives a fixed 32 characters: "live" becomes those 4 letters and 28 dots. Two sounds count as
  // different here only if they differ within that padded length, so the tests use short, distinct
  // names.
  juce::MemoryBlock auditionSnapshot() override { return bytes(script_->sound.paddedRight('.', 32).substring(0, 32)); }
  juce::String auditionIdentity() const override { return "0123456789abcdef0123456789abcdef"; }
  bool loadState(const juce::MemoryBlock& state) override {
    const juce::String text = state.toString();
    // Returns before anything is changed, so a refused load leaves the previous sound, id and
    // value in place.
    if (script_->refused.count(text) != 0) return false;
    script_->sound = text;
    // Only the id moves, from 7 to 8, while the list stays one entry long. Comparing the number of
    // parameters would miss this change. Loading any other sound brings 7 back.
    descriptors_[0].id = text == "REWIRE" ? 8 : 7;
    // The lookup is guarded by count() because operator[] would insert a missing sound with the
    // value 0, and that entry would then replace the 0.5 default on later loads.
    descriptors_[0].value = script_->cutoffs.count(text) != 0 ? script_->cutoffs[text] : 0.5f;
    return true;
  }

  const std::vector<NestedParameterDescriptor>& parameters() const override { return descriptors_; }
  bool pushParameterChange(int, float, GesturePhase) override {
    ++script_->pushes;
    return true;
  }
  bool popParameterEvent(HostedParameterEvent&) override { return false; }

 private:
  std::shared_ptr<SynthScript> script_;
  std::vector<NestedParameterDescriptor> descriptors_;
  NestedPluginSavedState saved_;
};

// Shared between the test and the session, so replies and counts stay readable after the processor
// has closed and destroyed its session.
struct SessionScript {
  bool alive = true;
  bool active = true;
  // The part after # is "ab" 32 times, that is 64 lower-case hex digits, the form the processor
  // agrees to show.
  juce::String page = "http://127.0.0.1:4312/#" + juce::String::repeatedString("ab", 32);
  // The number of the proposal waiting for an answer; 0 means none.
  uint64_t pending = 0;
  std::map<uint64_t, juce::String> states;
  std::vector<std::pair<uint64_t, juce::String>> replies;  // "" for applied
  std::vector<juce::String> opened;                         // the live state each open copied
  int blocks = 0;
  bool retired = false;
};

class ScriptedSession final : public AuditionSessionPort {
 public:
  explicit ScriptedSession(std::shared_ptr<SessionScript> script) : script_(std::move(script)) {}
  bool isAlive() override { return script_->alive; }
  bool isActive() override { return script_->active; }
  juce::String pageUrl() override { return script_->page; }
  std::optional<juce::String> issueGuestLink(bool) override { return script_->page.upToFirstOccurrenceOf("#", true, false) + "guest"; }
  uint64_t pendingProposal() override { return script_->pending; }
  // Hands out a state only for the proposal that is pending right now and has a scripted state.
  // The state stays in the map, so taking it does not use it up; reply() is what ends the
  // proposal.
  std::optional<juce::MemoryBlock> takeState(uint64_t proposal) override {
    if (proposal != script_->pending || script_->states.count(proposal) == 0) return std::nullopt;
    return bytes(script_->states[proposal]);
  }
  // A null detail means the proposal was applied and is recorded as an empty string. Either way
  // the pending number goes back to 0, so the next poll finds nothing waiting.
  void reply(uint64_t proposal, const juce::String* detail) override {
    script_->replies.emplace_back(proposal, detail != nullptr ? *detail : juce::String());
    script_->pending = 0;
  }
  void sourceRetired() override { script_->retired = true; }
  void feedBlock(double, int, const BlockTransport&, const BlockMidiEvent*, uint32_t) noexcept override {
    ++script_->blocks;
  }
  void freeRecorder() override {}

 private:
  std::shared_ptr<SessionScript> script_;
};

struct StationScript {
  std::deque<juce::String> prompts;
  std::vector<juce::String> resolved;  // "link <link>" or "error <text>"
  bool cancelledRequest = false;
  int cancels = 0;
};

class ScriptedStation final : public ProcessorAuditionStation {
 public:
  explicit ScriptedStation(std::shared_ptr<StationScript> script) : script_(std::move(script)) {}
  uint32_t host_transport(uint32_t, uint32_t, uint32_t) override { return 0; }
  uint8_t music_status(const midi_station::MidiStationOutputReading*, uint32_t) override { return 0; }
  void note_status(const midi_station::StationEngineState&) override {}
  void report_playback(const midi_station::StationPlayback*) override {}
  midi_station::StationLease take_pattern(midi_station::ComposedPattern*, uint32_t, uint32_t) override { return {}; }
  uint32_t sync_replay(uint32_t, const std::string&) override { return 0; }
  uint64_t take_record_command(bool) override { return 0; }
  void deliver_recording(uint32_t, std::span<const midi_station::StationCapturedEvent>, double, double, bool) override {}
  // Gives one prompt per call, oldest first. Two queued requests therefore need two polls.
  std::optional<juce::String> takePrompt() override {
    if (script_->prompts.empty()) return std::nullopt;
    juce::String prompt = script_->prompts.front();
    script_->prompts.pop_front();
    return prompt;
  }
  bool accept(const juce::String&) override { return true; }
  // An error takes precedence. Without one, the link is dereferenced, so the caller must pass at
  // least one of the two.
  void resolve(const juce::String&, const juce::String* link, const juce::String* error) override {
    script_->resolved.push_back(error != nullptr ? "error " + *error : "link " + *link);
  }
  // Also clears the participant's request, so cancelled() reports it until the cancel is handled
  // and not again on later polls.
  void cancel() override {
    ++script_->cancels;
    script_->cancelledRequest = false;
  }
  bool cancelled() override { return script_->cancelledRequest; }

 private:
  std::shared_ptr<StationScript> script_;
};

// A question put to the host user, kept with its callback. Nothing is answered until the test
// calls it, with 1 to agree or 0 to decline, so several questions can be open at once and the
// world can change before an answer.
struct Question {
  juce::String title;
  juce::String message;
  std::function<void(int)> answer;
};

class PrivateAudition : public ::testing::Test {
 protected:
  // The factories and callbacks go in before the load, because loading builds the synth through
  // the factory. The load also activates the synth once, which is the starting count for tests
  // that look at activations.
  void SetUp() override {
    processor.setNestedAdapterFactory(
        [this](const NestedPluginSavedState&, const juce::String&) { return std::make_unique<ScriptedSynth>(synth); });
    processor.setAuditionSessionOpener([this](const NestedPluginSavedState& live) -> ProcessorResult<std::unique_ptr<AuditionSessionPort>> {
      // Records the sound as it was when the session opened, so the list also shows how many
      // sessions were really opened.
      session->opened.push_back(live.opaqueState.toString());
      return std::make_unique<ScriptedSession>(session);
    });
    processor.setAuditionStationFactory([this](const juce::String&, const juce::String&) {
      return std::make_unique<ScriptedStation>(station);
    });
    AuditionQuestions questions;
    questions.ask = [this](const juce::String& title, const juce::String& message, const juce::String&, const juce::String&,
                           std::function<void(int)> answer) { asked.push_back({title, message, std::move(answer)}); };
    questions.openInBrowser = [this](const juce::String& url) { browsed.push_back(url); };
    processor.setAuditionQuestions(questions);
    processor.prepareToPlay(48000, 480);
    processor.setRateAndBufferSizeDetails(48000, 480);
    juce::String error;
    ASSERT_TRUE(into(processor.facets().hosted.loadNestedClapPlugin("/plugins/Synth.clap", false), error)) << error;
  }
  bool open() {
    juce::String error;
    const bool opened = into(processor.facets().audition.open(false), error);
    EXPECT_TRUE(opened) << error;
    return opened;
  }
  // Makes the proposal pending with the given state, applies it and returns the error text, empty
  // on success. The check in between holds the two reports together: success must have no text and
  // failure must have some.
  juce::String apply(uint64_t proposal, const juce::String& state) {
    session->pending = proposal;
    session->states[proposal] = state;
    juce::String error;
    const bool applied = into(processor.facets().audition.apply(proposal), error);
    EXPECT_EQ(applied, error.isEmpty());
    return error;
  }

  // The order of these members matters. They are destroyed from the last to the first, so the
  // processor goes while JUCE, the scripts and the lists its callbacks write to still exist.
  juce::ScopedJuceInitialiser_GUI juce;
  std::shared_ptr<SynthScript> synth = std::make_shared<SynthScript>();
  std::shared_ptr<SessionScript> session = std::make_shared<SessionScript>();
  std::shared_ptr<StationScript> station = std::make_shared<StationScript>();
  std::vector<Question> asked;
  std::vector<juce::String> browsed;
  BrindlexAudioProcessor processor;
};

TEST_F(PrivateAudition, OnlyACleanClapSynthOpensOneAndOnlyItsLoopbackPageIsShown) {
  // The synth is already loaded; changing the script makes the same instance report VST3. The
  // refusal has to come before the opener runs, so no session is recorded.
  synth->kind = kNestedFormatVst3;
  juce::String error;
  EXPECT_FALSE(into(processor.facets().audition.open(true), error));
  EXPECT_EQ(error, "Load a CLAP synth and finish any preset operation first. VST3 private audition is not supported yet.");
  EXPECT_TRUE(session->opened.empty());

  synth->kind = kNestedFormatClap;
  // Upper-case hex digits are enough to make the address unacceptable. Opening still succeeds;
  // only showing the page is skipped.
  session->page = "http://127.0.0.1:4312/#" + juce::String::repeatedString("AB", 32);
  ASSERT_TRUE(into(processor.facets().audition.open(true), error)) << error;
  EXPECT_EQ(session->opened, std::vector<juce::String>{"live"});
  EXPECT_TRUE(browsed.empty()) << "an address of another form is never opened";
  // The session reads its page from the script on each request, so the kept session now offers an
  // acceptable address without being opened again.
  session->page = "http://127.0.0.1:4312/#" + juce::String::repeatedString("ab", 32);
  ASSERT_TRUE(into(processor.facets().audition.open(true), error)) << error;
  EXPECT_EQ(browsed, std::vector<juce::String>{session->page});
  EXPECT_EQ(session->opened.size(), 1u) << "an alive session is kept";

  juce::AudioBuffer<float> buffer(2, 480);
  juce::MidiBuffer midi;
  processor.processBlock(buffer, midi);
  EXPECT_EQ(session->blocks, 1) << "the audio thread feeds the session";
  processor.closePrivateAudition();
  processor.processBlock(buffer, midi);
  EXPECT_EQ(session->blocks, 1);
}

TEST_F(PrivateAudition, ApplyingEndsLiveRestoredOrGivenUp) {
  ASSERT_TRUE(open());
  EXPECT_EQ(apply(1, "bright"), "");
  EXPECT_EQ(synth->sound, "bright");
  ASSERT_EQ(session->replies.size(), 1u);
  EXPECT_EQ(session->replies.back(), std::make_pair(uint64_t{1}, juce::String()));

  // Loading "dark" fails, but "bright", the sound from the first apply, still loads and can be put
  // back.
  synth->refused = {"dark"};
  EXPECT_EQ(apply(2, "dark"), "Apply failed; live sound restored. Draft retained.");
  EXPECT_EQ(synth->sound, "bright") << "the backup is back";
  // This load succeeds, so the failure comes from the id changing from 7 to 8. The restore loads
  // "bright", which brings id 7 back.
  EXPECT_EQ(apply(3, "REWIRE"), "Apply failed; live sound restored. Draft retained.") << "another parameter list";
  EXPECT_EQ(session->replies.back().second, "Apply failed; live sound restored. Draft retained.");

  juce::String error;
  // The last reply set the pending number to 0, so 9 matches no proposal.
  EXPECT_FALSE(into(processor.facets().audition.apply(9), error));
  EXPECT_EQ(error, "Proposal cancelled or replaced. Review the current proposal first.");

  synth->refused = {"dark", "REWIRE"};
  // Both "warm" and the backup can be loaded here. Two failures are scripted so that the
  // activation of the proposal fails and the recovery after it fails as well.
  synth->failingActivations = 2;
  EXPECT_EQ(apply(4, "warm"), "Audio activation and recovery failed. Previous live state retained for project saving. Draft retained.");
  EXPECT_TRUE(synth->destroyed) << "the synth is given up";
  EXPECT_EQ(processor.nestedSavedState().opaqueState.toString(), "bright")
      << "the project keeps the backup captured before the apply";
}

TEST_F(PrivateAudition, TheDawsParametersFollowTheAppliedSound) {
  // Declared before use and removed from the processor at the end, because this local listener is
  // gone before the fixture's processor is.
  struct Heard final : juce::AudioProcessorListener {
    void audioProcessorParameterChanged(juce::AudioProcessor*, int index, float value) override { changes.emplace_back(index, value); }
    void audioProcessorChanged(juce::AudioProcessor*, const ChangeDetails&) override {}
    std::vector<std::pair<int, float>> changes;
  } heard;
  ASSERT_EQ(processor.hostParameterCount(), 1);
  HostedAutomationParameter& cutoff = *processor.hostParameter(0);
  processor.addListener(&heard);
  ASSERT_TRUE(open());
  // Both values differ from the 0.5 default and from each other, so neither check can pass on a
  // value left from before.
  synth->cutoffs = {{"bright", 0.875f}, {"dark", 0.125f}};
  synth->pushes = 0;  // the values the load's activation sent
  EXPECT_EQ(apply(1, "bright"), "");
  EXPECT_FLOAT_EQ(cutoff.normalisedValue(), 0.875f);
  ASSERT_FALSE(heard.changes.empty()) << "the DAW is told of the new value";
  // The hosted synth's first parameter comes after the processor's own, so its index in the DAW's
  // list equals the number of those.
  EXPECT_EQ(heard.changes.back().first, BrindlexAudioProcessor::kOwnParameterCount);
  EXPECT_FLOAT_EQ(heard.changes.back().second, 0.875f);

  EXPECT_EQ(apply(2, "dark"), "");
  EXPECT_FLOAT_EQ(cutoff.normalisedValue(), 0.125f);
  // The count covers both applies, since it was last cleared before the first.
  EXPECT_EQ(synth->pushes, 0) << "the plugin is not sent back what it already holds";
  processor.removeListener(&heard);
}

// The session's port in front of a real recorder and its ingress, armed for capture as the
// controller arms it: what the recorder takes of the DAW's blocks and what it refuses.
class RecordingSession final : public AuditionSessionPort {
 public:
  // Takes ownership of the recorder, which is released either by freeRecorder() or by the
  // destructor.
  explicit RecordingSession(BrindlexAuditionRecorder* recorder) : recorder_(recorder) {}
  ~RecordingSession() override { brindlex_audition_recorder_free(recorder_); }
  bool isAlive() override { return true; }
  bool isActive() override { return true; }
  juce::String pageUrl() override { return {}; }
  std::optional<juce::String> issueGuestLink(bool) override { return std::nullopt; }
  uint64_t pendingProposal() override { return 0; }
  std::optional<juce::MemoryBlock> takeState(uint64_t) override { return std::nullopt; }
  void reply(uint64_t, const juce::String*) override {}
  void sourceRetired() override {}
  void feedBlock(double sampleRate, int frames, const BlockTransport& transport, const BlockMidiEvent* events,
                 uint32_t eventCount) noexcept override {
    brindlex_audition_feed_block(recorder_, sampleRate, frames, &transport, events, eventCount);
  }
  void freeRecorder() override {
    brindlex_audition_recorder_free(recorder_);
    // Without this the destructor would free the same recorder a second time.
    recorder_ = nullptr;
  }

 private:
  BrindlexAuditionRecorder* recorder_;
};

// A DAW playing at 120 beats a minute in 4/4.
class PlayingDaw final : public juce::AudioPlayHead {
 public:
  // Reports position 0 for every block; the playhead does not advance between calls.
  juce::Optional<PositionInfo> getPosition() const override {
    PositionInfo info;
    info.setIsPlaying(true);
    info.setBpm(120.0);
    info.setPpqPosition(0.0);
    info.setTimeInSeconds(0.0);
    info.setTimeInSamples(0);
    info.setTimeSignature(TimeSignature{4, 4});
    return info;
  }
};

// A block whose only message is long (SysEx) reaches the recorder as such: refused and counted,
// never read as the note an earlier block left in its slot.
TEST_F(PrivateAudition, TheRecorderRefusesABlockWithALongMessageAndKeepsNoPhantomNote) {
  auto ends = plugin_host::audition::audition_ingress_new();
  ASSERT_TRUE(ends.has_value());
  // The test keeps the controller's end, with the queue and the counters, while the other end
  // moves into the recorder handle below.
  plugin_host::audition::AuditionIngress ingress = std::move(ends->controller);
  ingress.state->capture_armed.store(true);
  BrindlexAuditionRecorder* recorder = plugin_core::audition_recorder_handle(std::move(ends->recorder));
  // The lambda captures a bare pointer and each session it makes would own it, so this opener may
  // run only once in the test.
  processor.setAuditionSessionOpener([recorder](const NestedPluginSavedState&) -> ProcessorResult<std::unique_ptr<AuditionSessionPort>> {
    return std::make_unique<RecordingSession>(recorder);
  });
  PlayingDaw daw;
  processor.setPlayHead(&daw);
  ASSERT_TRUE(open());
  const auto play = [&](const juce::MidiBuffer& midi) {
    juce::AudioBuffer<float> buffer(2, 480);
    buffer.clear();
    // processBlock may change the MIDI it is given, so each call works on a copy and the caller's
    // buffer stays as built.
    juce::MidiBuffer copy(midi);
    processor.processBlock(buffer, copy);
  };
  juce::MidiBuffer note;
  note.addEvent(juce::MidiMessage::noteOn(1, 60, static_cast<juce::uint8>(100)), 10);
  play(note);
  // Taking the first block out also empties the queue, so anything popped after the second block
  // could only come from that one.
  const auto first = ingress.queue.pop();
  ASSERT_TRUE(first.has_value()) << "a block of one note is taken";
  ASSERT_EQ(first->event_count, 1u);
  // 0x9 in the upper half is note-on and 0 in the lower half is channel 1.
  EXPECT_EQ(first->events[0].data[0], 0x90);
  EXPECT_EQ(ingress.state->dropped_blocks.load(), 0u);

  // Five bytes from the SysEx start 0xf0 to its end 0xf7, longer than the three bytes a channel
  // message can have.
  const uint8_t sysex[] = {0xf0, 0x7d, 0x01, 0x02, 0xf7};
  juce::MidiBuffer longMessage;
  longMessage.addEvent(sysex, sizeof(sysex), 0);
  play(longMessage);
  EXPECT_FALSE(ingress.queue.pop().has_value()) << "no block with the earlier note in it";
  EXPECT_EQ(ingress.state->dropped_blocks.load(), 1u);
  // The processor belongs to the fixture and outlives this test's locals. The session is closed
  // and the playhead detached while the ingress and the DAW still exist.
  processor.closePrivateAudition();
  processor.setPlayHead(nullptr);
}

TEST_F(PrivateAudition, AChangedLiveSoundIsNeverOverwritten) {
  ASSERT_TRUE(open());
  // Changes the sound behind the processor's back, as an edit in the synth would. The snapshot now
  // starts with "edited live" where it started with "live" at opening.
  synth->sound = "edited live";
  EXPECT_EQ(apply(1, "proposal"),
            "The live sound changed since this audition began. Nothing was overwritten. Save the draft and start a new "
            "audition to review against the current sound.");
  EXPECT_EQ(synth->sound, "edited live");
  EXPECT_EQ(synth->activations, 1) << "nothing was deactivated or activated again";
}

TEST_F(PrivateAudition, AParticipantIsAskedForAndAdmittedOnce) {
  const juce::String ticket = juce::String::repeatedString("c", 64);
  station->prompts.push_back(R"({"capture":true,"name":"Ann\u0007)" + juce::String::repeatedString("x", 80) +
                             R"(","ticket":")" + ticket + "\"}");
  processor.timerCallback();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].title, "Private audition request");
  // The control character is dropped and the label is cut to 64 characters: 3 for "Ann" and 61 of
  // the 80 x.
  EXPECT_TRUE(asked[0].message.startsWith("\"Ann" + juce::String::repeatedString("x", 61) + "\" asks to hear"))
      << asked[0].message;
  EXPECT_TRUE(asked[0].message.contains("Also allow access to incoming MIDI"));
  asked[0].answer(1);
  ASSERT_EQ(station->resolved.size(), 1u);
  EXPECT_EQ(station->resolved[0], "link http://127.0.0.1:4312/#guest");
  EXPECT_TRUE(processor.hasPrivateAudition());

  station->prompts.push_back(R"({"capture":false,"name":"Bo","ticket":")" + ticket + "\"}");
  processor.timerCallback();
  ASSERT_EQ(asked.size(), 2u);
  // The second request is still put to the user; it is turned down only on approval, because the
  // first audition is open by then.
  asked[1].answer(1);
  EXPECT_EQ(station->resolved.back(), "error An audition is already open. End it before approving another participant.");

  session->pending = 5;
  session->states[5] = "proposed";
  processor.timerCallback();
  ASSERT_EQ(asked.size(), 3u);
  EXPECT_EQ(asked[2].title, "Apply private audition?");
  // The proposal is still pending, as nobody has answered, so the timer meets number 5 again and
  // must not ask twice.
  processor.timerCallback();
  EXPECT_EQ(asked.size(), 3u) << "a proposal is announced once";
  asked[2].answer(0);
  EXPECT_EQ(session->replies.back(), std::make_pair(uint64_t{5}, juce::String("Host declined the proposal. Live sound unchanged; draft retained.")));

  station->cancelledRequest = true;
  processor.timerCallback();
  EXPECT_FALSE(processor.hasPrivateAudition()) << "the participant's cancel closes the audition";
  EXPECT_GE(station->cancels, 1);
}

TEST_F(PrivateAudition, ADeclinedRequestAndAnswersThatCameTooLate) {
  station->prompts.push_back(R"({"capture":false,"name":"Ann","ticket":"t"})");
  station->prompts.push_back(R"({"capture":false,"name":"Bo","ticket":"u"})");
  processor.timerCallback();
  processor.timerCallback();
  ASSERT_EQ(asked.size(), 2u);
  asked[0].answer(0);
  EXPECT_EQ(station->resolved, std::vector<juce::String>{"error Host declined this audition request."});
  EXPECT_TRUE(asked[1].message.contains("DAW MIDI capture is not requested."));
  // Unloading while the second question is open makes its approval stale: it opens nothing and
  // resolves nothing, so the earlier refusal stays the only entry.
  processor.unloadNestedPlugin();
  asked[1].answer(1);
  EXPECT_EQ(station->resolved.size(), 1u) << "the synth changed since the question";
}

TEST(AuditionTexts, PageAddressesAndParticipantLabels) {
  const juce::String token = juce::String::repeatedString("0f", 32);
  EXPECT_TRUE(isAuditionPageAddress("http://127.0.0.1:1/#" + token));
  EXPECT_TRUE(isAuditionPageAddress("http://127.0.0.1:65535/#" + token));
  // Each address departs from the accepted form in its own way: port below or above 1 to 65535, a
  // host name, a path before the #, 65 digits, another scheme, a sign in the port, and a file
  // address.
  for (const juce::String& refused :
       {"http://127.0.0.1:0/#" + token, "http://127.0.0.1:65536/#" + token, "http://localhost:80/#" + token,
        "http://127.0.0.1:80/x#" + token, "http://127.0.0.1:80/#" + token + "0", "https://127.0.0.1:80/#" + token,
        "http://127.0.0.1:+80/#" + token, juce::String("file:///etc/passwd")}) {
    EXPECT_FALSE(isAuditionPageAddress(refused)) << refused;
  }
  // Control characters are removed, not replaced by spaces, and the quotes belong to the label.
  EXPECT_EQ(participantLabel("Ann\nLee\t"), "\"AnnLee\"");
  // 64 characters and two quotes make 66. With 65 the name is cut to 64, so the length stays the
  // same.
  EXPECT_EQ(participantLabel(juce::String::repeatedString("y", 64)).length(), 66);
  EXPECT_EQ(participantLabel(juce::String::repeatedString("y", 65)).length(), 66);
}

// A host's own table of the host-questions extension, answering as the test sets it.
struct QuestioningHost {
  int32_t canAsk = 0;
  int32_t answer = 0;
  int calls = 0;
  std::vector<std::string> asked;
  // The table carries the address of this object as its context, so a host must not be copied or
  // moved: the copy's table would still call the first one.
  brindlex_host_questions table{1, this, &QuestioningHost::canAskOf, &QuestioningHost::askOf};
  static int32_t canAskOf(void* context) {
    auto& host = *static_cast<QuestioningHost*>(context);
    ++host.calls;
    return host.canAsk;
  }
  static int32_t askOf(void* context, const char* title, const char* message, const char* yes, const char* no) {
    auto& host = *static_cast<QuestioningHost*>(context);
    ++host.calls;
    host.asked.push_back(std::string(title) + "/" + message + "/" + yes + "/" + no);
    return host.answer;
  }
  AuditionQuestions questions() {
    // The id is compared by its text, not by its address. The returned pointer leads into this
    // host, which must outlive the questions made from it.
    return hostAuditionQuestions([this](const char* id) -> const void* {
      return std::string_view(id) == BRINDLEX_HOST_QUESTIONS_EXTENSION ? &table : nullptr;
    });
  }
};

TEST(HostQuestions, AWholeTableOfTheHostAsksAndAnswers) {
  QuestioningHost host;
  const AuditionQuestions questions = host.questions();
  EXPECT_FALSE(questions.canAsk());
  host.canAsk = 1;
  EXPECT_TRUE(questions.canAsk());
  // Only 1 counts as agreement; 0, 2 and -1 all arrive as 0. Starting from -5 shows that the
  // callback did run, and that it ran before ask() returned.
  for (const auto& [given, seen] : std::vector<std::pair<int32_t, int>>{{1, 1}, {0, 0}, {2, 0}, {-1, 0}}) {
    host.answer = given;
    int answered = -5;
    questions.ask("Title", "Line one\nline two", "Allow", "Decline", [&answered](int answer) { answered = answer; });
    EXPECT_EQ(answered, seen) << "the host answered " << given;
  }
  ASSERT_EQ(host.asked.size(), 4u);
  EXPECT_EQ(host.asked[0], "Title/Line one\nline two/Allow/Decline");
}

TEST(HostQuestions, AnIncompleteOrOtherTableIsNotUsed) {
  const bool toolkitCanAsk = toolkitAuditionQuestions().canAsk();
  for (const int broken : {0, 1, 2}) {
    QuestioningHost host;
    // With the opposite answer, a result equal to the toolkit's can only mean that the host's
    // table was passed over. The call count of 0 confirms that none of its functions ran.
    host.canAsk = toolkitCanAsk ? 0 : 1;  // the opposite of the toolkit's answer
    if (broken == 0) host.table.struct_version = 2;
    if (broken == 1) host.table.can_ask = nullptr;
    if (broken == 2) host.table.ask = nullptr;
    EXPECT_EQ(host.questions().canAsk(), toolkitCanAsk) << broken;
    EXPECT_EQ(host.calls, 0) << broken;
  }
  // A host that does not know the extension returns null, which leads to the toolkit's questions
  // as well.
  const AuditionQuestions none = hostAuditionQuestions([](const char*) -> const void* { return nullptr; });
  EXPECT_EQ(none.canAsk(), toolkitCanAsk);
}

}  // namespace
}  // namespace brindlex::processor
