// The rack of stereo inserts: edits through the processor with their order words, budgets and
// latencies, the dry alignment to the sample, the saved form with its refusals, and the zam-plugins
// VST3 effects as real inserts.
#include "brindlex/processor/brindlex_processor.hpp"
#include "brindlex/processor/insert_rack.hpp"
#include "brindlex/processor/processor_rack.hpp"
#include "brindlex/plugin_kinds/testing/result_text.hpp"

#include <gtest/gtest.h>

#include <map>

namespace brindlex::processor {
namespace {

// An effect that delays its input by its latency, with a chosen state size and parameter count.
struct FakeEffectSettings {
  // Read at two different times: latencySamples() reports the current value at once, while the
  // delay in process() keeps the length that activate() read. A test therefore sets it before
  // adding the effect, so that the reported and the real delay agree.
  int latency = 0;
  // Read at each capture, not at construction, so a test can add an effect with one state size and
  // let it grow, shrink or fall silent before the next save.
  size_t stateBytes = 16;
  // Read once, in the constructor. Changing it later leaves running effects as they are and shows
  // up in the next ones made, which is how a restore can be pushed over the parameter limit while
  // the present rack stays small.
  size_t parameterCount = 1;
  // Counted by reset() and process(). The counts live here and not in the effect because the
  // processor owns the effect, while the test keeps a shared hold on these settings.
  int resets = 0;
  int blocks = 0;
  bool missing = false;  // the factory cannot make it any more
};

// Plays the adapter and both of its roles in one object, so audio() and parameterRole() hand out
// this object itself and live as long as it does. Its behaviour comes from the shared settings,
// which the test can change after the processor has taken the adapter.
class FakeEffect final : public NestedPluginAdapter, public NestedAudioRole, public NestedParameterRole {
 public:
  // Starts from the record it is given, so format and bundle path survive, then puts a fixed id
  // and name over it. The parameter list is sized here and never again.
  FakeEffect(const NestedPluginSavedState& record, std::shared_ptr<FakeEffectSettings> settings) : settings_(std::move(settings)) {
    saved_ = record;
    saved_.pluginId = "fake.effect";
    saved_.pluginName = "Fake";
    list_.resize(settings_->parameterCount);
  }
  int kind() const override { return static_cast<int>(saved_.format); }
  juce::String pluginIdentity() const override { return {}; }
  juce::String instanceIdentity() const override { return {}; }
  juce::String lastError() const override { return {}; }
  // Assigns an empty request set and then yields true through the comma operator: the poll
  // succeeds and the effect asks the host for nothing.
  bool pollHostRequests(HostRequests& requests) override { return requests = {}, true; }
  const NestedPluginSavedState& savedState() const override { return saved_; }
  // Resizes the state to the size the settings hold now; bytes added by growth are zero, and a
  // size of 0 gives the empty state that the rack refuses as stateless. The three identity bytes
  // are there so that the restore test can show that an insert drops them.
  NestedPluginSavedState& captureSavedState(NestedPluginSavedState& record) override {
    saved_.opaqueState.setSize(settings_->stateBytes, true);
    saved_.bridgeIdentities = juce::MemoryBlock("ids", 3);
    return record = saved_;
  }
  NestedAudioRole* audio() override { return this; }
  NestedParameterRole* parameterRole() override { return this; }
  bool activate(double, int, int, int, bool) override {
    activeLatency_ = settings_->latency;
    // Two channels of equal length share one vector. The extra slot per channel keeps it from
    // being empty at latency 0; process() uses the first 2 * latency floats.
    line_.assign(static_cast<size_t>(2 * (activeLatency_ + 1)), 0.0f);
    position_ = 0;
    return true;
  }
  void deactivate() override {}
  bool process(juce::AudioBuffer<float>& audio, juce::MidiBuffer&, juce::AudioPlayHead*) override {
    ++settings_->blocks;
    const int length = activeLatency_;  // the delay line is the one sized at activation
    // With no latency the audio passes through untouched. The return also keeps the modulo below
    // from dividing by zero.
    if (length == 0) return true;
    for (int channel = 0; channel < 2; ++channel) {
      float* data = audio.getWritePointer(channel);
      float* line = line_.data() + channel * length;
      int index = position_;
      for (int sample = 0; sample < audio.getNumSamples(); ++sample) {
        // The swap stores the new sample and takes out the one stored a full turn earlier, which
        // is a delay of exactly `length`. With length 3, samples 0 to 2 come out as the initial
        // zeros, and sample 3 meets index 0 again and gets sample 0.
        std::swap(data[sample], line[index]);
        index = (index + 1) % length;
      }
      // The position moves on after the second channel alone. Storing it after the first would
      // start the second channel at another index, and the two would drift apart whenever the
      // block size is not a multiple of the latency.
      if (channel == 1) position_ = index;
    }
    return true;
  }
  // Counts the call and leaves the delay line as it is, so samples held before a reset still come
  // out after it.
  void reset() override { ++settings_->resets; }
  int latencySamples() const override { return settings_->latency; }
  uint32_t tailSamples() const override { return 0; }
  const std::vector<NestedParameterDescriptor>& parameters() const override { return list_; }
  bool pushParameterChange(int, float, GesturePhase) override { return false; }
  bool popParameterEvent(HostedParameterEvent&) override { return false; }

