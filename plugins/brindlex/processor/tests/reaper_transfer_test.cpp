// The REAPER FX import's transaction on the processor's own callbacks: effects described from a
// fake REAPER's chunks of real zam-plugins VST3 effects, staged by the processor, and the cutover
// or the roll-back in REAPER; and the whole move end to end into the rack, whose sound is
// compared with the same two plugins run directly through JUCE.
#include "brindlex/processor/brindlex_processor.hpp"
#include "brindlex/reaper_import/fx_translation.hpp"
#include "brindlex/reaper_import/import_state.hpp"

#include "brindlex/test_support/eventually.hpp"
#include "brindlex/test_support/private_runtime_directory.hpp"
#include "fake_reaper.hpp"
#include "reaper_import_fixture.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <string>
#include <vector>

// Whatever looks for the daemon here finds this program's own runtime directory, never the user's.
BRINDLEX_TEST_SUPPORT_PRIVATE_RUNTIME_DIRECTORY();

namespace brindlex::processor {
namespace {

// An effect the processor stages and activates as told; it makes no sound of its own.
struct EffectControl {
  // Shared by the test and the fakes made through the factory, so a test can change it after
  // staging has begun.
  bool canProcess = true;
  int alive = 0;
};
// One object serves as adapter, audio role and parameter role, so a role pointer obtained from it
// is valid only as long as the adapter itself.
class FakeEffect final : public NestedPluginAdapter, public NestedAudioRole, public NestedParameterRole {
 public:
  FakeEffect(const NestedPluginSavedState& record, std::shared_ptr<EffectControl> control)
      : saved_(record), control_(std::move(control)) {
    // Paired with the decrement in the destructor, so the count is the number of fakes now living
    // on this control.
    ++control_->alive;
  }
  ~FakeEffect() override { --control_->alive; }
  int kind() const override { return static_cast<int>(saved_.format); }
  juce::String pluginIdentity() const override { return saved_.pluginId; }
  juce::String instanceIdentity() const override { return {}; }
  juce::String lastError() const override { return {}; }
  bool pollHostRequests(HostRequests&) override { return true; }
  const NestedPluginSavedState& savedState() const override { return saved_; }
  // Hands back the record the fake was made from, so its state goes through a capture unchanged.
  // The returned reference is the caller's own record, not the member.
  NestedPluginSavedState& captureSavedState(NestedPluginSavedState& record) override { return record = saved_; }
  NestedAudioRole* audio() override { return this; }
  NestedParameterRole* parameterRole() override { return this; }
  // Activation succeeds whatever the format, which leaves canProcess() as the one way a fake can
  // report that it is not ready.
  bool activate(double, int, int, int, bool) override { return true; }
  void deactivate() override {}
  // Read from the shared control on each call, not fixed at construction.
  bool canProcess() const override { return control_->canProcess; }
  // Succeeds and leaves the buffer untouched, so audio would pass through as it came in.
  bool process(juce::AudioBuffer<float>&, juce::MidiBuffer&, juce::AudioPlayHead*) override { return true; }
  void reset() override {}
  int latencySamples() const override { return 0; }
  uint32_t tailSamples() const override { return 0; }
  const std::vector<NestedParameterDescriptor>& parameters() const override { return list_; }
  bool pushParameterChange(int, float, GesturePhase) override { return false; }
  bool popParameterEvent(HostedParameterEvent&) override { return false; }

