// The editor mode change, with a factory of the test's own standing in for the separate-process
// kind: what the running plugin keeps, and how a plugin of the other mode that fails gives way.
#include "brindlex/processor/brindlex_processor.hpp"
#include "brindlex/plugin_kinds/testing/result_text.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <vector>

namespace brindlex::processor {
namespace {

using namespace std::chrono_literals;

// Taken from the processor's own constant, so the tests that step the clock around the deadline
// follow it if it changes.
constexpr std::chrono::milliseconds kDeadline{static_cast<std::int64_t>(BrindlexAudioProcessor::kModeChangeDeadlineMs)};

// How the plugins the factory makes behave, and what happened to them.
struct ModeWorld {
  int made = 0;
  int blocks = 0;
  // Read on each canProcess() call, so a change also reaches plugins that already exist.
  bool sharedCanProcess = true;  // a "Shared" plugin is able to process at once
  // Read only while a plugin is being constructed, so it has to be set before the mode change
  // makes the "Shared" plugin.
  bool sharedChangesIds = false;
  bool refuseShared = false;
  bool refuseAll = false;
  bool captureWorks = true;
};

// A plugin whose one control's value travels in its state, as a real plugin's would.
class ModePlugin final : public NestedPluginAdapter, public NestedAudioRole, public NestedParameterRole, public NestedStateRole {
 public:
  // The record is copied and then completed. The world is held by reference and must outlive the
  // plugin.
  ModePlugin(const NestedPluginSavedState& record, ModeWorld& world) : saved(record), world_(world) {
    saved.pluginId = "org.test.mode";
    // Filled in only when empty, so a record that comes from a capture keeps its own path; the
    // same goes for the bridge identities below.
    if (saved.bundlePath.isEmpty()) saved.bundlePath = "/plugins/Mode.clap";
    if (saved.bridgeIdentities.getSize() == 0) saved.bridgeIdentities = juce::MemoryBlock("ids", 3);
    // The state is the control's value as text: "0.7" gives 0.7, and a record without state starts
    // at the default 0.5.
    const float drive = record.opaqueState.getSize() > 0 ? record.opaqueState.toString().getFloatValue() : 0.5f;
    // Id 11 in place of 1 gives the "Shared" plugin a different control identity from the one it
    // replaces, which the "other ids" case expects to be refused.
    const uint32_t firstId = saved.privateEditor && world.sharedChangesIds ? 11 : 1;
    list = {{firstId, 0.5f, drive, 0, "Drive", ""}, {2, 0.0f, 0.0f, 4, "Mode", ""}};
  }
  int kind() const override { return kNestedFormatClap; }
  juce::String pluginIdentity() const override { return saved.pluginId; }
  juce::String instanceIdentity() const override { return "instance-1"; }
  juce::String lastError() const override { return {}; }
  bool pollHostRequests(HostRequests&) override { return true; }
  const NestedPluginSavedState& savedState() const override { return saved; }
  // Hands out the record as it was at construction. A control moved since then shows up only
  // through captureFreshState(), which writes the current value into the state.
  NestedPluginSavedState& captureSavedState(NestedPluginSavedState& record) override { return record = saved; }
  NestedAudioRole* audio() override { return this; }
  NestedParameterRole* parameterRole() override { return this; }
  NestedStateRole* stateRole() override { return this; }

  bool activate(double, int, int, int, bool) override { return active = true; }
  void deactivate() override { active = false; }
  // A plugin in the ordinary mode can process whatever the flag says. That lets the restored
  // plugin start even while the flag holds back the "Shared" one.
  bool canProcess() const override { return !saved.privateEditor || world_.sharedCanProcess; }
  bool process(juce::AudioBuffer<float>&, juce::MidiBuffer&, juce::AudioPlayHead*) override {
    ++world_.blocks;
    ++blocks;
    return true;
  }
  void reset() override {}
  int latencySamples() const override { return 0; }
  uint32_t tailSamples() const override { return 0; }

  const std::vector<NestedParameterDescriptor>& parameters() const override { return list; }
  // The position is an index into the list, not a control id: Drive is at 0 under either id.
  bool pushParameterChange(int position, float value, GesturePhase) override {
    list[static_cast<size_t>(position)].value = value;
    return true;
  }
  bool popParameterEvent(HostedParameterEvent&) override { return false; }

  // Writes Drive's current value into a copy of the record, so 0.7 becomes the three bytes "0.7"
  // that the next plugin's constructor parses; the plugin's own record stays as it was. The
  // failure carries no text, so the wording the capture test expects comes from the processor.
  ProcessorResult<NestedPluginSavedState> captureFreshState() override {
    if (!world_.captureWorks) return processorFailure({});
    NestedPluginSavedState record = saved;
    record.opaqueState.replaceAll(juce::String(list[0].value).toRawUTF8(), juce::String(list[0].value).length());
    return record;
  }
  bool takeProjectDirty() override { return false; }