 private:
  std::shared_ptr<FakeEffectSettings> settings_;
  NestedPluginSavedState saved_;
  std::vector<NestedParameterDescriptor> list_;
  std::vector<float> line_;
  int activeLatency_ = 0;
  int position_ = 0;
};

// Every effect named by its bundle file's name gets its own settings.
struct FakeEffects {
  std::map<juce::String, std::shared_ptr<FakeEffectSettings>> byName;
  // Makes the settings on first use, so a test can configure an effect before it is added or reach
  // it afterwards under the same name. Effects of one name share one entry, also across processors
  // that were given this factory, so their block and reset counts add up.
  std::shared_ptr<FakeEffectSettings> operator[](const juce::String& name) {
    auto& entry = byName[name];
    if (entry == nullptr) entry = std::make_shared<FakeEffectSettings>();
    return entry;
  }
  InsertAdapterFactory factory() {
    // The factory holds a plain pointer to this object, which must stay alive for as long as a
    // processor may still make inserts. A name is taken from the bundle path: "/plugins/A.vst3"
    // looks up "A". A missing effect fails here, before any adapter exists.
    return [this](const NestedPluginSavedState& saved, const juce::String&) -> ProcessorResult<std::unique_ptr<NestedPluginAdapter>> {
      auto settings = (*this)[juce::File(saved.bundlePath).getFileNameWithoutExtension()];
      if (settings->missing) return processorFailure("The plug-in file is missing.");
      return std::make_unique<FakeEffect>(saved, settings);
    };
  }
};

// A processor with a fake primary loaded and fake inserts at hand, ready for rack edits at 48000
// Hz in blocks of 64. Tests that need a second processor call prepare() on it, and both then draw
// on the same effect settings.
class Rack : public ::testing::Test {
 protected:
  void SetUp() override { prepare(processor); }
  // A processor with the fake primary running and the fake effects as its insert factory.
  void prepare(BrindlexAudioProcessor& target) {
    // Both factories are set before the primary is loaded, as the load already makes an adapter.
    // The load has to succeed before a test edits the rack, because an add without a primary is
    // refused.
    target.setNestedAdapterFactory([this](const NestedPluginSavedState& record, const juce::String&) {
      return std::make_unique<FakeEffect>(record, primary);
    });
    target.setInsertAdapterFactory(effects.factory());
    target.prepareToPlay(48000, 64);
    juce::String error;
    ASSERT_TRUE(into(target.facets().hosted.loadNestedClapPlugin("/plugins/Primary.clap", false), error)) << error;
  }
  juce::String add(const juce::String& name) {
    juce::String error;
    EXPECT_TRUE(into(processor.facets().rack.add("/plugins/" + name + ".vst3"), error)) << error;
    const InsertRack& rack = processor.insertRack();
    // An add appends, so the new insert is the one at the last position. Its slot identity is
    // returned because it stays the same through later moves, while positions do not.
    return rack.atPosition(rack.insertCount() - 1)->slot;
  }
  // The names of the inserts in rack order.
  juce::String order() const { return orderOf(processor); }
  static juce::String orderOf(const BrindlexAudioProcessor& target) {
    juce::StringArray names;
    const InsertRack& rack = target.insertRack();
    for (int position = 0; position < rack.insertCount(); ++position) {
      names.add(juce::File(rack.atPosition(position)->saved.bundlePath).getFileNameWithoutExtension());
    }
    return names.joinIntoString(",");
  }
  // Members are destroyed in reverse order, so this order matters: the processor goes first, while
  // the effect settings its factories point to and the JUCE message thread setup are still there.
  juce::ScopedJuceInitialiser_GUI juce;
  std::shared_ptr<FakeEffectSettings> primary = std::make_shared<FakeEffectSettings>();
  FakeEffects effects;
  BrindlexAudioProcessor processor;
};

// The rack as an object of its own, over a primary plugin and an owner that counts what it is told:
// every change reaches the owner (the DAW's parameters and the host's dirty flag follow from it),
// and a refused or empty change tells it nothing.
TEST(ProcessorRackOnItsOwn, EveryChangeTellsItsOwnerAndARefusalNothing) {
  const juce::ScopedJuceInitialiser_GUI juce;
  // The primary's slot and the rack are given the same lock and the same gate. The locals are
  // declared in the order of their use, so the rack, made last, is destroyed before everything it
  // refers to.
  juce::CriticalSection callbackLock;
  ProcessGate gate;
  NestedPluginSlot primary(callbackLock, gate);
  auto primarySettings = std::make_shared<FakeEffectSettings>();
  primarySettings->latency = 2;
  primary.setFactory([&](const NestedPluginSavedState& record, const juce::String&) -> ProcessorResult<std::unique_ptr<NestedPluginAdapter>> {
    return std::make_unique<FakeEffect>(record, primarySettings);
  });
  // What the owner has been told so far, compared as a whole so that a callback too many fails as
  // surely as one too few. The fields count up and are never reset between steps; a latency of -1
  // means that none was reported yet.
  struct Told {
    int dirty = 0;
    int parameters = 0;
    int replaced = 0;
    int latency = -1;
    bool operator==(const Told&) const = default;
  } told;
  bool modeChange = false;
  ProcessorRack::Owner owner;
  owner.sourceGeneration = [] { return uint64_t{1}; };
  owner.preparedOffline = [] { return false; };
  owner.modeChangeUnderWay = [&] { return modeChange; };
  // Latency is kept as the last value told, not as a count, so a repeated report of the same
  // figure does not show in the comparison.
  owner.setLatencySamples = [&](int samples) { told.latency = samples; };
  owner.markProjectDirty = [&] { ++told.dirty; };
  owner.parametersChanged = [&] { ++told.parameters; };
  owner.replaced = [&] { ++told.replaced; };
  owner.forwardParameterEvents = [](StereoInsert&, NestedParameterRole&) {};
  ProcessorRack rack(callbackLock, gate, primary, owner);
  FakeEffects effects;
  rack.setFactory(effects.factory());
  effects["A"]->latency = 3;
  juce::String error;

  // No primary is loaded yet, so the add is refused with its text, and the untouched counters show
  // that the owner heard nothing, not even a latency.
  EXPECT_FALSE(into(rack.add("/plugins/A.vst3"), error));
  EXPECT_EQ(error, "Load the primary plug-in first; a rack can hold up to eight stereo effects.");
  EXPECT_EQ(told, Told{});

  // The primary is prepared, loaded and activated in this order before the rack is used. From here
  // on an add is accepted, and new inserts start active because the primary runs.
  primary.prepare(NestedConfiguration{48000, 64, 2, 2, 2});
  NestedPluginSavedState record;
  record.format = kNestedFormatClap;
  record.bundlePath = "/plugins/Primary.clap";
  ASSERT_TRUE(into(primary.load(record, "instance"), error)) << error;
  primary.activate(false);

  ASSERT_TRUE(into(rack.add("/plugins/A.vst3"), error)) << error;
  // One dirty mark, one parameter change, no replacement, and a latency of 2 for the primary plus
  // 3 for A. B, added next, has latency 0, so the total stays 5.
  EXPECT_EQ(told, (Told{1, 1, 0, 5})) << "the primary's latency and the insert's";
  ASSERT_TRUE(into(rack.add("/plugins/B.vst3"), error)) << error;
  const juce::String a = rack.inserts().atPosition(0)->slot;
  const juce::String b = rack.inserts().atPosition(1)->slot;
  EXPECT_EQ(rack.revision(), 2U);

  EXPECT_TRUE(rack.move(b, a));
  EXPECT_EQ(told, (Told{3, 3, 0, 5}));
  EXPECT_TRUE(rack.setBypass(a, true));
  // The total falls from 5 to 2, the primary's share alone, as B adds nothing. Only the dirty
  // count rises: a bypassed insert still has its DAW parameters, so their list is not announced
  // again.
  EXPECT_EQ(told, (Told{4, 3, 0, 2})) << "a bypassed insert's latency leaves the chain; its parameters stay";
  EXPECT_TRUE(rack.setBypass(a, true));
  EXPECT_EQ(told.dirty, 4) << "no change, nothing told";

  modeChange = true;
  EXPECT_FALSE(into(rack.add("/plugins/C.vst3"), error));
  EXPECT_FALSE(rack.move(a, b));
  // Unlike add() and move(), a removal returns nothing here to show that it was refused. The
  // insert count and the unchanged counters are what prove that it did nothing while the mode
  // change is under way.
  rack.remove(b);
  EXPECT_EQ(rack.inserts().insertCount(), 2);
  EXPECT_EQ(told, (Told{4, 3, 0, 2})) << "the rack stays as a mode change captured it";
  modeChange = false;

  rack.remove(b);
  rack.remove("no such slot");
  // The two calls together count once: removing b adds one dirty mark and one parameter change,
  // and the unknown slot adds none. The latency stays 2 because the remaining insert is bypassed.
  EXPECT_EQ(told, (Told{5, 4, 0, 2}));

  // A replacement takes two steps. create() makes the inserts and may fail, while the rack still
  // holds the old ones; install() then takes them over by move. Each spec needs its own slot
  // identity, which is made here as the caller's job.
  std::vector<StereoInsertSpec> specs(2);
  specs[0].slot = makeSlotIdentity();
  specs[0].saved.bundlePath = "/plugins/D.vst3";
  specs[1].slot = makeSlotIdentity();
  specs[1].saved.bundlePath = "/plugins/E.vst3";
  auto created = rack.create(specs);
  ASSERT_TRUE(created.has_value());
  const uint64_t epoch = rack.epoch();
  const uint64_t layout = rack.layoutGeneration();
  rack.install(std::move(*created));
  EXPECT_EQ(told.replaced, 1);
  EXPECT_EQ(rack.epoch(), epoch + 1);
  EXPECT_EQ(rack.layoutGeneration(), layout + 1) << "bindings made before the replacement are stale";
  EXPECT_EQ(rack.inserts().insertCount(), 2);
  EXPECT_TRUE(rack.inserts().atPosition(0)->active) << "the primary runs, so the new inserts do";

  // Taking all inserts empties the rack and gives them to the caller, who hands them to
  // retireInserts(). On an empty rack there is nothing to take and no value comes back, which the
  // second call shows.
  auto removed = rack.takeAll();
  ASSERT_TRUE(removed.has_value());
  retireInserts(*removed);
  EXPECT_EQ(told, (Told{6, 5, 1, 2}));
  EXPECT_FALSE(rack.takeAll().has_value());
  rack.install({});
  EXPECT_EQ(told, (Told{6, 5, 1, 2})) << "an empty rack replaced by an empty one tells nothing";
}

TEST_F(Rack, MovesRewriteTheOrderWordAndCountAsRevisions) {
  const juce::String a = add("A"), b = add("B"), c = add("C");
  EXPECT_EQ(processor.insertRack().order(), InsertRack::kIdentityOrder);
  const uint64_t revision = processor.facets().rack.revision();
  // Clears the dirty mark left by the adds, so that the check after the refused moves sees nothing
  // but what those moves did.
  static_cast<void>(processor.takeProjectDirty());
  EXPECT_FALSE(processor.facets().rack.move(a, a));
  // A well-formed slot that no insert has. Like a move onto itself it is refused, and it costs
  // neither a revision nor a dirty mark.
  EXPECT_FALSE(processor.facets().rack.move(a, "0123456789abcdef0123456789abcdef"));
  EXPECT_EQ(processor.facets().rack.revision(), revision);
  EXPECT_FALSE(processor.takeProjectDirty());

  // The moved insert takes the position its target had, and those in between close up. Moving A
  // from 0 onto C at 2 gives B,C,A; in the other direction, C from 2 onto A at 0 pushes the rest
  // back.
  ASSERT_TRUE(processor.facets().rack.move(a, c));
  EXPECT_EQ(order(), "B,C,A");
  // Each hex digit names a storage index, with position 0 in the lowest digit. Read from the
  // right, 1, 2, 0 means that B (stored at 1) comes first, then C (2), then A (0); the unused
  // places 3 to 7 keep their own index. The stored inserts themselves have not moved.
  EXPECT_EQ(processor.insertRack().order(), 0x76543021u);
  ASSERT_TRUE(processor.facets().rack.move(a, b));  // position 2 onto position 0
  EXPECT_EQ(order(), "A,B,C");
  ASSERT_TRUE(processor.facets().rack.move(c, a));
  EXPECT_EQ(order(), "C,A,B");
  // Three moves were accepted and two refused since the revision was read, so it has risen by
  // exactly three.
  EXPECT_EQ(processor.facets().rack.revision(), revision + 3);
  EXPECT_TRUE(processor.takeProjectDirty());

  // An add puts the storage in rack order again and appends.
  const juce::String d = add("D");
  EXPECT_EQ(processor.insertRack().order(), InsertRack::kIdentityOrder);
  EXPECT_EQ(order(), "C,A,B,D");
  processor.facets().rack.remove(a);
  EXPECT_EQ(order(), "C,B,D");
  EXPECT_EQ(processor.insertRack().find(a), nullptr);
  EXPECT_NE(processor.insertRack().find(d), nullptr);
}

TEST_F(Rack, AddRefusals) {
  juce::String error;
  EXPECT_FALSE(into(processor.facets().rack.add("/plugins/Effect.so"), error));
  EXPECT_EQ(error, "Select an installed CLAP or VST3 stereo effect.");
  EXPECT_TRUE(into(processor.facets().rack.add("/plugins/Upper.CLAP"), error)) << "the extension test ignores case";
  EXPECT_EQ(processor.insertRack().atPosition(0)->saved.format, kNestedFormatClap);
  // Seven more bring the rack to eight, and the next add is refused. Index 0 is left out because
  // the upper-case CLAP effect already holds that place.
  for (int index = 1; index < 8; ++index) add("E" + juce::String(index));
  EXPECT_FALSE(into(processor.facets().rack.add("/plugins/Ninth.vst3"), error));
  EXPECT_EQ(error, "Load the primary plug-in first; a rack can hold up to eight stereo effects.");

  // A processor that has loaded nothing gives the same text as a full rack: the one message covers
  // both refusals.
  BrindlexAudioProcessor bare;
  EXPECT_FALSE(into(bare.facets().rack.add("/plugins/Effect.vst3"), error));
  EXPECT_EQ(error, "Load the primary plug-in first; a rack can hold up to eight stereo effects.");
}

TEST_F(Rack, BudgetsOfLatencyStateAndParametersAreCheckedAtTheirEdges) {
  struct Case {
    const char* what;
    int primaryLatency;
    int latency;
    size_t stateBytes;
    size_t parameters;
    const char* refusal;  // null: accepted
  };
  // Each limit is tried at its last accepted value and one above. The latency limit is on the sum
  // with the primary: 100 + 262044 = 262144 passes, and one sample more does not. An effect with
  // no state at all is refused with a text of its own, not with the budget's.
  const Case cases[] = {
      {"latency at the limit", 100, 262044, 16, 1, nullptr},
      {"latency one above", 100, 262045, 16, 1, "Rack latency exceeds the dry alignment limit."},
      {"state of 8 MiB", 0, 0, 8388608, 1, nullptr},
      {"state one byte more", 0, 0, 8388609, 1, kRackBudgetText},
      {"a stateless effect", 0, 0, 0, 1, kInsertStatelessText},
      {"parameters at the limit", 0, 0, 16, 32768, nullptr},
      {"parameters one above", 0, 0, 16, 32769, "Rack state or parameter budget exceeded. No effect was added."},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.what);
    // Each case gets a processor of its own, with the primary's latency set before the load, so
    // that neither an accepted insert nor a latency carries over into the next case.
    BrindlexAudioProcessor fresh;
    auto primarySettings = std::make_shared<FakeEffectSettings>();
    primarySettings->latency = test.primaryLatency;
    fresh.setNestedAdapterFactory([&](const NestedPluginSavedState& record, const juce::String&) {
      return std::make_unique<FakeEffect>(record, primarySettings);
    });
    FakeEffects own;
    own["X"]->latency = test.latency;
    own["X"]->stateBytes = test.stateBytes;
    own["X"]->parameterCount = test.parameters;
    fresh.setInsertAdapterFactory(own.factory());
    fresh.prepareToPlay(48000, 64);
    juce::String error;
    ASSERT_TRUE(into(fresh.facets().hosted.loadNestedClapPlugin("/plugins/Primary.clap", false), error));
    const bool added = into(fresh.facets().rack.add("/plugins/X.vst3"), error);
    EXPECT_EQ(added, test.refusal == nullptr) << error;
    if (test.refusal != nullptr) {
      EXPECT_EQ(error, test.refusal);
      // A refusal is found out after the effect was made and asked for its state, so the count
      // matters: nothing of the refused insert may stay in the rack.
      EXPECT_EQ(fresh.insertRack().insertCount(), 0);
    } else {
      EXPECT_EQ(fresh.getLatencySamples(), test.primaryLatency + test.latency);
    }
  }
}

TEST_F(Rack, BypassAndRemovalKeepLatencyAndDryDelayInStep) {
  effects["A"]->latency = 30;
  effects["B"]->latency = 12;
  primary->latency = 5;
  const juce::String a = add("A");
  const juce::String b = add("B");
  // 5 for the primary, 30 for A and 12 for B. Bypassing A takes its 30 out of both figures, which
  // leaves 17. If the two ever differed, the dry signal would no longer line up with the wet one.
  EXPECT_EQ(processor.getLatencySamples(), 47);
  EXPECT_EQ(processor.insertRack().dryDelayLength(), 47u);
  ASSERT_TRUE(processor.facets().rack.setBypass(a, true));
  EXPECT_EQ(processor.getLatencySamples(), 17);
  EXPECT_EQ(processor.insertRack().dryDelayLength(), 17u);
  EXPECT_FALSE(processor.facets().rack.setBypass("0123456789abcdef0123456789abcdef", true));

  // The bypassed insert is reset once before its next pass and does not process.
  juce::AudioBuffer<float> buffer(2, 64);
  buffer.clear();
  juce::MidiBuffer midi;
  processor.processBlock(buffer, midi);
  processor.processBlock(buffer, midi);
  EXPECT_EQ(effects["A"]->resets, 1);
  EXPECT_EQ(effects["A"]->blocks, 0);
  EXPECT_EQ(effects["B"]->blocks, 2);
  // A move changes neither latency nor dry delay.
  ASSERT_TRUE(processor.facets().rack.move(b, a));
  EXPECT_EQ(processor.getLatencySamples(), 17);
  processor.facets().rack.remove(a);
  processor.facets().rack.remove(b);
  EXPECT_EQ(processor.insertRack().insertCount(), 0);
  // While B was in the rack, the dry delay counted the primary's 5 samples too (5 + 12 = 17). The
  // zero is therefore a rule for the empty rack and not what is left of the sum, and the reported
  // latency still holds the 5.
  EXPECT_EQ(processor.insertRack().dryDelayLength(), 0u) << "an empty rack has no dry delay";
  EXPECT_EQ(processor.getLatencySamples(), 5) << "the primary's latency alone";
}

TEST_F(Rack, TheDryCopyIsAlignedWithTheWetPathToTheSample) {
  // Two unequal delays, together 87 samples and longer than one block of 64, so the impulse has to
  // survive a block boundary in both the wet and the dry path.
  effects["A"]->latency = 37;
  effects["B"]->latency = 50;
  add("A");
  add("B");
  processor.facets().output.parameterTree().getParameter("dry")->setValueNotifyingHost(1.0f);  // 100 %
  // The impulse at 10 comes out at 10 + 87 = 97, which is sample 33 of the second block. Four
  // blocks give 256 samples, enough to catch an echo that arrives late.
  constexpr int kImpulseAt = 10;
  constexpr int kBlocks = 4;
  std::vector<float> left;
  for (int block = 0; block < kBlocks; ++block) {
    juce::AudioBuffer<float> buffer(2, 64);
    buffer.clear();
    if (block == 0) {
      buffer.setSample(0, kImpulseAt, 1.0f);
      buffer.setSample(1, kImpulseAt, 1.0f);
    }
    juce::MidiBuffer midi;
    processor.processBlock(buffer, midi);
    for (int sample = 0; sample < 64; ++sample) left.push_back(buffer.getSample(0, sample));
  }
  // Wet and dry land on the same sample: one impulse of twice the height, nothing else.
  const size_t expected = kImpulseAt + 87;
  for (size_t sample = 0; sample < left.size(); ++sample) {
    if (sample == expected) {
      EXPECT_NEAR(left[sample], 2.0f, 1e-4f);
    } else {
      // An assertion and not an expectation, so that a misaligned path stops at its first stray
      // sample instead of reporting one failure after another.
      ASSERT_NEAR(left[sample], 0.0f, 1e-6f) << "sample " << sample;
    }
  }
}

// ---- the saved form ------------------------------------------------------------------------------

juce::ValueTree validChild() {
  // A child that meets every rule. The tests below break one property at a time, so a refusal can
  // be traced to that property. Bypass is saved as the text "0", and the state as binary data, not
  // as text.
  juce::ValueTree child("BrindlexStereoInsert");
  child.setProperty("slot", "00112233445566778899aabbccddeeff", nullptr);
  child.setProperty("format", "vst3", nullptr);
  child.setProperty("path", "/plugins/A.vst3", nullptr);
  child.setProperty("class", "fake.effect", nullptr);
  child.setProperty("name", "Fake", nullptr);
  child.setProperty("version", "1", nullptr);
  child.setProperty("state", juce::var(juce::MemoryBlock(16, true)), nullptr);
  child.setProperty("bypass", "0", nullptr);
  return child;
}

TEST(StereoInsertSavedForm, ChildrenThatBreakARuleAreNotInserts) {
  juce::ScopedJuceInitialiser_GUI juce;
  ASSERT_TRUE(StereoInsert::fromValueTree(validChild()).has_value());
  // A Windows path counts as absolute on this platform too, so a project saved there can still be
  // read here. The relative path in the table below is refused.
  EXPECT_TRUE(StereoInsert::fromValueTree(validChild().setProperty("path", "C:\\Plugins\\A.vst3", nullptr)).has_value());
  juce::ValueTree withChild = validChild();
  withChild.appendChild(juce::ValueTree("x"), nullptr);
  EXPECT_FALSE(StereoInsert::fromValueTree(withChild).has_value());
  EXPECT_FALSE(StereoInsert::fromValueTree(juce::ValueTree("Other")).has_value());
  // A slot must be 32 lower-case hex digits and not all zero; the first three rows break one of
  // these each. The long path has 4097 characters and the long class 1025. The state must be
  // binary, not empty and at most 8388608 bytes, and that largest size is accepted after the loop.
  const std::pair<const char*, juce::var> broken[] = {
      {"slot", "00112233445566778899AABBCCDDEEFF"},
      {"slot", "00000000000000000000000000000000"},
      {"slot", "00112233"},
      {"format", "au"},
      {"path", "plugins/A.vst3"},
      {"path", "/" + juce::String::repeatedString("a", 4096)},
      {"class", ""},
      {"class", juce::String::repeatedString("c", 1025)},
      {"bypass", "true"},
      {"state", juce::var(juce::MemoryBlock())},
      {"state", "text, not bytes"},
      {"state", juce::var(juce::MemoryBlock(8388609, true))},
  };
  for (const auto& [property, value] : broken) {
    SCOPED_TRACE(property);
    EXPECT_FALSE(StereoInsert::fromValueTree(validChild().setProperty(property, value, nullptr)).has_value());
  }
  const auto largest = StereoInsert::fromValueTree(validChild().setProperty("state", juce::var(juce::MemoryBlock(8388608, true)), nullptr));
  ASSERT_TRUE(largest.has_value());
  EXPECT_EQ(largest->saved.opaqueState.getSize(), 8388608u);
}

juce::MemoryBlock saved(BrindlexAudioProcessor& processor) {
  juce::MemoryBlock state;
  // Saving is more than a read. It asks the running effects for their state again and updates the
  // inserts' saved state and lastError, which the tests on outgrown and missing states look at
  // afterwards.
  processor.getStateInformation(state);
  return state;
}

std::unique_ptr<juce::XmlElement> xmlOf(const juce::MemoryBlock& state) {
  // Undoes the binary wrapping JUCE puts around the XML, and gives null when the data does not
  // carry it, so callers check the result first. With binaryOf() as its inverse, a test can edit a
  // saved project and feed it back.
  return juce::AudioProcessor::getXmlFromBinary(state.getData(), static_cast<int>(state.getSize()));
}

juce::MemoryBlock binaryOf(const juce::XmlElement& xml) {
  juce::MemoryBlock block;
  juce::AudioProcessor::copyXmlToBinary(xml, block);
  return block;
}

TEST_F(Rack, InsertsSaveAndRestoreInRackOrderWithTheirBypass) {
  const juce::String a = add("A");
  const juce::String b = add("B");
  ASSERT_TRUE(processor.facets().rack.move(b, a));
  ASSERT_TRUE(processor.facets().rack.setBypass(a, true));
  const juce::MemoryBlock state = saved(processor);
  const auto xml = xmlOf(state);
  ASSERT_NE(xml, nullptr);
  // The marker follows the number of inserts: two are saved with 4 here, five with 5 further down,
  // and two under a marker of 3 are refused.
  EXPECT_EQ(xml->getIntAttribute("brindlexProjectStateSchema"), 4);
  juce::StringArray slots;
  for (auto* child : xml->getChildWithTagNameIterator("BrindlexStereoInsert")) {
    slots.add(child->getStringAttribute("slot"));
  }
  // The children are written in rack order, not in storage order: after the move B comes first
  // although A was added first.
  EXPECT_EQ(slots.joinIntoString(","), b + "," + a);

  BrindlexAudioProcessor other;
  prepare(other);
  ASSERT_TRUE(other.canRestoreState(state.getData(), static_cast<int>(state.getSize())));
  other.setStateInformation(state.getData(), static_cast<int>(state.getSize()));
  EXPECT_EQ(orderOf(other), "B,A");
  ASSERT_NE(other.insertRack().find(a), nullptr);
  EXPECT_TRUE(other.insertRack().find(a)->bypass);
  EXPECT_TRUE(other.insertRack().find(a)->active) << "the primary runs, so the restored inserts do";
  EXPECT_EQ(other.insertRack().find(b)->saved.opaqueState.getSize(), 16u);
  // The fake effect fills in identities at every capture, so an empty block here shows that they
  // were dropped and not that there were none.
  EXPECT_TRUE(other.insertRack().find(b)->saved.bridgeIdentities.isEmpty()) << "an insert keeps no identities";
}

// The same rack restored again (a host that loads a state twice) keeps the DAW's rack parameters
// and binds them to the new inserts.
TEST_F(Rack, RestoringTheSameRackKeepsItsParametersBoundToTheNewInserts) {
  add("A");
  add("B");
  const juce::MemoryBlock state = saved(processor);
  std::vector<juce::AudioParameterFloat*> before;
  // The addresses are what is compared, because a DAW holds on to the parameter objects. Equal
  // names on new objects would not be enough.
  for (const auto& binding : processor.rackParameterBindings()) before.push_back(binding.parameter);
  ASSERT_EQ(before.size(), 2U);
  ASSERT_TRUE(processor.restoreState(state.getData(), static_cast<int>(state.getSize())));
  std::vector<juce::AudioParameterFloat*> after;
  for (const auto& binding : processor.rackParameterBindings()) after.push_back(binding.parameter);
  EXPECT_EQ(after, before) << "not rebuilt";
  for (size_t index = 0; index < processor.rackParameterBindings().size(); ++index) {
    const RackParameterBinding& binding = processor.rackParameterBindings()[index];
    const StereoInsert* insert = processor.insertRack().find(binding.slot);
    ASSERT_NE(insert, nullptr);
    ASSERT_LT(binding.descriptorPosition, insert->hostParameterSlots.size());
    // The binding and its insert refer to each other: the binding names a slot and a descriptor
    // position, and at that position the insert holds the binding's index. Both directions must
    // agree after the old inserts were replaced.
    EXPECT_EQ(insert->hostParameterSlots[binding.descriptorPosition], index) << "bound to the restored insert";
  }
  // B can no longer be made, so it offers no parameters and the list shrinks from two to one. The
  // remaining binding belongs to A at position 0.
  effects["B"]->missing = true;
  ASSERT_TRUE(processor.restoreState(state.getData(), static_cast<int>(state.getSize())));
  ASSERT_EQ(processor.rackParameterBindings().size(), 1U) << "another list is built anew";
  EXPECT_EQ(processor.rackParameterBindings()[0].slot, processor.insertRack().atPosition(0)->slot);
}

TEST_F(Rack, ARestoreThatBreaksARackRuleChangesNothing) {
  add("A");
  add("B");
  const auto xml = xmlOf(saved(processor));
  ASSERT_NE(xml, nullptr);
  // Every refused document starts from a copy of the same valid one, so it differs by a single
  // broken rule, and no edit leaks into the next case.
  const auto changed = [&](const std::function<void(juce::XmlElement&)>& edit) {
    auto copy = std::make_unique<juce::XmlElement>(*xml);
    edit(*copy);
    return binaryOf(*copy);
  };
  const auto firstChild = [](juce::XmlElement& root) { return root.getChildByName("BrindlexStereoInsert"); };
  const std::pair<const char*, juce::MemoryBlock> refused[] = {
      {"marker for one insert", changed([](juce::XmlElement& root) { root.setAttribute("brindlexProjectStateSchema", 3); })},
      {"shared slot", changed([&](juce::XmlElement& root) {
         firstChild(root)->getNextElementWithTagName("BrindlexStereoInsert")->setAttribute("slot", firstChild(root)->getStringAttribute("slot"));
       })},
      {"upper-case slot", changed([&](juce::XmlElement& root) { firstChild(root)->setAttribute("slot", "ABCDEF0123456789abcdef0123456789"); })},
      {"bypass true", changed([&](juce::XmlElement& root) { firstChild(root)->setAttribute("bypass", "true"); })},
      {"relative path", changed([&](juce::XmlElement& root) { firstChild(root)->setAttribute("path", "A.vst3"); })},
      {"nine inserts", changed([&](juce::XmlElement& root) {
         // The marker is raised as well, so that the document is refused for its number of inserts
         // and not for a marker that does not match.
         root.setAttribute("brindlexProjectStateSchema", 5);
         for (int index = 0; index < 7; ++index) {
           // The two saved inserts and seven copies make nine. Each copy gets a slot of its own,
           // the numbers 1 to 7 padded to 32 digits, to keep the shared-slot rule out of it.
           // addChildElement() takes ownership of the raw pointer.
           auto* copy = new juce::XmlElement(*firstChild(root));
           copy->setAttribute("slot", juce::String::toHexString(index + 1).paddedLeft('0', 32));
           root.addChildElement(copy);
         }
       })},
  };
  for (const auto& [what, state] : refused) {
    SCOPED_TRACE(what);
    EXPECT_FALSE(processor.canRestoreState(state.getData(), static_cast<int>(state.getSize())));
    const uint64_t revision = processor.facets().rack.revision();
    processor.setStateInformation(state.getData(), static_cast<int>(state.getSize()));
    EXPECT_EQ(processor.insertRack().insertCount(), 2);
    // The same count could hide a rack that was replaced by an equal one. The unchanged revision
    // rules that out.
    EXPECT_EQ(processor.facets().rack.revision(), revision);
  }
}

// The inserts are made before anything changes: a rack over the parameter limit refuses the
// whole document, and gain, identity, the nested plugin and the rack stay as they were.
TEST_F(Rack, ARestoreOverTheParameterLimitChangesNothing) {
  add("A");
  add("B");
  auto* gain = processor.facets().output.parameterTree().getParameter("gain");
  gain->setValueNotifyingHost(0.25f);
  const juce::MemoryBlock state = saved(processor);
  // Each effect alone would fit, but 40000 together exceed the 32768 allowed. The running effects
  // sized their lists when they were made and keep one parameter each; the new count is met by the
  // ones the restore makes.
  effects["A"]->parameterCount = 20000;
  effects["B"]->parameterCount = 20000;
  // The document holds 0.25. Moving the gain away from it makes a restore that was applied in part
  // visible, since it would bring 0.25 back.
  gain->setValueNotifyingHost(0.75f);
  const juce::String identity = processor.instanceIdentity();
  const NestedParameterRole* nestedBefore = processor.nestedParameters();
  const uint64_t revision = processor.facets().rack.revision();
  const size_t bindings = processor.rackParameterBindings().size();

  EXPECT_FALSE(processor.restoreState(state.getData(), static_cast<int>(state.getSize())));
  EXPECT_EQ(processor.projectStateStatus(), ProjectStateStatus::invalid_document);
  EXPECT_FLOAT_EQ(gain->getValue(), 0.75f);
  EXPECT_EQ(processor.instanceIdentity(), identity);
  EXPECT_EQ(processor.nestedParameters(), nestedBefore) << "the nested plugin was not replaced";
  EXPECT_EQ(processor.facets().rack.revision(), revision);
  EXPECT_EQ(processor.insertRack().insertCount(), 2);
  EXPECT_EQ(processor.rackParameterBindings().size(), bindings);
  EXPECT_EQ(processor.insertRack().atPosition(0)->parameterCount(), 1u) << "the running inserts stay";
}

TEST_F(Rack, AStateThatOutgrowsItsShareOfTheBudgetKeepsTheLastCompleteOne) {
  constexpr size_t kMiB = 1048576;
  // The sizes add up to exactly 32 MiB, which is accepted, and none is above the 8 MiB a single
  // effect may have.
  const size_t sizes[] = {8 * kMiB, 8 * kMiB, 8 * kMiB, 7 * kMiB, 1 * kMiB};
  for (size_t index = 0; index < 5; ++index) {
    effects["E" + juce::String(index)]->stateBytes = sizes[index];
    add("E" + juce::String(index));
  }
  // The total would now be 33 MiB. 2 MiB is well within the limit for one effect, so it is the
  // shared budget that turns the fifth state away; the save goes on with the 1 MiB captured when
  // it was added.
  effects["E4"]->stateBytes = 2 * kMiB;
  const auto xml = xmlOf(saved(processor));
  ASSERT_NE(xml, nullptr);
  EXPECT_EQ(xml->getIntAttribute("brindlexProjectStateSchema"), 5);
  StereoInsert* fifth = processor.insertRack().atPosition(4);
  EXPECT_EQ(fifth->saved.opaqueState.getSize(), 1 * kMiB);
  EXPECT_EQ(fifth->lastError, kRackBudgetText);
  EXPECT_EQ(processor.insertRack().atPosition(3)->lastError, "") << "the others fit";
}

// A rack effect that cannot be made again leaves the project accepted, and the status line says
// which one and why.
TEST_F(Rack, ARackEffectThatCannotBeRestoredIsNamedOnTheStatusLine) {
  add("A");
  add("B");
  const juce::MemoryBlock state = saved(processor);
  // The effect disappears after the save, and the second processor uses the same settings, so its
  // restore is the first to meet the failure.
  effects["B"]->missing = true;
  BrindlexAudioProcessor other;
  prepare(other);
  ASSERT_TRUE(other.restoreState(state.getData(), static_cast<int>(state.getSize())));
  EXPECT_EQ(other.insertRack().insertCount(), 2) << "its place and saved state are kept";
  EXPECT_EQ(other.facets().hosted.hostedAudioStatusText(), "Rack: B.vst3: The plug-in file is missing.");
}

// An effect that stops giving any state keeps its last one, and its text says why: it is not the
// budget's fault.
TEST_F(Rack, AnEffectThatGivesNoStateAtSaveIsToldApartFromTheBudget) {
  add("Quiet");
  // The add captured 16 bytes, as an effect without state would have been refused then. The next
  // capture comes back empty and must not overwrite them.
  effects["Quiet"]->stateBytes = 0;
  const auto xml = xmlOf(saved(processor));
  ASSERT_NE(xml, nullptr);
  StereoInsert* insert = processor.insertRack().atPosition(0);
  EXPECT_EQ(insert->lastError, kInsertStatelessText);
  EXPECT_EQ(insert->saved.opaqueState.getSize(), 16u) << "the last complete state stays";
}

// ---- zam-plugins VST3 effects as real inserts -------------------------------------------------------

// A rack effect's DAW parameter shows its plugin's own text for its own value, and reads one back.
TEST_F(Rack, ARackParameterShowsItsPluginsOwnText) {
  // Real effects from here on, while the primary stays the fake one that the fixture loaded.
  processor.setInsertAdapterFactory(defaultInsertAdapterFactory());
  juce::String error;
  ASSERT_TRUE(into(processor.facets().rack.add("/usr/lib/vst3/ZamCompX2.vst3"), error)) << error;
  const RackParameterBinding* makeup = nullptr;
  for (const auto& binding : processor.rackParameterBindings()) {
    // The DAW's name for a rack parameter has text in front of the plugin's own, so the end of it
    // is compared. The pointer refers into the processor's list of bindings, so the rack must stay
    // unchanged while it is used.
    if (binding.parameter->getName(256).endsWith("/ Makeup")) makeup = &binding;
  }
  ASSERT_NE(makeup, nullptr);
  const auto* role = processor.insertRack().atPosition(0)->adapter->parameterRole();
  juce::String own;
  ASSERT_TRUE(role->parameterText(static_cast<int>(makeup->descriptorPosition), 0.4f, own));
  const juce::AudioProcessorParameter& daw = *makeup->parameter;
  EXPECT_EQ(daw.getText(0.4f, 256), own);
  EXPECT_NE(own, "0.4") << "the plugin's text for its own value (12 of 0 to 30 dB), not the 0-1 value";
  EXPECT_TRUE(own.contains("12")) << own;
  // The text is rounded for display, so reading it back gives nearly but not exactly the value it
  // was made from.
  EXPECT_NEAR(daw.getValueForText(own), 0.4f, 0.01f);
}

// A value the DAW sets while Brindlex does not process reaches a nested VST3 plugin and every rack
// insert at once, on the message thread, as it reaches a nested CLAP plugin: the project saved next
// holds it, with no block run in between (ZamCompX2's Makeup, 0 to 30 dB, reopened at 24 dB).
TEST(ValuesSetWhileInactive, ReachTheNestedPluginAndEveryRackInsertBeforeTheNextSave) {
  const juce::ScopedJuceInitialiser_GUI juce;
  struct Case {
    const char* name;
    const char* nested;
    const char* insert;  // none: the nested plugin's own parameter is set
  };
  // Finds the parameter where the DAW sees it: among the rack bindings, by the end of its name, or
  // among the host's parameters, by its exact name. In the rack cases the nested plugin is another
  // one, so the two searches cannot be mixed up.
  const auto makeup_of = [](BrindlexAudioProcessor& processor, bool racked) -> juce::AudioProcessorParameter* {
    if (racked) {
      for (const auto& binding : processor.rackParameterBindings()) {
        if (binding.parameter->getName(256).endsWith("/ Makeup")) return binding.parameter;
      }
      return nullptr;
    }
    for (int index = 0; index < processor.hostParameterCount(); ++index) {
      if (auto* parameter = processor.hostParameter(index); parameter->getName(256) == "Makeup") return parameter;
    }
    return nullptr;
  };
  for (const Case& c : {Case{"nested VST3", "/usr/lib/vst3/ZamCompX2.vst3", nullptr},
                        Case{"VST3 rack insert", "/usr/lib/clap/ZamEQ2.clap", "/usr/lib/vst3/ZamCompX2.vst3"},
                        Case{"CLAP rack insert", "/usr/lib/clap/ZamEQ2.clap", "/usr/lib/clap/ZamCompX2.clap"}}) {
    SCOPED_TRACE(c.name);
    juce::MemoryBlock saved;
    {
      // Never prepared to play, which is what keeps it inactive. It is gone at the end of this
      // scope, so the saved block is all that carries the value over to the reopened processor.
      BrindlexAudioProcessor processor;
      const juce::String nested = c.nested;
      juce::String error;
      ASSERT_TRUE(into(nested.endsWith(".vst3") ? processor.facets().hosted.loadNestedVst3Plugin(nested, false) : processor.facets().hosted.loadNestedClapPlugin(nested, false),
                       error))
          << error;
      if (c.insert != nullptr) {
        ASSERT_TRUE(into(processor.facets().rack.add(c.insert), error)) << error;
      }
      juce::AudioProcessorParameter* makeup = makeup_of(processor, c.insert != nullptr);
      ASSERT_NE(makeup, nullptr);
      // The plugin must start well away from 0.8. Otherwise the last check would pass on a default
      // value even if the change had been lost.
      ASSERT_LT(makeup->getValue(), 0.5f);
      makeup->setValueNotifyingHost(0.8f);
      processor.getStateInformation(saved);
    }
    BrindlexAudioProcessor reopened;
    reopened.setStateInformation(saved.getData(), static_cast<int>(saved.getSize()));
    juce::AudioProcessorParameter* makeup = makeup_of(reopened, c.insert != nullptr);
    ASSERT_NE(makeup, nullptr);
    EXPECT_NEAR(makeup->getValue(), 0.8f, 1e-3) << "the plugin's saved state holds the value set before any block";
  }
}

TEST_F(Rack, EveryStereoZamEffectRunsInTheRackAndMonoOnesAreRefused) {
  processor.setInsertAdapterFactory(defaultInsertAdapterFactory());
  // Directories are searched because a VST3 plugin is a bundle folder. Sorting makes the order the
  // same on every run, and with it which effects are still in the rack at the end.
  auto bundles = juce::File("/usr/lib/vst3").findChildFiles(juce::File::findDirectories, false, "Za*.vst3");
  bundles.sort();
  ASSERT_GE(bundles.size(), 10);
  int added = 0;
  for (const auto& bundle : bundles) {
    SCOPED_TRACE(bundle.getFileName().toStdString());
    if (added == 8) {
      // A full rack: make room, so that every bundle is tried.
      processor.facets().rack.remove(processor.insertRack().atPosition(0)->slot);
      // Keeps the count equal to the number of inserts in the rack. It is therefore not the number
      // of effects that were accepted overall, and it never passes eight.
      --added;
    }
    juce::String error;
    if (!into(processor.facets().rack.add(bundle.getFullPathName()), error)) {
      // A refusal is expected for effects with one input and one output and for no other reason:
      // any other text fails the test before the loop goes on to the next bundle.
      EXPECT_TRUE(error.startsWith("The hosted VST3 did not accept a compatible main-bus arrangement (initial 1 in / 1 out")) << error;
      continue;
    }
    ++added;
    StereoInsert* insert = processor.insertRack().atPosition(processor.insertRack().insertCount() - 1);
    EXPECT_TRUE(insert->active) << insert->lastError;
    EXPECT_EQ(insert->saved.pluginName, juce::String(bundle.getFileNameWithoutExtension()));
    juce::AudioBuffer<float> buffer(2, 64);
    // A fixed seed gives every effect the same noise, between -0.1 and 0.1, so a failure can be
    // repeated.
    juce::Random random(3);
    for (int block = 0; block < 3; ++block) {
      for (int channel = 0; channel < 2; ++channel) {
        for (int sample = 0; sample < 64; ++sample) buffer.setSample(channel, sample, random.nextFloat() * 0.2f - 0.1f);
      }
      juce::MidiBuffer midi;
      processor.processBlock(buffer, midi);
      EXPECT_EQ(processor.processStatus(), ProcessStatus::ok);
    }
  }
  EXPECT_GE(added, 5);
  // Saved and restored: every VST3 insert comes back from its own state.
  const juce::MemoryBlock state = saved(processor);
  BrindlexAudioProcessor restored;
  // Only the primary is replaced by a fake. The insert factory is left at its default, so the
  // restore has to make the real effects again.
  restored.setNestedAdapterFactory([this](const NestedPluginSavedState& record, const juce::String&) {
    return std::make_unique<FakeEffect>(record, primary);
  });
  restored.setStateInformation(state.getData(), static_cast<int>(state.getSize()));
  ASSERT_EQ(restored.insertRack().insertCount(), processor.insertRack().insertCount());
  for (int position = 0; position < restored.insertRack().insertCount(); ++position) {
    const StereoInsert* insert = restored.insertRack().atPosition(position);
    // The count alone proves little, as an effect that could not be made again still keeps its
    // place. An adapter shows that the plugin really came back, and the slot that it did so in the
    // same position.
    EXPECT_NE(insert->adapter, nullptr) << insert->lastError;
    EXPECT_EQ(insert->slot, processor.insertRack().atPosition(position)->slot);
  }
}

}  // namespace
}  // namespace brindlex::processor