 private:
  NestedPluginSavedState saved_;
  std::shared_ptr<EffectControl> control_;
  std::vector<NestedParameterDescriptor> list_;
};

// Builds a processor whose import works against the fake REAPER. Tests drive the transaction by
// calling timerCallback() themselves, so each state can be checked between two ticks. The chain
// starts with Brindlex at 0 and the importable effects at 1 to 3.
class ReaperTransfer : public ReaperImportFixture {
 public:  // the case tables' steps reach the fixture's parts
  // Tests also call this in the middle of a body to start afresh. If a processor is still there,
  // the assignment builds the new one first and destroys the old one afterwards.
  void SetUp() override {
    ReaperImportFixture::SetUp();
    processor = std::make_unique<BrindlexAudioProcessor>();
    // A new control each time, so a case that cleared canProcess cannot affect the next one.
    control = std::make_shared<EffectControl>();
    // Read here, so a derived fixture has to set the flag before SetUp runs.
    if (fakeEffects) {
      const auto factory = [this](const NestedPluginSavedState& record,
                                  const juce::String&) -> ProcessorResult<std::unique_ptr<NestedPluginAdapter>> {
        return std::make_unique<FakeEffect>(record, control);
      };
      // The primary plugin and the inserts have separate factories. Both need the fake, because an
      // import of several effects fills the primary slot first and the rack after it.
      processor->setNestedAdapterFactory(factory);
      processor->setInsertAdapterFactory(factory);
    }
    // Has to be in place before attachImport() below, which is what brings the import into being
    // and fills the import pointer.
    processor->chainTransfer().setImportFactory([this](ReaperFxImport::HostCallbacks callbacks) -> std::unique_ptr<ReaperFxImport> {
      auto made = constructReaperFxImport(std::move(callbacks), options());
      if (!made) return nullptr;
      import = &static_cast<ReaperChainImport&>(**made).state();
      // Moving the unique_ptr does not move the object it owns, so the state pointer taken just
      // before stays valid. It is only borrowed and must not be used after the import is
      // destroyed.
      return std::move(*made);
    });
    processor->prepareToPlay(48000, 64);
    ASSERT_TRUE(processor->chainTransfer().attachImport(editor, &fake::host()));
    ASSERT_NE(import, nullptr);
  }
  // The processor goes first, while the fake REAPER its import talks to is still set up. Resetting
  // is harmless when a test has already destroyed the processor.
  void TearDown() override {
    processor.reset();
    ReaperImportFixture::TearDown();
  }
  // The drop, as the gesture's request delivers it.
  void drop(const std::vector<int>& fx) { import->beginImport(selectionOf(fx)); }
  // Skips the first lines of the probe log. The clamp turns a log shorter than the skip into an
  // empty result instead of an iterator past the end.
  std::vector<std::string> probeTail(size_t after) const {
    const auto lines = probeLines();
    return {lines.begin() + static_cast<std::ptrdiff_t>(std::min(after, lines.size())), lines.end()};
  }
  // One flag per effect in chain order, so index 0 is Brindlex and the imported originals keep
  // their own places.
  std::vector<bool> enabled() const {
    std::vector<bool> states;
    for (const fake::Fx& fx : fake::state().fx) states.push_back(fx.enabled);
    return states;
  }
  // Lists the inserts only. The primary plugin is not among them, so importing Comp and Maxim into
  // an empty Brindlex gives just "Maxim" here.
  juce::String rackNames() const {
    juce::StringArray names;
    const InsertRack& rack = processor->insertRack();
    for (int position = 0; position < rack.insertCount(); ++position) names.add(rack.atPosition(position)->saved.pluginName);
    return names.joinIntoString(",");
  }

