// The nested plugin's parameters as the DAW sees them, with the processor driven through JUCE and
// a hosted plugin that records what reaches it and plays back the changes it makes itself.
#include "brindlex/processor/brindlex_processor.hpp"
#include "brindlex/processor/hosted_parameters.hpp"
#include "brindlex/plugin_kinds/testing/result_text.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <string>
#include <memory>
#include <set>
#include <vector>

namespace brindlex::processor {
namespace {

// The id is "hosted_", sixteen hex digits that depend on the key alone, and the parameter id as
// eight lower-case digits, padded with zeros: 5 becomes 00000005. The expected texts are spelled
// out, because a changed hash would give every hosted parameter a new automation id.
TEST(HostedParameterIds, AreTheKeysHashFollowedByTheParameterId) {
  const struct {
    const char* key;
    uint32_t id;
    const char* expected;
  } cases[] = {
      {"abc", 5, "hosted_e71fa2190541574b_00000005"},
      {"abc", 0x1234abcd, "hosted_e71fa2190541574b_1234abcd"},
      {"", 0xffffffff, "hosted_cbf29ce484222325_ffffffff"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(makeHostedParameterId(c.key, c.id), c.expected);
  }
}

// A step count of n gives n + 1 positions from 0 to 1. With 4 the grid is 0, 0.25, 0.5, 0.75 and
// 1: 0.3 is 1.2 steps and goes to 0.25, 0.4 is 1.6 steps and goes to 0.5. A count of 0 means no
// grid.
TEST(HostedAutomationParameter, SnapsToItsGridClampsAndCountsSteps) {
  NestedParameterDescriptor stepped;
  stepped.name = "Mode";
  stepped.label = "x";
  stepped.stepCount = 4;
  stepped.defaultValue = 1.7f;
  HostedAutomationParameter four("hosted_four", stepped, std::make_shared<std::atomic<uint32_t>>(4));
  // A reference to the parameter's own range, not a copy, so the check after setStepCount sees the
  // new count.
  const auto& range = four.getNormalisableRange();
  EXPECT_FLOAT_EQ(range.snapToLegalValue(0.3f), 0.25f);
  EXPECT_FLOAT_EQ(range.snapToLegalValue(0.4f), 0.5f);
  EXPECT_FLOAT_EQ(range.snapToLegalValue(-2.0f), 0.0f);
  EXPECT_EQ(four.getNumSteps(), 5);
  EXPECT_TRUE(four.isDiscrete());
  // The cast goes through JUCE's base class, where this method is public.
  EXPECT_FLOAT_EQ(static_cast<juce::AudioProcessorParameter&>(four).getDefaultValue(), 1.0f) << "defaults are clamped too";
  EXPECT_EQ(four.getLabel(), "x");
  four.setStepCount(0);
  EXPECT_FLOAT_EQ(range.snapToLegalValue(0.3f), 0.3f) << "the range follows the shared step count";

  NestedParameterDescriptor continuous;
  continuous.defaultValue = -0.5f;
  HostedAutomationParameter smooth("hosted_smooth", continuous, std::make_shared<std::atomic<uint32_t>>(0));
  // JUCE's number for a continuous parameter is the largest int, so a count of 0 must not come out
  // as a single position.
  EXPECT_EQ(smooth.getNumSteps(), 2147483647);
  EXPECT_FALSE(smooth.isDiscrete());
  EXPECT_FLOAT_EQ(static_cast<juce::AudioProcessorParameter&>(smooth).getDefaultValue(), 0.0f);
  // The largest count whose extra position still fits an int: 2147483646 + 1 = 2147483647.
  HostedAutomationParameter huge("hosted_huge", continuous, std::make_shared<std::atomic<uint32_t>>(2147483646u));
  EXPECT_EQ(huge.getNumSteps(), 2147483647);
}

// A hosted plugin with parameters: it records the changes that reach it and hands out the
// changes a test queues as its own.
class ParameterAdapter final : public NestedPluginAdapter,
                               public NestedAudioRole,
                               public NestedParameterRole,
                               public NestedPresetRole {
 public:
  // One change as it reached the plugin. The position is that of the plugin's own list, not the
  // DAW's index, and kind is the phase as a number: 1 begins a gesture, 2 is a value, 3 ends the
  // gesture.
  struct Push {
    int position;
    float value;
    int kind;
    bool operator==(const Push&) const = default;
  };
  // The processor owns the adapters and makes a new one at each load, so what a test records or
  // prepares is kept here, shared by all adapters of one factory. It outlives an unload and can be
  // read afterwards.
  struct Seen {
    std::vector<Push> pushes;
    // Taken from the front, so the order in which a test lists the events is the order in which
    // they arrive.
    std::deque<HostedParameterEvent> events;
    // Makes the next poll report changed parameter metadata, once.
    bool reportChange = false;
    std::vector<std::string> calls;  // activate, deactivate, preset
    bool presetPending = false;
    bool presetNeedsDeactivation = false;
    // The result of applying the preset; false plays a plugin that fails to load it.
    bool presetWorks = true;
    HostRequests asked;  // what the plugin asks of its host at the next poll
    bool pollFails = false;  // the control tick fails (a broken bridge exchange)
  };
  // The plugin id set here becomes the key of the hosted parameter ids, which is why the tests
  // compute their expected ids from "org.test.params".
  ParameterAdapter(std::vector<NestedParameterDescriptor> descriptors, std::shared_ptr<Seen> seen)
      : list(std::move(descriptors)), seen_(std::move(seen)) {
    saved.pluginId = "org.test.params";
    saved.pluginName = "Params";
  }
  int kind() const override { return kNestedFormatClap; }
  juce::String pluginIdentity() const override { return saved.pluginId; }
  juce::String instanceIdentity() const override { return "instance"; }
  juce::String lastError() const override { return {}; }
  // Hands over what a test has asked for and clears it, so one request is seen by one poll. With
  // adapters that share a record, that is the first to be polled. A failing poll still fills the
  // requests and clears them; only its result differs.
  bool pollHostRequests(HostRequests& requests) override {
    requests = seen_->asked;
    seen_->asked = HostRequests{};
    requests.parametersChanged = seen_->reportChange ? 1 : 0;
    seen_->reportChange = false;
    return !seen_->pollFails;
  }
  const NestedPluginSavedState& savedState() const override { return saved; }
  NestedPluginSavedState& captureSavedState(NestedPluginSavedState& record) override { return record = saved; }
  // One object plays all the roles, so each of these accessors returns the adapter itself.
  NestedAudioRole* audio() override { return this; }
  NestedParameterRole* parameterRole() override { return this; }
  NestedPresetRole* presets() override { return this; }

  // Activation is only noted and then succeeds; the order of these notes among the others is what
  // the preset and release tests compare.
  bool activate(double, int, int, int, bool) override {
    seen_->calls.push_back("activate");
    return true;
  }
  void deactivate() override { seen_->calls.push_back("deactivate"); }
  bool process(juce::AudioBuffer<float>&, juce::MidiBuffer&, juce::AudioPlayHead*) override { return true; }
  void reset() override {}
  int latencySamples() const override { return 0; }
  uint32_t tailSamples() const override { return 0; }

  const std::vector<NestedParameterDescriptor>& parameters() const override { return list; }
  // Each change is accepted and noted with its phase, so an echo of the plugin's own change would
  // show up as an extra entry.
  bool pushParameterChange(int position, float value, GesturePhase kind) override {
    seen_->pushes.push_back({position, value, static_cast<int>(gesture_phase_number(kind))});
    return true;
  }
  // False means that nothing is left, and the caller's event is then untouched.
  bool popParameterEvent(HostedParameterEvent& event) override {
    if (seen_->events.empty()) return false;
    event = seen_->events.front();
    seen_->events.pop_front();
    return true;
  }

  bool hasPendingPreset() const override { return seen_->presetPending; }
  bool presetNeedsDeactivation() const override { return seen_->presetNeedsDeactivation; }
  // The preset stops being pending even when it fails, so a later tick does not find it again.
  bool applyPendingPreset() override {
    seen_->calls.push_back("preset");
    seen_->presetPending = false;
    return seen_->presetWorks;
  }

  // Public so that a test can exchange the list under a running plugin, or give an insert its own
  // identity.
  std::vector<NestedParameterDescriptor> list;
  NestedPluginSavedState saved;

 private:
  std::shared_ptr<Seen> seen_;
};

// The value serves as the default too. Steps of 0 make the parameter continuous.
NestedParameterDescriptor descriptor(uint32_t id, const char* name, float value, int32_t steps = 0) {
  NestedParameterDescriptor made;
  made.id = id;
  made.name = name;
  made.value = value;
  made.defaultValue = value;
  made.stepCount = steps;
  return made;
}

// What the DAW hears of the processor's parameters.
class DawRecorder final : public juce::AudioProcessorListener {
 public:
  // Changes are kept as text with two decimals, so 0.2f is compared as "0.20" and float noise does
  // not matter. The index is the DAW's, counted over all the processor's parameters.
  void audioProcessorParameterChanged(juce::AudioProcessor*, int index, float value) override {
    heard.push_back("value " + juce::String(index) + " " + juce::String(value, 2));
  }
  void audioProcessorChanged(juce::AudioProcessor*, const ChangeDetails& details) override {
    // Only changes of state outside the parameters count; other notices, such as a new parameter
    // list, are ignored.
    if (details.nonParameterStateChanged) ++stateChanges;
  }
  int stateChanges = 0;
  void audioProcessorParameterChangeGestureBegin(juce::AudioProcessor*, int index) override {
    heard.push_back("begin " + juce::String(index));
  }
  void audioProcessorParameterChangeGestureEnd(juce::AudioProcessor*, int index) override {
    heard.push_back("end " + juce::String(index));
  }
  std::vector<juce::String> heard;
};

// Two parameter ids whose ID texts have one 32-bit hash, whatever the key: only the last eight
// characters differ, and these two hash alike.
constexpr uint32_t kCollidingFirst = 0x948f3f85;
// JUCE's string hash multiplies by 31 for each character. Two texts of equal length that share
// their beginning get the same contribution from it, so whether they collide depends on the ending
// alone.
constexpr uint32_t kCollidingSecond = 0x993efe19;

class HostedParameters : public ::testing::Test {
 protected:
  // The factory has to be in place before the first load, which makes its plugin through it. It
  // copies the descriptors as they are at that moment. The listener comes last, so it hears
  // nothing of the preparation.
  void SetUp() override {
    processor.setNestedAdapterFactory([this](const NestedPluginSavedState&, const juce::String&) {
      return std::make_unique<ParameterAdapter>(descriptors, seen);
    });
    processor.prepareToPlay(48000, 128);
    processor.addListener(&daw);
  }
  void TearDown() override { processor.removeListener(&daw); }
  // Returns whether the load succeeded. Loading again replaces the running plugin, which several
  // tests rely on.
  bool load() {
    juce::String error;
    return into(processor.facets().hosted.loadNestedClapPlugin("/plugins/Params.clap", false), error);
  }
  // One block, so that the status line speaks of the running plugin.
  void runBlock() {
    // The size matches the 128 samples given to prepareToPlay.
    juce::AudioBuffer<float> buffer(2, 128);
    buffer.clear();
    juce::MidiBuffer midi;
    processor.processBlock(buffer, midi);
  }
  juce::AudioProcessorParameter& at(int index) { return *processor.getParameters()[index]; }
  // A cast to a reference throws if the parameter carries no id, so a wrong type cannot pass
  // unnoticed.
  static juce::String idOf(juce::AudioProcessorParameter& parameter) {
    return dynamic_cast<juce::AudioProcessorParameterWithID&>(parameter).paramID;
  }

  // Members are destroyed in reverse order: JUCE is set up first and goes last, and the processor
  // below goes before the recorder and the record it uses.
  juce::ScopedJuceInitialiser_GUI juce;
  // Cutoff lies above 1 to show the clamping, the third entry collides with the second, and Mode
  // follows the gap. After Brindlex's own three, the DAW sees Cutoff at 3, First at 4 and Mode at
  // 5, while the plugin's positions are 0, 1 and 3.
  std::vector<NestedParameterDescriptor> descriptors{
      descriptor(1, "Cutoff", 1.7f), descriptor(kCollidingFirst, "First", 0.5f), descriptor(kCollidingSecond, "Second", 0.5f),
      descriptor(7, "Mode", 0.25f, 4)};
  std::shared_ptr<ParameterAdapter::Seen> seen = std::make_shared<ParameterAdapter::Seen>();
  DawRecorder daw;
  BrindlexAudioProcessor processor;
};

// A collision is settled in favour of the earlier descriptor. The later one stays in the plugin's
// own list but gets no DAW parameter, and from there on the two numberings differ by one.
TEST_F(HostedParameters, FollowTheDescriptorsAndLeaveOutACollidingIdEveryTime) {
  // The test rests on this: without a collision there would be four hosted parameters, not three.
  ASSERT_EQ(makeHostedParameterId("org.test.params", kCollidingFirst).hashCode(),
            makeHostedParameterId("org.test.params", kCollidingSecond).hashCode())
      << "the fixture's two ids collide";
  ASSERT_EQ(processor.getParameters().size(), BrindlexAudioProcessor::kOwnParameterCount);
  // Kept as a pointer because the object itself must survive each rebuild of the list, not just an
  // equal parameter.
  juce::AudioProcessorParameter* gain = processor.getParameters()[0];

  // The second round loads over a running plugin. It must leave out the same parameter again and
  // neither add to the old ones nor count the collision twice.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(load());
    const auto& parameters = processor.getParameters();
    ASSERT_EQ(parameters.size(), BrindlexAudioProcessor::kOwnParameterCount + 3);
    EXPECT_EQ(parameters[0], gain) << "Brindlex's own parameters stay the same objects";
    EXPECT_EQ(idOf(at(2)), "wet");
    const struct {
      uint32_t id;
      const char* name;
      float value;
    } expected[] = {{1, "Cutoff", 1.0f}, {kCollidingFirst, "First", 0.5f}, {7, "Mode", 0.25f}};
    // A set drops equal hashes, so it is as large as the list only if no two are alike.
    std::set<int> hashes;
    for (int index = 0; index < parameters.size(); ++index) hashes.insert(idOf(at(index)).hashCode());
    EXPECT_EQ(hashes.size(), static_cast<size_t>(parameters.size())) << "no two CLAP ids alike";
    for (size_t position = 0; position < std::size(expected); ++position) {
      auto& parameter = at(BrindlexAudioProcessor::kOwnParameterCount + static_cast<int>(position));
      EXPECT_EQ(idOf(parameter), makeHostedParameterId("org.test.params", expected[position].id));
      EXPECT_EQ(parameter.getName(64), expected[position].name);
      EXPECT_FLOAT_EQ(parameter.getValue(), expected[position].value) << "clamped to 0..1";
      EXPECT_EQ(parameter.getParameterIndex(), BrindlexAudioProcessor::kOwnParameterCount + static_cast<int>(position));
    }
    EXPECT_EQ(processor.hostedParameterForDescriptor(2), nullptr) << "the second of the colliding pair has no DAW parameter";
    ASSERT_EQ(processor.hostParameterCount(), 3);
    // These positions count only the parameters that the DAW is offered, so Mode is 2 here
    // although it is descriptor 3.
    for (int index = 0; index < 3; ++index) {
      EXPECT_EQ(processor.hostParameter(index), &at(BrindlexAudioProcessor::kOwnParameterCount + index));
    }
    EXPECT_EQ(processor.hostParameter(-1), nullptr);
    EXPECT_EQ(processor.hostParameter(3), nullptr);
    // The plugin's own list, left-out parameter included, by the plugin's positions.
    const auto& hosted = processor.facets().hosted;
    EXPECT_EQ(hosted.nestedParameterName(0), "Cutoff");
    EXPECT_EQ(hosted.nestedParameterName(2), "Second");
    EXPECT_EQ(hosted.nestedParameterName(3), "Mode");
    EXPECT_EQ(hosted.nestedParameterName(4), "");
    EXPECT_EQ(hosted.nestedParameterName(-1), "");
    EXPECT_EQ(processor.hostedCollisionCount(), 1u);
    runBlock();
    EXPECT_EQ(processor.facets().hosted.hostedAudioStatusText(),
              "Automation: 1 hosted parameter is not offered to the host, because its automation id would collide with an "
              "earlier parameter's.");
  }

  // The DAW's "Mode" is descriptor 3: the left-out one does not shift where changes go.
  seen->pushes.clear();
  // 0.75 is the third step of Mode's four and passes its grid unchanged.
  at(5).setValueNotifyingHost(0.75f);
  ASSERT_EQ(seen->pushes.size(), 1u);
  EXPECT_EQ(seen->pushes[0], (ParameterAdapter::Push{3, 0.75f, 2}));

  processor.unloadNestedPlugin();
  EXPECT_EQ(processor.getParameters().size(), BrindlexAudioProcessor::kOwnParameterCount);
  EXPECT_EQ(processor.getParameters()[0], gain);
  EXPECT_EQ(processor.hostParameterCount(), 0);
  EXPECT_EQ(processor.facets().hosted.nestedParameterName(0), "") << "no plugin";
}

// First the DAW moves a parameter, then the plugin does. Each side must hear the other's change
// and not get its own back, since an echo could fight with the hand on the control.
TEST_F(HostedParameters, ChangesAndGesturesTravelBothWaysWithoutEchoes) {
  ASSERT_TRUE(load());
  auto& cutoff = at(3);
  seen->pushes.clear();

  // The DAW's gesture and value reach the plugin at the descriptor's position.
  cutoff.beginChangeGesture();
  cutoff.setValueNotifyingHost(0.6f);
  cutoff.endChangeGesture();
  // Begin and end carry the value of their moment: 1.0 is Cutoff's 1.7 after clamping, 0.6 the
  // value just set.
  const std::vector<ParameterAdapter::Push> expectedPushes{{0, 1.0f, 1}, {0, 0.6f, 2}, {0, 0.6f, 3}};
  EXPECT_EQ(seen->pushes, expectedPushes);

  // The plugin's own changes reach the DAW with their gestures, and nothing goes back to it.
  seen->pushes.clear();
  daw.heard.clear();
  using enum GesturePhase;
  // Eight events give seven entries. The first four are Cutoff's, with an extra begin and an extra
  // end; of the others only Mode's update is heard, and its cancel adds no entry.
  seen->events = {{0, 0.2f, begin}, {0, 0.3f, begin}, {0, 0.4f, end},    {0, 0.5f, end},
                  {3, 0.9f, update}, {2, 0.1f, update}, {3, 0.9f, cancel}, {9, 0.5f, update}};
  // The tick is called directly, so its work is done when the call returns and no waiting is
  // needed.
  processor.timerCallback();
  const std::vector<juce::String> expectedHeard{
      "begin 3", "value 3 0.20", "value 3 0.30",  // a second begin does not open a second gesture
      "value 3 0.40", "end 3",
      "value 3 0.50",  // no gesture was open: the value only
      "value 5 0.90",  // descriptor 3 is the DAW's index 5; descriptor 2 has none, 9 is out of range
  };
  EXPECT_EQ(daw.heard, expectedHeard);
  EXPECT_TRUE(seen->pushes.empty()) << "the plugin's own changes are not sent back to it";
  EXPECT_FLOAT_EQ(cutoff.getValue(), 0.5f);

  // A busy plugin's changes reach the DAW 128 per tick.
  daw.heard.clear();
  // All 200 are plain updates of one parameter, so each makes one entry. The limit keeps a single
  // tick short: 128 in the first, the remaining 72 in the second. The list is not cleared between
  // them, hence 200.
  for (int index = 0; index < 200; ++index) seen->events.push_back({1, index / 200.0f, GesturePhase::update});
  processor.timerCallback();
  EXPECT_EQ(daw.heard.size(), 128u);
  processor.timerCallback();
  EXPECT_EQ(daw.heard.size(), 200u);
}

// The failed poll must not keep the tick from draining the plugin's events. Otherwise a gesture
// could stay open in the DAW for as long as the polls fail.
TEST_F(HostedParameters, APluginsChangesReachTheDawWhileItsControlTickFails) {
  ASSERT_TRUE(load());
  seen->pollFails = true;
  daw.heard.clear();
  seen->events = {{0, 0.2f, GesturePhase::begin}, {0, 0.4f, GesturePhase::end}};
  processor.timerCallback();
  EXPECT_EQ(daw.heard, (std::vector<juce::String>{"begin 3", "value 3 0.20", "value 3 0.40", "end 3"}));
}

TEST_F(HostedParameters, AMetadataChangeRebuildsTheListFromTheLatestValues) {
  ASSERT_TRUE(load());
  ASSERT_EQ(processor.getParameters().size(), BrindlexAudioProcessor::kOwnParameterCount + 3);
  // The role pointer is the adapter seen through one of its bases; the cast gives back the whole
  // object.
  auto* adapter = dynamic_cast<ParameterAdapter*>(processor.nestedParameters());
  ASSERT_NE(adapter, nullptr);
  adapter->list = {descriptor(1, "Cutoff", 0.1f), descriptor(8, "Drive", 0.3f)};
  seen->reportChange = true;
  // Position 1 belongs to the new list, where it is Drive. The tick has to take the new list
  // before the event: the other way round, 0.8 would go to First and Drive would stay at 0.3.
  seen->events = {{1, 0.8f, GesturePhase::update}};
  processor.timerCallback();
  ASSERT_EQ(processor.getParameters().size(), BrindlexAudioProcessor::kOwnParameterCount + 2);
  EXPECT_EQ(at(4).getName(64), "Drive");
  EXPECT_FLOAT_EQ(at(4).getValue(), 0.8f) << "the plugin's change after the new list arrived";
  // The new list has no colliding pair, so the count and the status note must go away with the old
  // one.
  EXPECT_EQ(processor.hostedCollisionCount(), 0u);
  runBlock();
  EXPECT_TRUE(processor.facets().hosted.hostedAudioStatusText().isEmpty());
}

// The notes of the adapter show the order: a preset that needs it is applied between deactivate
// and activate, and one that fails leaves the plugin deactivated, with the status line saying so.
TEST_F(HostedParameters, PresetsAreAppliedWithThePluginDeactivatedWhereTheyNeedIt) {
  const struct {
    const char* name;
    bool needsDeactivation;
    bool works;
    std::vector<std::string> calls;
    bool running;
  } cases[] = {
      {"in place", false, true, {"preset"}, true},
      {"deactivated", true, true, {"deactivate", "preset", "activate"}, true},
      {"failed", true, false, {"deactivate", "preset"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(load());
    // One tick before the notes are cleared lets the work left by the load finish, so only the
    // preset's calls remain to be compared.
    processor.timerCallback();
    seen->calls.clear();
    seen->presetPending = true;
    seen->presetNeedsDeactivation = c.needsDeactivation;
    seen->presetWorks = c.works;
    processor.timerCallback();
    EXPECT_EQ(seen->calls, c.calls);
    runBlock();
    if (c.running) {
      // The same sentence that the collision test spells out; a running plugin has no other
      // message here.
      EXPECT_EQ(processor.facets().hosted.hostedAudioStatusText(), hostedCollisionNote(1)) << "only the fixture's colliding id to report";
    } else {
      EXPECT_EQ(processor.facets().hosted.hostedAudioStatusText(),
                "This instrument's state or metadata could not be refreshed. Only its processing is stopped.");
    }
  }
}

// Release and deactivation are two steps: releaseResources makes no call to the plugin, and the
// timer's tick deactivates it later. The next prepareToPlay activates it again at once, without
// waiting for a tick.
TEST_F(HostedParameters, AReleaseDeactivatesThePluginOnTheNextTick) {
  ASSERT_TRUE(load());
  seen->calls.clear();
  processor.releaseResources();
  EXPECT_TRUE(seen->calls.empty()) << "the host's thread only takes the plugin away from the block";
  processor.timerCallback();
  EXPECT_EQ(seen->calls, std::vector<std::string>{"deactivate"});
  processor.timerCallback();
  EXPECT_EQ(seen->calls.size(), 1u) << "once";
  processor.prepareToPlay(48000, 128);
  EXPECT_EQ(seen->calls.back(), "activate");
}

TEST_F(HostedParameters, TheEditorsRequestsWaitUntilTakenOnce) {
  ASSERT_TRUE(load());
  HostRequests taken;
  // Nothing has been asked yet, so there is nothing to take.
  EXPECT_FALSE(processor.facets().hosted.takeNestedHostRequests(taken));
  seen->asked.resize = 1;
  seen->asked.width = 640;
  seen->asked.height = 480;
  // The tick moves the request from the plugin to the processor, where it stays until the editor
  // takes it.
  processor.timerCallback();
  ASSERT_TRUE(processor.facets().hosted.takeNestedHostRequests(taken));
  EXPECT_EQ(taken.resize, 1);
  EXPECT_EQ(taken.width, 640u);
  EXPECT_EQ(taken.height, 480u);
  EXPECT_FALSE(processor.facets().hosted.takeNestedHostRequests(taken)) << "once";

  // A request of a plugin that is then replaced is not handed to the new one's editor.
  seen->asked.show = 1;
  // This tick has already taken the request from the plugin, so the load that follows must drop
  // the processor's copy.
  processor.timerCallback();
  ASSERT_TRUE(load());
  EXPECT_FALSE(processor.facets().hosted.takeNestedHostRequests(taken));
}

// A rack insert's parameters follow the hosted ones, named for the insert, in slot identity order.
class RackParameters : public HostedParameters {
 protected:
  // The base goes first, since it sets the primary plugin's factory that the load below needs.
  // With that plugin loaded, its three parameters stand before those of the rack.
  void SetUp() override {
    HostedParameters::SetUp();
    processor.setInsertAdapterFactory([this](const NestedPluginSavedState&, const juce::String&) {
      // Every insert gets the same descriptors and shares one record. The identity is set after
      // construction, because the constructor gives the primary plugin's.
      auto insert = std::make_unique<ParameterAdapter>(insertDescriptors, insertSeen);
      insert->saved.pluginId = "org.test.delay";
      insert->saved.pluginName = "Delay";
      insert->saved.opaqueState = juce::MemoryBlock("state", 5);
      insert->saved.bundlePath = "/plugins/Delay.clap";
      return insert;
    });
    ASSERT_TRUE(load());
  }
  // Adds at the end of the rack, so the last position is the new insert. Its slot identity is not
  // known beforehand and has to be read back.
  juce::String addInsert() {
    juce::String error;
    EXPECT_TRUE(into(processor.facets().rack.add("/plugins/Delay.clap"), error)) << error;
    const auto& rack = processor.insertRack();
    return rack.atPosition(rack.insertCount() - 1)->slot;
  }

  // The first two ids collide as in the primary plugin, so Feedback gets no DAW parameter. Mix has
  // two steps and can be 0, 0.5 or 1.
  std::vector<NestedParameterDescriptor> insertDescriptors{descriptor(kCollidingFirst, "Time", 0.5f),
                                                           descriptor(kCollidingSecond, "Feedback", 0.2f), descriptor(3, "Mix", 0.4f, 2)};
  std::shared_ptr<ParameterAdapter::Seen> insertSeen = std::make_shared<ParameterAdapter::Seen>();
};

// Both inserts hold the same plugin with the same parameter ids. Only the slot in the key, "rack:"
// + slot + ":" + plugin id, keeps their automation ids apart.
TEST_F(RackParameters, AreNamedForTheirInsertAndCarryChangesBothWays) {
  const juce::String first = addInsert();
  const juce::String second = addInsert();
  // Brindlex's 3 and the primary plugin's 3 make 6, so the rack has the DAW's indices 6 to 9.
  constexpr int kRackStart = BrindlexAudioProcessor::kOwnParameterCount + 3;
  ASSERT_EQ(processor.getParameters().size(), kRackStart + 4) << "two parameters of each insert; one of each collides";
  // The parameters follow the order of the slot identities, which need not be the order in the
  // rack. Either insert may come first, so the test sorts them and works with low and high.
  const juce::String low = first.compare(second) < 0 ? first : second;
  const juce::String high = low == first ? second : first;
  const struct {
    const juce::String& slot;
    uint32_t id;
    const char* name;
  } expected[] = {{low, kCollidingFirst, "Time"}, {low, 3, "Mix"}, {high, kCollidingFirst, "Time"}, {high, 3, "Mix"}};
  for (size_t index = 0; index < std::size(expected); ++index) {
    SCOPED_TRACE(index);
    auto& parameter = at(kRackStart + static_cast<int>(index));
    EXPECT_EQ(idOf(parameter), makeHostedParameterId("rack:" + expected[index].slot + ":org.test.delay", expected[index].id));
    EXPECT_EQ(parameter.getName(128), "FX Delay [" + expected[index].slot.substring(0, 6) + "] / " + expected[index].name);
  }
  EXPECT_FLOAT_EQ(dynamic_cast<juce::AudioParameterFloat&>(at(kRackStart + 1)).getNormalisableRange().snapToLegalValue(0.3f), 0.5f)
      << "the descriptor's grid";
  // Each by its insert and descriptor position; the colliding "Feedback" (position 1) has none.
  EXPECT_EQ(processor.rackParameterFor(low, 0), &at(kRackStart));
  EXPECT_EQ(processor.rackParameterFor(low, 2), &at(kRackStart + 1));
  EXPECT_EQ(processor.rackParameterFor(high, 2), &at(kRackStart + 3));
  EXPECT_EQ(processor.rackParameterFor(low, 1), nullptr);
  EXPECT_EQ(processor.rackParameterFor("0123456789abcdef0123456789abcdef", 0), nullptr);

  // The DAW's change of the second insert's "Mix" reaches that insert's descriptor 2.
  insertSeen->pushes.clear();
  at(kRackStart + 3).setValueNotifyingHost(1.0f);
  // The two inserts share this record, so a count of one also shows that the change was not sent
  // to both.
  ASSERT_EQ(insertSeen->pushes.size(), 1u);
  EXPECT_EQ(insertSeen->pushes[0], (ParameterAdapter::Push{2, 1.0f, 2}));

  // An insert's own change reaches its DAW parameter and marks the project as changed. Both
  // inserts share one queue here, which the first in the rack drains.
  const int firstMix = first == low ? kRackStart + 1 : kRackStart + 3;
  // Adding the inserts and changing Mix may leave something to report; this tick lets it out
  // before the counting starts.
  processor.timerCallback();
  daw.heard.clear();
  daw.stateChanges = 0;
  // Both events are taken in one tick and set two values, yet the project must be marked as
  // changed once. Both values lie on Mix's grid.
  insertSeen->events = {{2, 0.0f, GesturePhase::begin}, {2, 0.5f, GesturePhase::end}};
  processor.timerCallback();
  EXPECT_EQ(daw.stateChanges, 1) << "the host is told once that the project changed";
  processor.timerCallback();
  EXPECT_EQ(daw.stateChanges, 1);
  EXPECT_FLOAT_EQ(at(firstMix).getValue(), 0.5f);
  const std::vector<juce::String> expectedHeard{"begin " + juce::String(firstMix), "value " + juce::String(firstMix) + " 0.00",
                                                "value " + juce::String(firstMix) + " 0.50", "end " + juce::String(firstMix)};
  EXPECT_EQ(daw.heard, expectedHeard);
  EXPECT_TRUE(insertSeen->pushes.size() == 1u) << "nothing echoed back to the insert";

  // An insert's request of its editor waits in that insert until taken.
  insertSeen->asked.hide = 1;
  processor.timerCallback();
  HostRequests taken;
  // The request was taken by the first insert's poll, so the other one must have none.
  EXPECT_FALSE(processor.facets().rack.takeHostRequests(first == low ? high : low, taken));
  ASSERT_TRUE(processor.facets().rack.takeHostRequests(first, taken));
  EXPECT_EQ(taken.hide, 1);
  EXPECT_FALSE(processor.facets().rack.takeHostRequests(first, taken)) << "once";

  // Removing an insert removes exactly its parameters; the hosted ones stay the same objects.
  juce::AudioProcessorParameter* hosted = &at(BrindlexAudioProcessor::kOwnParameterCount);
  processor.facets().rack.remove(low);
  ASSERT_EQ(processor.getParameters().size(), kRackStart + 2);
  EXPECT_EQ(&at(BrindlexAudioProcessor::kOwnParameterCount), hosted);
  // Without its last eight digits an id is only the prefix and the hash of the key, which names
  // the insert whatever the parameter.
  EXPECT_TRUE(idOf(at(kRackStart)).startsWith(makeHostedParameterId("rack:" + high + ":org.test.delay", 0).dropLastCharacters(8)));

  // Unloading the primary plugin takes its parameters; the rack's stay, right after Brindlex's own.
  processor.unloadNestedPlugin();
  ASSERT_EQ(processor.getParameters().size(), BrindlexAudioProcessor::kOwnParameterCount + 2);
  EXPECT_TRUE(idOf(at(BrindlexAudioProcessor::kOwnParameterCount)).startsWith("hosted_"));
  // The bindings must shrink with the parameters: two are left, both of the insert that was not
  // removed.
  EXPECT_EQ(processor.rackParameterBindings().size(), 2u);
  EXPECT_EQ(processor.rackParameterBindings()[0].slot, high);
}

}  // namespace
}  // namespace brindlex::processor