  NestedPluginSavedState saved;
  std::vector<NestedParameterDescriptor> list;
  bool active = false;
  // Starts at zero for each plugin, so a count of 1 after one block shows that this very plugin
  // processed it, not its predecessor.
  int blocks = 0;

 private:
  ModeWorld& world_;
};

// Each test starts with a running plugin in the ordinary mode whose Drive is at 0.7. That differs
// from the default 0.5, so a plugin made without the captured state would be noticed.
class ModeChange : public ::testing::Test {
 protected:
  void SetUp() override {
    // One factory serves both ordinary loads and mode changes; the record's privateEditor flag
    // tells them apart and picks the refusal text. The return type is spelled out because the
    // branches return different types.
    const auto factory = [this](const NestedPluginSavedState& record, const juce::String&) -> ProcessorResult<std::unique_ptr<NestedPluginAdapter>> {
      if (world.refuseAll || (record.privateEditor && world.refuseShared)) {
        return processorFailure(record.privateEditor ? "The shared host would not start." : "The plugin would not load again.");
      }
      // Counted after the refusals, so it holds only plugins that were really made.
      ++world.made;
      return std::make_unique<ModePlugin>(record, world);
    };
    // The factories, the clock and the playback settings are in place before the load, so the
    // first plugin already comes from this factory.
    processor.setNestedAdapterFactory(factory);
    processor.setModeAdapterFactory(factory);
    processor.setClock(clock);
    processor.prepareToPlay(48000, 128);
    juce::String error;
    ASSERT_TRUE(into(processor.facets().hosted.loadNestedClapPlugin("/plugins/Mode.clap", false), error)) << error;
    ASSERT_TRUE(processor.isNestedPluginRunning());
    drive().setValueNotifyingHost(0.7f);
  }
  // The processor's own parameters come first, so the hosted plugin's first control sits at the
  // index equal to their count.
  juce::AudioProcessorParameter& drive() { return *processor.getParameters()[BrindlexAudioProcessor::kOwnParameterCount]; }
  // Null when no plugin is left, which the "recovery refused" case relies on; other callers check
  // before they dereference.
  ModePlugin* plugin() { return dynamic_cast<ModePlugin*>(processor.nestedParameters()); }
  void runBlock() {
    juce::AudioBuffer<float> buffer(2, 128);
    buffer.clear();
    juce::MidiBuffer midi;
    processor.processBlock(buffer, midi);
  }