  bool fakeEffects = true;
  std::shared_ptr<EffectControl> control;
  std::unique_ptr<BrindlexAudioProcessor> processor;
  ReaperImportState* import = nullptr;
};

TEST_F(ReaperTransfer, ADropWhilePlayingQueuesAndAStopStagesThenCommitsIntoAnEmptyBrindlex) {
  fake::state().playState = 1;
  drop({1, 2});
  EXPECT_EQ(import->transfer, ReaperImportState::Transfer::queued);
  EXPECT_EQ(processor->importNotice(), "Queued until playback stops. Press Esc in the FX list to cancel.");
  // JUCE gives the interval in milliseconds: a queued import polls every 75, a staging one every
  // 20.
  EXPECT_EQ(import->getTimerInterval(), 75);
  import->timerCallback();
  EXPECT_EQ(import->transfer, ReaperImportState::Transfer::queued) << "still playing";

  fake::state().playState = 0;
  import->timerCallback();
  // The single tick that finds playback stopped both leaves the queue and starts staging.
  ASSERT_EQ(import->transfer, ReaperImportState::Transfer::staging) << processor->importNotice();
  EXPECT_EQ(import->getTimerInterval(), 20);
  // The block opens with staging and stays open over the following ticks, so the end of the
  // transfer has to close it.
  EXPECT_EQ(fake::state().openUndoBlocks, 1);
  EXPECT_EQ(processor->facets().hosted.nestedPluginName(), "Comp") << "into an empty Brindlex the first effect becomes the primary plugin";
  EXPECT_EQ(enabled(), (std::vector<bool>{false, true, true, true})) << "Brindlex is bypassed while it stages";

  import->timerCallback();
  // The fakes are ready at once, so the next tick already commits.
  EXPECT_EQ(import->transfer, ReaperImportState::Transfer::idle);
  EXPECT_EQ(rackNames(), "Maxim");
  // Brindlex is back on, the two originals stay in the chain but bypassed, and the unselected
  // effect at 3 is untouched.
  EXPECT_EQ(enabled(), (std::vector<bool>{true, false, false, true}));
  // The order matters. The first call belongs to staging. At the cutover the track is muted before
  // the first original goes off and unmuted only after Brindlex is on again, so the half-switched
  // chain is not heard.
  EXPECT_EQ(fake::state().calls, (std::vector<std::string>{"enable 0=0", "mute=1", "enable 1=0", "enable 2=0", "enable 0=1", "mute=0"}));
  EXPECT_EQ(fake::state().undoSteps, std::vector<std::string>{"Import FX chain into Brindlex (originals bypassed)|2"});
  EXPECT_EQ(fake::state().openUndoBlocks, 0);
  EXPECT_EQ(fake::state().shown, std::vector<int>{0}) << "REAPER's chain shows Brindlex";
  EXPECT_FALSE(processor->chainTransfer().hasStagedTransfer());
  // The owner is the track's GUID and Brindlex's own GUID joined by a colon. GUIDs stay with their
  // effects when the chain is reordered, which indices do not.
  const juce::String owner = guidText(fake::state().trackGuid) + ":" + guidText(fake::guidOf(0));
  EXPECT_TRUE(import->callbacks.isOwnBackup(owner, guidText(fake::guidOf(1))));
  EXPECT_TRUE(import->callbacks.isOwnBackup(owner, guidText(fake::guidOf(2))));
  EXPECT_EQ(probeTail(1), (std::vector<std::string>{
                              "queued until playback stops; originals remain enabled",
                              "staged 2 row(s); waiting for activation, originals still enabled",
                              "undo committed: Import FX chain into Brindlex (originals bypassed)",
                              "audio ready; original bypassed; import committed",
                          }));

  // The backups may sit between the rack and a further selection.
  drop({3});
  import->timerCallback();
  // Playback is stopped, so this drop went straight to staging and the one tick commits it.
  EXPECT_EQ(import->transfer, ReaperImportState::Transfer::idle) << processor->importNotice();
  // The primary slot is already taken by Comp, so a further import is appended to the rack.
  EXPECT_EQ(rackNames(), "Maxim,Comp 2");
  EXPECT_EQ(fake::state().undoSteps.back(), "Import FX into Brindlex (original bypassed)|2");
}

TEST_F(ReaperTransfer, EveryCancellationPutsREAPERBackAsItWas) {
  struct Case {
    const char* label;
    // Runs after the drop has reached staging and before the tick that has to notice the change.
    std::function<void(ReaperTransfer&)> duringStaging;
    const char* error;
    std::vector<std::string> calls;  // REAPER changes after the staging's own bypass of Brindlex
  } cases[] = {
      {"play pressed", [](ReaperTransfer&) { fake::state().playState = 1; },
       "Playback resumed during preparation. The originals were retained.", {"enable 0=1"}},
      {"recording", [](ReaperTransfer&) { fake::state().playState = 5; }, "Recording started. The originals were retained.",
       {"enable 0=1"}},
      {"five seconds pending",
       [](ReaperTransfer& test) {
         // Keeps the staged effects unready. The tick inside the case must leave the transfer
         // pending; the loop's own tick, after the clock has jumped, ends it.
         test.control->canProcess = false;
         test.import->timerCallback();
         // Exactly the limit, so the case also pins down that 5000 ms already counts as too late.
         test.clock->advance(std::chrono::milliseconds(5000));
       },
       "REAPER did not finish preparing the rack in time.", {"enable 0=1"}},
      {"an effect moved", [](ReaperTransfer&) { std::swap(fake::state().fx[2], fake::state().fx[3]); },
       "The selected FX chain changed during transfer.", {"enable 0=1"}},
      {"a source REAPER does not bypass", [](ReaperTransfer&) { fake::state().fx[2].ignoresBypass = true; },
       "REAPER did not bypass the complete selection.", {"mute=1", "enable 1=0", "enable 2=0", "enable 1=1", "enable 0=1", "mute=0"}},
      {"a track that cannot be muted", [](ReaperTransfer&) { fake::state().muteSettable = false; },
       "Could not isolate this track for transfer.", {"enable 0=1"}},
      // The processor refuses the cutover; meanwhile REAPER moved the first bypassed source to
      // the end of the chain, where it is found again by its GUID.
      {"the sound changed, a bypassed source moved",
       [](ReaperTransfer& test) {
         // Changes the processor's sound after staging, which it notices only at the cutover, when
         // the originals are already bypassed. That is why this case has a full roll-back to
         // check.
         test.processor->facets().output.parameterTree().getParameter("dry")->setValueNotifyingHost(0.5f);
         // Fires once effect 2 goes off, when both sources are bypassed. Slots 1 and 3 swap, so
         // Comp is now at 3 and the roll-back must call "enable 3=1" and not "enable 1=1".
         // Switching 2 on again does not fire it, because enabled is then true.
         fake::state().afterSetEnabled = [](int fx, bool enabled) {
           if (fx == 2 && !enabled) std::swap(fake::state().fx[1], fake::state().fx[3]);
         };
       },
       "The destination, monitor or audio format changed; nothing was imported.",
       {"mute=1", "enable 1=0", "enable 2=0", "enable 3=1", "enable 2=1", "enable 0=1", "mute=0"}},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.label);
    // Each row gets its own processor and fake chain, on top of the SetUp that gtest has already
    // run.
    SetUp();
    drop({1, 2});
    ASSERT_EQ(import->transfer, ReaperImportState::Transfer::staging) << processor->importNotice();
    // Drops staging's own "enable 0=0", so the rows list only what the cancellation does.
    fake::state().calls.clear();
    row.duringStaging(*this);
    import->timerCallback();
    EXPECT_EQ(import->transfer, ReaperImportState::Transfer::idle);
    EXPECT_EQ(processor->importNotice(), row.error);
    // Only what was really changed is undone: the source that ignored its bypass gets no enable
    // call, and a track that could not be muted gets no unmute.
    EXPECT_EQ(fake::state().calls, row.calls);
    for (const fake::Fx& fx : fake::state().fx) EXPECT_TRUE(fx.enabled);
    EXPECT_EQ(fake::state().mute, 0);
    // A cancelled transfer still closes its undo block, and leaves one step under its own name.
    EXPECT_EQ(fake::state().undoSteps, std::vector<std::string>{"Brindlex transfer cancelled|2"});
    EXPECT_FALSE(processor->chainTransfer().hasStagedTransfer());
    EXPECT_FALSE(processor->facets().hosted.isNestedLoadPending()) << "the primary plugin staging made is gone";
    const auto lines = probeLines();
    // Guards the size() - 2 below, which would wrap round on a shorter log because the size is
    // unsigned.
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 2], "transfer cancelled; originals retained");
    EXPECT_EQ(lines.back(), "rejected: " + std::string(row.error));
    TearDown();
  }
}

TEST_F(ReaperTransfer, ADropIsRefusedBeforeAnythingChangesWhenItCannotMoveUnchanged) {
  struct Case {
    const char* label;
    std::function<void(ReaperTransfer&)> arrange;
    const char* error;
  } cases[] = {
      {"recording", [](ReaperTransfer&) { fake::state().playState = 4; },
       "Recording is in progress. The take and FX chain have not been changed."},
      {"the rack bypassed", [](ReaperTransfer&) { fake::state().fx[0].enabled = false; },
       "Enable the destination rack before importing."},
      {"an unknown effect", [](ReaperTransfer&) { fake::state().fx[2].config["fx_type"] = "JS"; },
       "FX 3: Only CLAP and VST3 instance imports are supported."},
      {"the sound not neutral", [](ReaperTransfer& test) { test.processor->setNonRealtime(true); },
       "The DAW is rendering or restoring this rack. Nothing was moved."},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.label);
    SetUp();
    // Comes before the drop, unlike the cancellation table, so the condition is already there when
    // the import first looks.
    row.arrange(*this);
    drop({1, 2});
    EXPECT_EQ(import->transfer, ReaperImportState::Transfer::idle);
    EXPECT_EQ(processor->importNotice(), row.error);
    // Not even Brindlex's own bypass may appear, so the refusal has to come before staging starts.
    EXPECT_TRUE(fake::state().calls.empty());
    EXPECT_EQ(fake::state().openUndoBlocks, 0);
    EXPECT_EQ(probeLines().back(), "rejected: " + std::string(row.error));
    TearDown();
  }
  // Esc in the FX list cancels a queued import; any other time it is REAPER's.
  SetUp();
  EXPECT_EQ(windows->send(list, eventOf(reaper::ChainEventKind::escape_key)), reaper::ChainEventAnswer::pass_on);
  fake::state().playState = 1;
  drop({1});
  ASSERT_EQ(import->transfer, ReaperImportState::Transfer::queued);
  EXPECT_EQ(windows->send(list, eventOf(reaper::ChainEventKind::escape_key)), reaper::ChainEventAnswer::consumed);
  EXPECT_EQ(import->transfer, ReaperImportState::Transfer::idle);
  EXPECT_EQ(processor->importNotice(), "Queued import cancelled. The originals are still active.");
  // A queued import has changed nothing in REAPER, so cancelling it needs no roll-back.
  EXPECT_TRUE(fake::state().calls.empty());
}