  juce::ScopedJuceInitialiser_GUI juce;
  // Declared before the processor, so it is destroyed after it: the plugins the processor owns
  // refer to this world.
  ModeWorld world;
  // Time moves only when a test advances this clock, so a deadline cannot pass by itself on a slow
  // machine.
  std::shared_ptr<base::ManualClock> clock = std::make_shared<base::ManualClock>();
  BrindlexAudioProcessor processor;
};

TEST_F(ModeChange, TheOtherModesPluginKeepsTheControlsAndTheDawsParameters) {
  juce::AudioProcessorParameter* parameter = &drive();
  const int madeBefore = world.made;
  int captured = 0;
  juce::String message;
  // The "Shared" plugin can process at once here, so the change is finished when the request
  // returns: the callback has run once and nothing is pending.
  ASSERT_TRUE(into(processor.facets().mode.requestEditorModeChange(true, [&] { ++captured; }), message)) << message;
  EXPECT_TRUE(message.isEmpty());
  EXPECT_EQ(captured, 1);
  EXPECT_EQ(world.made, madeBefore + 1);
  EXPECT_FALSE(processor.isModeChangePending());
  ASSERT_NE(plugin(), nullptr);
  EXPECT_TRUE(plugin()->saved.privateEditor);
  EXPECT_TRUE(processor.facets().hosted.usesPrivateEditor());
  EXPECT_FLOAT_EQ(plugin()->list[0].value, 0.7f) << "the captured sound came along";
  EXPECT_EQ(&drive(), parameter) << "the DAW keeps its parameters";
  EXPECT_FLOAT_EQ(drive().getValue(), 0.7f);
  EXPECT_TRUE(plugin()->active);
  runBlock();
  EXPECT_EQ(plugin()->blocks, 1) << "the new plugin processes";
  EXPECT_TRUE(processor.facets().hosted.hostedAudioStatusText().isEmpty());

  // Asking for the mode in use changes nothing.
  EXPECT_TRUE(into(processor.facets().mode.requestEditorModeChange(true, {}), message));
  // Still one more than before the first request, so the repeated request made no plugin.
  EXPECT_EQ(world.made, madeBefore + 1);
}

TEST_F(ModeChange, APluginThatFailsGivesWayToTheCapturedState) {
  const struct {
    const char* name;
    bool changeIds;
    bool refuseShared;
    bool refuseRecovery;
    const char* message;
    const char* status;
    bool pluginLeft;
  } cases[] = {
      {"other ids", true, false, false,
       "Mode unchanged; restoring your edits. Restored plugin changed its control identities or parameter layout.",
       "Mode unchanged; your edits were restored. Restored plugin changed its control identities or parameter layout.", true},
      {"refused", false, true, false, "Mode unchanged; restoring your edits. The shared host would not start.",
       "Mode unchanged; your edits were restored. The shared host would not start.", true},
      {"recovery refused", false, true, true,
       "Audio stopped. Your captured edits are retained in project state; save the project before retrying. The shared host "
       "would not start. Recovery failed: The plugin would not load again.",
       "Audio stopped. Your captured edits are retained in project state; save the project before retrying. The shared host "
       "would not start. Recovery failed: The plugin would not load again.",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Assigned in place, so the reference held by the plugin of the previous case stays valid
    // while the flags and counts start afresh.
    world = ModeWorld{};
    juce::String error;
    // Loaded before the failure flags are set, so each case begins with a working plugin in the
    // ordinary mode, whatever the case before it left.
    ASSERT_TRUE(into(processor.facets().hosted.loadNestedClapPlugin("/plugins/Mode.clap", false), error)) << error;
    drive().setValueNotifyingHost(0.7f);
    world.sharedChangesIds = c.changeIds;
    world.refuseShared = c.refuseShared;
    // Refuses the return to the old mode as well. The factory words the two refusals differently,
    // so the expected message shows both, the "Shared" one first.
    if (c.refuseRecovery) world.refuseAll = true;
    juce::String message;
    EXPECT_FALSE(into(processor.facets().mode.requestEditorModeChange(true, {}), message));
    EXPECT_EQ(message, c.message);
    EXPECT_FALSE(processor.isModeChangePending());
    runBlock();
    // Read after a block has run: the request's message says the edits are being restored, while
    // this status says they were.
    EXPECT_EQ(processor.facets().hosted.hostedAudioStatusText(), c.status);
    ASSERT_EQ(plugin() != nullptr, c.pluginLeft);
    if (c.pluginLeft) {
      EXPECT_FALSE(plugin()->saved.privateEditor) << "back in the previous mode";
      EXPECT_FLOAT_EQ(plugin()->list[0].value, 0.7f) << "with the captured sound";
      EXPECT_EQ(plugin()->blocks, 1);
    } else {
      EXPECT_EQ(processor.nestedSavedState().opaqueState.toString(), "0.7") << "the capture stays for the next save";
    }
  }
}

TEST_F(ModeChange, APluginThatNeverStartsIsAbandonedAtTheDeadline) {
  // The running plugin is in the ordinary mode and ignores this flag; only the replacement is held
  // back.
  world.sharedCanProcess = false;
  juce::String message;
  // Success here means only that the change has begun; it stays pending because the replacement
  // cannot process yet.
  ASSERT_TRUE(into(processor.facets().mode.requestEditorModeChange(true, {}), message)) << message;
  EXPECT_TRUE(processor.isModeChangePending());
  juce::String error;
  EXPECT_FALSE(into(processor.facets().hosted.loadNestedClapPlugin("/plugins/Other.clap", false), error));
  EXPECT_EQ(error, "Please wait for the editor mode change to finish.");
  EXPECT_FALSE(into(processor.facets().mode.requestEditorModeChange(false, {}), message));
  EXPECT_EQ(message, "Editor mode is unavailable while the instrument is loading or changing state.");

  // One millisecond short of the deadline the change must still wait; the two added below put the
  // clock one millisecond past it. The timer callback is called by hand to make the processor look
  // at the clock.
  clock->advance(kDeadline - 1ms);
  processor.timerCallback();
  EXPECT_TRUE(processor.isModeChangePending()) << "still within its time";
  clock->advance(2ms);
  processor.timerCallback();
  EXPECT_FALSE(processor.isModeChangePending());
  ASSERT_NE(plugin(), nullptr);
  EXPECT_FALSE(plugin()->saved.privateEditor);
  runBlock();
  EXPECT_EQ(processor.facets().hosted.hostedAudioStatusText(), "Mode unchanged; your edits were restored. The replacement instrument did not finish starting.");
}

// While a change is pending the rack stays as the change captured it: no insert is added, removed,
// bypassed or moved; once the change is over, the rack takes changes again.
TEST_F(ModeChange, WhileAChangeIsPendingTheRackIsLeftAsItIs) {
  processor.setInsertAdapterFactory([this](const NestedPluginSavedState& record, const juce::String&) {
    auto insert = std::make_unique<ModePlugin>(record, world);
    // Set after construction, so the insert's control keeps its default, which is the same 0.5.
    insert->saved.opaqueState = juce::MemoryBlock("0.5", 3);  // the rack keeps only an effect with a state
    return insert;
  });
  juce::String error;
  ASSERT_TRUE(into(processor.facets().rack.add("/plugins/First.clap"), error)) << error;
  ASSERT_TRUE(into(processor.facets().rack.add("/plugins/Second.clap"), error)) << error;
  const auto& rack = processor.insertRack();
  // Copied out, because the positions are expected to change later while the slot names go on
  // identifying the inserts.
  const juce::String first = rack.atPosition(0)->slot;
  const juce::String second = rack.atPosition(1)->slot;
  const uint64_t revision = processor.facets().rack.revision();

  world.sharedCanProcess = false;
  juce::String message;
  ASSERT_TRUE(into(processor.facets().mode.requestEditorModeChange(true, {}), message)) << message;
  ASSERT_TRUE(processor.isModeChangePending());
  EXPECT_FALSE(into(processor.facets().rack.add("/plugins/Third.clap"), error));
  EXPECT_EQ(error, "Load the primary plug-in first; a rack can hold up to eight stereo effects.");
  // Gives no result to check, so the insert count below shows that nothing was removed.
  processor.facets().rack.remove(first);
  // The result tells only that the insert exists; that the bypass did not take effect is checked
  // on the rack itself below.
  EXPECT_TRUE(processor.facets().rack.setBypass(first, true)) << "the insert is there";
  EXPECT_FALSE(processor.facets().rack.move(second, first));
  EXPECT_EQ(rack.insertCount(), 2);
  EXPECT_EQ(rack.atPosition(0)->slot, first);
  EXPECT_FALSE(rack.atPosition(0)->bypass);
  EXPECT_EQ(processor.facets().rack.revision(), revision);

  clock->advance(kDeadline + 1ms);
  processor.timerCallback();
  ASSERT_FALSE(processor.isModeChangePending());
  // Puts the second insert in the first one's place, so the order becomes second, first.
  EXPECT_TRUE(processor.facets().rack.move(second, first));
  EXPECT_EQ(rack.atPosition(0)->slot, second);
  processor.facets().rack.remove(first);
  EXPECT_EQ(rack.insertCount(), 1);
}

TEST_F(ModeChange, IsRefusedWhenTheSoundCannotBeCaptured) {
  world.captureWorks = false;
  const int madeBefore = world.made;
  juce::String message;
  EXPECT_FALSE(into(processor.facets().mode.requestEditorModeChange(true, {}), message));
  EXPECT_EQ(message, "Could not preserve the current sound and controls. Mode unchanged.");
  // The capture comes before the replacement is made, so a failed capture costs no plugin and the
  // old one keeps running.
  EXPECT_EQ(world.made, madeBefore);
  ASSERT_NE(plugin(), nullptr);
  EXPECT_TRUE(plugin()->active) << "the running plugin is untouched";
  runBlock();
  EXPECT_EQ(plugin()->blocks, 1);
}

// The separate-process kind is what the factory makes of a "Shared" record; without its host
// program it says so.
TEST(ModeChangeFactory, SharedRecordsGoToTheSeparateProcessKind) {
  NestedPluginSavedState record;
  record.bundlePath = "/plugins/Mode.clap";
  record.privateEditor = true;
  const juce::File missing = juce::File::getSpecialLocation(juce::File::tempDirectory).getChildFile("no-native-host-here");
  // The variable points to a path with no program, so the result does not depend on whether a host
  // is installed on the machine.
  ASSERT_EQ(setenv("BRINDLEX_NATIVE_HOST_EXECUTABLE", missing.getFullPathName().toRawUTF8(), 1), 0);
  const auto made = makeModeAdapter(record, "identity", base::steady_clock());
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().message, "The matching isolated native host is not installed. Brindlex looked for it at " +
                                      missing.getFullPathName() + " (named by BRINDLEX_NATIVE_HOST_EXECUTABLE).");
  // The environment belongs to the whole process, so the variable is removed before other tests
  // run.
  unsetenv("BRINDLEX_NATIVE_HOST_EXECUTABLE");
}

}  // namespace
}  // namespace brindlex::processor