TEST_F(ReaperTransfer, AQueuedImportEndsWhenTheDestinationChangesAndASelectionOverTheBudgetNeverStarts) {
  fake::state().playState = 1;
  drop({1});
  ASSERT_EQ(import->transfer, ReaperImportState::Transfer::queued);
  // Meanwhile the user loads a plugin into Brindlex.
  NestedPluginSavedState record;
  record.format = kNestedFormatVst3;
  record.bundlePath = "/usr/lib/vst3/ZamCompX2.vst3";
  record.pluginName = "Loaded by hand";
  // Fills the primary slot that was empty when the import was queued, so the destination is no
  // longer the one the drop was meant for.
  ASSERT_TRUE(processor->loadNestedPlugin(record, true).has_value());
  fake::state().playState = 0;
  import->timerCallback();
  EXPECT_EQ(import->transfer, ReaperImportState::Transfer::idle);
  EXPECT_EQ(processor->importNotice(), "The destination changed while waiting for playback to stop.");
  // The destination is compared before staging, so no undo block was opened that would need
  // closing.
  EXPECT_EQ(fake::state().openUndoBlocks, 0);
  EXPECT_FALSE(import->isTimerRunning());

  // Four states of 8 MiB are more than the 40 MiB one selection may carry once converted.
  SetUp();
  juce::MemoryOutputStream full;
  // The pieces add up to exactly kReaperStateByteLimit: 8 bytes for two integers, the limit less
  // 80 of payload, 8 for two more integers and 64 of second payload. Each state is thus as large
  // as one may be, and only their sum can break the budget.
  full.writeInt(static_cast<int>(kReaperStateByteLimit - 16 - 64));
  full.writeInt(1);
  full.writeRepeatedByte(3, kReaperStateByteLimit - 16 - 64);
  full.writeInt(64);
  full.writeInt(0);
  full.writeRepeatedByte(5, 64);
  const std::string chunk = reaperBase64(full.getMemoryBlock());
  fake::state().fx.push_back(vst3Fx(4, "ZamCompX2", "Comp 3"));
  // The list holds one selection flag per effect, so it has to grow with the chain.
  list->selected.assign(fake::state().fx.size(), false);
  for (size_t fx = 1; fx <= 4; ++fx) fake::state().fx[fx].config["vst_chunk"] = chunk;
  // Three pass the import's budget and reach staging (where the processor applies its own).
  drop({1, 2, 3});
  // One step without a timer tick shows that the drop itself opened an undo block and closed it
  // again, so the selection got past the import's own budget check.
  EXPECT_EQ(fake::state().undoSteps.size(), 1u);
  EXPECT_NE(processor->importNotice(), "The selection exceeds the bounded state budget.");
  SetUp();
  // SetUp restored the chain of four, so the fifth effect has to be added again.
  fake::state().fx.push_back(vst3Fx(4, "ZamCompX2", "Comp 3"));
  list->selected.assign(fake::state().fx.size(), false);
  for (size_t fx = 1; fx <= 4; ++fx) fake::state().fx[fx].config["vst_chunk"] = chunk;
  drop({1, 2, 3, 4});
  EXPECT_EQ(import->transfer, ReaperImportState::Transfer::idle);
  EXPECT_EQ(processor->importNotice(), "The selection exceeds the bounded state budget.");
  EXPECT_TRUE(fake::state().calls.empty());
}

TEST_F(ReaperTransfer, AnUndoBlockLeftOpenIsClosedOnceAndOnlyWhileTheProjectIsOpen) {
  // The project closed while staging: the transfer is cancelled, its undo block left alone.
  drop({1});
  ASSERT_EQ(import->transfer, ReaperImportState::Transfer::staging) << processor->importNotice();
  fake::state().projectValid = false;
  import->timerCallback();
  EXPECT_EQ(import->transfer, ReaperImportState::Transfer::idle);
  EXPECT_EQ(processor->importNotice(), "The target changed during transfer.");
  // No step may be recorded, since the block belonged to a project that is gone.
  EXPECT_TRUE(fake::state().undoSteps.empty());
  const auto lines = probeLines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "undo skipped: project no longer valid"), lines.end());

  // The processor goes while an import stages: the block is closed as interrupted.
  SetUp();
  drop({1});
  ASSERT_EQ(import->transfer, ReaperImportState::Transfer::staging);
  // No further tick can come, so the destruction itself has to end the open transfer. The later
  // reset in TearDown then finds an empty pointer.
  processor.reset();
  EXPECT_EQ(fake::state().undoSteps, std::vector<std::string>{"Brindlex transfer interrupted (originals retained)|2"});
  EXPECT_EQ(fake::state().openUndoBlocks, 0);
  EXPECT_EQ(windows->hintsAlive, 0) << "detached";
}

// ---- end to end ----------------------------------------------------------------------------------

class ReaperTransferOfRealEffects : public ReaperTransfer {
 public:
  // Set in the constructor because gtest calls SetUp after it. Without the fake factories the
  // processor loads the plugins through its own.
  ReaperTransferOfRealEffects() { fakeEffects = false; }
};

// A test signal that the compressor and the maximiser both work on: a loud chord with a swell.
void fillBlock(juce::AudioBuffer<float>& buffer, int64_t start) {
  // A sample depends only on its channel and absolute frame. Two buffers filled from the same
  // start are therefore identical, and successive blocks join without a jump.
  for (int channel = 0; channel < buffer.getNumChannels(); ++channel) {
    for (int frame = 0; frame < buffer.getNumSamples(); ++frame) {
      const double t = static_cast<double>(start + frame) / 48000.0;
      // Runs between 0.2 and 1.0. Taking the absolute value of a 1.5 Hz sine gives three swells a
      // second.
      const double swell = 0.2 + 0.8 * std::abs(std::sin(2 * juce::MathConstants<double>::pi * 1.5 * t));
      // Channel 0 carries 220 Hz and channel 1 carries 330 Hz, so swapped channels would show.
      // With the 277 Hz part the sum stays within 1.5, and 0.6 times that keeps the signal below
      // 0.9.
      const double tone = std::sin(2 * juce::MathConstants<double>::pi * (220.0 + 110.0 * channel) * t) +
                          0.5 * std::sin(2 * juce::MathConstants<double>::pi * 277.0 * t);
      buffer.setSample(channel, frame, static_cast<float>(0.6 * swell * tone));
    }
  }
}

TEST_F(ReaperTransferOfRealEffects, TwoZamEffectsMoveIntoTheRackAndSoundAsTheyDoRunDirectly) {
  drop({1, 2});
  // The staged plugins load and activate on the processor's own ticks; the import's timer ends
  // the transaction once they run. The import's clock stands still, so that a slow machine never
  // meets its five seconds (another test's subject); 20 s is only the net.
  (void)test_support::eventually(
      [&] {
        // Idle is also where a rejected or cancelled import ends, so this only stops the waiting.
        // The undo step checked below tells a commit from a failure.
        if (import->transfer == ReaperImportState::Transfer::idle) return true;
        deliverPostedMessages();
        return false;
      },
      std::chrono::seconds(20));
  // The result of the wait is discarded, so a timeout shows up here.
  ASSERT_EQ(import->transfer, ReaperImportState::Transfer::idle);
  ASSERT_EQ(fake::state().undoSteps, std::vector<std::string>{"Import FX chain into Brindlex (originals bypassed)|2"})
      << processor->importNotice();
  // Loaded plugins go by their own names.
  EXPECT_EQ(processor->facets().hosted.nestedPluginName(), "ZamCompX2");
  EXPECT_EQ(rackNames(), "ZaMaximX2");
  EXPECT_EQ(enabled(), (std::vector<bool>{true, false, false, true}));

  // The same two plugins through JUCE, restored from the same chunks.
  juce::VST3PluginFormat format;
  std::vector<std::unique_ptr<juce::AudioPluginInstance>> direct;
  for (const int fx : {1, 2}) {
    // Still possible after the import, because the originals remain in the chain and are only
    // bypassed.
    const auto record = import->describeFx(fx);
    ASSERT_TRUE(record.has_value()) << record.error().text();
    juce::OwnedArray<juce::PluginDescription> found;
    format.findAllTypesForFile(found, record->bundlePath);
    // Exactly one type per bundle, so found[0] below is certain to be the effect meant.
    ASSERT_EQ(found.size(), 1);
    juce::String error;
    // Same rate and block size as the processor was prepared with; otherwise the two paths could
    // differ for reasons unrelated to the import.
    auto instance = format.createInstanceFromDescription(*found[0], 48000, 64, error);
    ASSERT_NE(instance, nullptr) << error;
    instance->setStateInformation(record->opaqueState.getData(), static_cast<int>(record->opaqueState.getSize()));
    instance->prepareToPlay(48000, 64);
    direct.push_back(std::move(instance));
  }
  juce::AudioBuffer<float> moved(2, 64);
  juce::AudioBuffer<float> expected(2, 64);
  juce::MidiBuffer midi;
  double largest = 0;
  double difference = 0;
  // 300 blocks of 64 frames are 19200 frames, or 0.4 s at 48 kHz. One swell lasts a third of a
  // second, so the effects meet both its quiet and its loud part.
  for (int64_t block = 0; block < 300; ++block) {
    fillBlock(moved, block * 64);
    fillBlock(expected, block * 64);
    processor->processBlock(moved, midi);
    // The instances work on one buffer in turn, in chain order, just as the primary plugin comes
    // before the insert in the moved chain.
    for (auto& instance : direct) {
      // Keeps events that one plugin may have left in the buffer from reaching the next.
      midi.clear();
      instance->processBlock(expected, midi);
    }
    midi.clear();
    for (int channel = 0; channel < 2; ++channel) {
      for (int frame = 0; frame < 64; ++frame) {
        largest = std::max(largest, static_cast<double>(std::abs(expected.getSample(channel, frame))));
        difference = std::max(difference, static_cast<double>(std::abs(expected.getSample(channel, frame) - moved.getSample(channel, frame))));
      }
    }
  }
  // Two silent paths would also agree perfectly, so the direct one must be shown to produce a
  // signal.
  EXPECT_GT(largest, 0.05) << "the chain makes sound";
  EXPECT_LE(difference, 1e-6) << "the moved chain sounds as the plugins run directly";
  // And the plugins do change the sound, so the comparison can fail.
  juce::AudioBuffer<float> input(2, 64);
  // 299 is the last block of the loop, so this is the dry input of exactly what expected still
  // holds.
  fillBlock(input, 299 * 64);
  double changed = 0;
  for (int frame = 0; frame < 64; ++frame) changed = std::max(changed, static_cast<double>(std::abs(input.getSample(0, frame) - expected.getSample(0, frame))));
  EXPECT_GT(changed, 1e-3);
  for (auto& instance : direct) instance->releaseResources();
}

}  // namespace
}  // namespace brindlex::processor
