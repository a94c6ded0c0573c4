// The VST3 kind against the zam-plugins VST3 bundles installed on this machine: class choice,
// bus negotiation, activation and the block, parameters in both directions, latency and state.
#include "brindlex/plugin_kinds/vst3_adapter.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <set>

#include "brindlex/test_support/private_runtime_directory.hpp"
#include "brindlex/plugin_kinds/testing/result_text.hpp"

// Whatever looks for the daemon here finds this program's own runtime directory, never the user's.
BRINDLEX_TEST_SUPPORT_PRIVATE_RUNTIME_DIRECTORY();

namespace brindlex::plugin_kinds {
namespace {

// The tests read the real system plugin folder, so their results depend on which bundles are
// installed there.
const juce::File kVst3Folder("/usr/lib/vst3");

// VST3 bundles are directories here, hence findDirectories; the false keeps the search to the top
// level. Sorting fixes the order, because a directory scan promises none. A missing folder yields
// an empty array, which the first test turns into a failure through its size check.
juce::Array<juce::File> zamBundles() {
  juce::Array<juce::File> bundles = kVst3Folder.findChildFiles(juce::File::findDirectories, false, "Za*.vst3");
  bundles.sort();
  return bundles;
}

// Only the format and the path are filled in. The plugin id and the opaque state keep their
// defaults, so a test that needs a given class or a restored state sets them itself.
NestedPluginSavedState recordFor(const juce::File& bundle) {
  NestedPluginSavedState record;
  record.format = kNestedFormatVst3;
  record.bundlePath = bundle.getFullPathName();
  return record;
}

// The fixed seed gives the same samples on every run. nextFloat() lies in [0, 1), so the samples
// lie in [-0.25, 0.25): a draw of 0.5 becomes 0. One generator runs on through all channels, so
// left and right differ, which the mono-copy check in the first test relies on.
juce::AudioBuffer<float> noiseBlock(int channels, int samples) {
  juce::AudioBuffer<float> buffer(channels, samples);
  juce::Random random(7);
  for (int channel = 0; channel < channels; ++channel) {
    for (int sample = 0; sample < samples; ++sample) buffer.setSample(channel, sample, random.nextFloat() * 0.5f - 0.25f);
  }
  return buffer;
}

// Stops at the first NaN or infinity. A buffer with no samples counts as finite.
bool allFinite(const juce::AudioBuffer<float>& buffer) {
  for (int channel = 0; channel < buffer.getNumChannels(); ++channel) {
    for (int sample = 0; sample < buffer.getNumSamples(); ++sample) {
      if (!std::isfinite(buffer.getSample(channel, sample))) return false;
    }
  }
  return true;
}

// The JUCE parameter behind a descriptor position, found by its VST3 id.
juce::AudioProcessorParameter* parameterAt(JuceVst3NestedAdapter& adapter, size_t position) {
  // at() throws for a position outside the descriptor list. The numeric id is turned into decimal
  // text because JUCE hands out hosted parameter ids as strings.
  const juce::String id(adapter.parameters().at(position).id);
  for (auto* parameter : adapter.instance().getParameters()) {
    // getParameters() returns base-class pointers, and the id exists only on the hosted subclass,
    // so anything else is passed over. The returned pointer belongs to the plugin instance and
    // must not outlive the adapter.
    auto* hosted = dynamic_cast<juce::HostedAudioProcessorParameter*>(parameter);
    if (hosted != nullptr && hosted->getParameterID() == id) return parameter;
  }
  return nullptr;
}

// The position of the first continuous parameter.
size_t continuousPosition(const JuceVst3NestedAdapter& adapter) {
  const auto& list = adapter.parameters();
  for (size_t position = 0; position < list.size(); ++position) {
    // A step count of 0 marks a continuous parameter. The tests need one because a stepped
    // parameter could snap a value such as 0.75 to a distant step and miss the tolerance.
    if (list[position].stepCount == 0) return position;
  }
  // Falls back to the first position when every parameter is stepped. An empty list gives 0 as
  // well, which parameterAt would then reject by throwing.
  return 0;
}

// These tests are about the plugin, not its bridge (see vst3_adapter_bridge_test.cpp): none is opened.
int refuseBridge(int, const char*, const char*, const char*, const char*, const uint8_t*, size_t,
                 const BrindlexHostedParameterDescriptor*, uint64_t, BrindlexHostedBridge** out, char*, size_t) {
  *out = nullptr;
  // A failed bridge does not fail creation: the tests that pass this function still expect an
  // adapter. It does make captureFreshState fail, as the state test checks.
  return BRINDLEX_STATUS_FAILED;
}

class Vst3Adapter : public ::testing::Test {
 protected:
  // Returns null on refusal and leaves the reason in error. An empty pluginId leaves the record
  // without a saved identity; a non-empty one must match a class in the bundle.
  std::unique_ptr<JuceVst3NestedAdapter> load(const juce::File& bundle, bool effectOnly, juce::String& error,
                                              const juce::String& pluginId = {}) {
    NestedPluginSavedState record = recordFor(bundle);
    record.pluginId = pluginId;
    return made(JuceVst3NestedAdapter::create(record, "0123456789abcdef0123456789abcdef", false, {}, effectOnly, refuseBridge), error);
  }
  // JUCE's message manager has to exist before a plugin is loaded. As a fixture member it is built
  // before the test body and destroyed after it, so it outlives the adapters, which are locals of
  // the tests.
  juce::ScopedJuceInitialiser_GUI juce;
};

TEST_F(Vst3Adapter, EveryZamBundleLoadsNegotiatesAndProcessesMonoAndStereo) {
  const auto bundles = zamBundles();
  ASSERT_GE(bundles.size(), 10) << "the zam-plugins VST3 bundles are a dependency of the tests";
  for (const auto& bundle : bundles) {
    SCOPED_TRACE(bundle.getFileName().toStdString());
    juce::String error;
    auto adapter = load(bundle, false, error);
    ASSERT_NE(adapter, nullptr) << error;
    EXPECT_EQ(adapter->kind(), 1);
    EXPECT_EQ(adapter->savedState().format, kNestedFormatVst3);
    EXPECT_EQ(adapter->savedState().pluginName, adapter->description().name);
    // The record went in without an identity, so this shows that creation writes the chosen class
    // back into the saved state.
    EXPECT_EQ(adapter->savedState().pluginId, adapter->description().createIdentifierString());
    std::set<uint32_t> ids;
    for (const auto& descriptor : adapter->parameters()) {
      EXPECT_TRUE(ids.insert(descriptor.id).second) << "an id names one descriptor";
      EXPECT_TRUE(descriptor.name.isNotEmpty());
    }
    // The descriptor list may be shorter than JUCE's parameter list, so a descriptor position is
    // not a JUCE index. That is why parameterAt searches by id.
    EXPECT_LE(adapter->parameters().size(), static_cast<size_t>(adapter->instance().getParameters().size()));
    // Read before the first activation, since negotiation may change the layout and the refusal
    // below is judged by the initial one.
    const int initialOutputs = adapter->instance().getBusesLayout().getMainOutputChannels();
    // The same instance goes through mono and then stereo. A refused mono activation moves
    // straight on to stereo, so a failure must leave the adapter usable.
    for (const int channels : {1, 2}) {
      SCOPED_TRACE(channels);
      const bool activated = adapter->activate(48000, 256, channels, channels, false);
      if (!activated) {
        // Only a stereo effect that refuses every mono arrangement may fail, and only on a mono host.
        EXPECT_EQ(channels, 1);
        EXPECT_EQ(initialOutputs, 2);
        EXPECT_EQ(adapter->lastError(),
                  "The hosted VST3 did not accept a compatible main-bus arrangement (initial 2 in / 2 out; host 1 in / 1 out).");
        continue;
      }
      ASSERT_TRUE(activated) << adapter->lastError();
      const VST3BusLayout& layout = adapter->busLayout();
      // The plugin may end up narrower than the host, for example 1 output on a stereo host, but
      // never wider and never without an output. Inputs have no lower bound here.
      EXPECT_GE(layout.mainOutputs, 1);
      EXPECT_LE(layout.mainOutputs, channels);
      EXPECT_LE(layout.mainInputs, channels);
      auto buffer = noiseBlock(channels, 256);
      juce::MidiBuffer midi;
      // The buffer is processed in place, so each block feeds on the output of the one before.
      // Four rounds give a diverging plugin a chance to show up in the finite check.
      for (int block = 0; block < 4; ++block) EXPECT_TRUE(adapter->process(buffer, midi, nullptr));
      EXPECT_TRUE(allFinite(buffer));
      if (channels == 2 && layout.mainOutputs == 1) {
        for (int sample = 0; sample < 256; ++sample) {
          ASSERT_EQ(buffer.getSample(1, sample), buffer.getSample(0, sample)) << "a mono output is copied to both channels";
        }
      }
      // One sample more than the 256 given to activate, the smallest excess that must be refused.
      auto longer = noiseBlock(channels, 257);
      EXPECT_FALSE(adapter->process(longer, midi, nullptr)) << "longer than the prepared block";
      adapter->deactivate();
      EXPECT_FALSE(adapter->process(buffer, midi, nullptr)) << "inactive";
    }
  }
}

TEST_F(Vst3Adapter, InEffectOnlyModeStereoBundlesProcessAndMonoOnesAreRefusedWithTheInsertText) {
  int stereo = 0;
  for (const auto& bundle : zamBundles()) {
    SCOPED_TRACE(bundle.getFileName().toStdString());
    juce::String error;
    auto adapter = load(bundle, true, error);
    // In effect-only mode the bus check already happens during creation, against a stereo host, so
    // a mono bundle yields no adapter instead of failing later in activate.
    if (adapter == nullptr) {
      // A mono-only effect cannot be a stereo insert.
      EXPECT_TRUE(error.startsWith("The hosted VST3 did not accept a compatible main-bus arrangement (initial 1 in / 1 out; host 2 in / 2 out)"))
          << error;
      continue;
    }
    ++stereo;
    ASSERT_TRUE(adapter->activate(44100, 128, 2, 2, false)) << adapter->lastError();
    EXPECT_EQ(adapter->busLayout().mainInputs, 2);
    EXPECT_EQ(adapter->busLayout().mainOutputs, 2);
    auto buffer = noiseBlock(2, 128);
    juce::MidiBuffer midi;
    EXPECT_TRUE(adapter->process(buffer, midi, nullptr));
    EXPECT_TRUE(allFinite(buffer));
    // Mono was acceptable to the adapter in the first test; here the effect-only flag given at
    // creation rules it out, with the host-shape message and not the arrangement one.
    EXPECT_FALSE(adapter->activate(44100, 128, 1, 1, false));
    EXPECT_EQ(adapter->lastError(), "The nested VST3 requires a mono/stereo host main bus (stereo in/out for an insert).");
  }
  // Refused bundles are skipped above, so without this count the test would pass even if none had
  // loaded.
  EXPECT_GE(stereo, 5) << "the X2 bundles and the other stereo effects";
}

TEST_F(Vst3Adapter, CreationRefusals) {
  const juce::File delay = kVst3Folder.getChildFile("ZamDelay.vst3");
  juce::String error;
  NestedPluginSavedState empty;
  EXPECT_EQ(made(JuceVst3NestedAdapter::create(empty, "outer", false, {}, false), error), nullptr);
  EXPECT_EQ(error, "A VST3 bundle path is required.");
  // The path is valid this time and the second argument is empty, yet the refusal text is the
  // same.
  EXPECT_EQ(made(JuceVst3NestedAdapter::create(recordFor(delay), "", false, {}, false), error), nullptr);
  EXPECT_EQ(error, "A VST3 bundle path is required.");
  EXPECT_EQ(load(kVst3Folder.getChildFile("Missing.vst3"), false, error), nullptr);
  EXPECT_EQ(error, "The selected VST3 bundle contains no loadable plugin.");
  EXPECT_EQ(load(delay, false, error, "VST3-Other-1-2"), nullptr);
  EXPECT_EQ(error, "The saved VST3 plugin identity is no longer present in this bundle.");
  // The same unknown identity as above, but effect-only mode filters the classes and reports the
  // failure in its own words.
  EXPECT_EQ(load(delay, true, error, "VST3-Other-1-2"), nullptr);
  EXPECT_EQ(error, "No matching non-instrument, non-recursive VST3 effect class in this bundle.");

  // The stages are told in order, and the saved identity finds the same class again.
  juce::StringArray stages;
  auto adapter = made(JuceVst3NestedAdapter::create(recordFor(delay), "outer", false,
                                               [&](const juce::String& stage) { stages.add(stage); }, false, refuseBridge), error);
  ASSERT_NE(adapter, nullptr);
  // The last stage is reached although the bridge refuses, and creation still succeeds.
  EXPECT_EQ(stages.joinIntoString("|"), "VST3 enumeration|VST3 instantiation|VST3 state restore|VST3 parameter map|VST3 canonical registration");
  EXPECT_NE(load(delay, false, error, adapter->savedState().pluginId), nullptr) << error;
}

TEST_F(Vst3Adapter, HostShapesOutsideMonoOrStereoAreRefused) {
  juce::String error;
  auto adapter = load(kVst3Folder.getChildFile("ZamCompX2.vst3"), false, error);
  ASSERT_NE(adapter, nullptr) << error;
  struct Shape {
    int inputs, outputs;
    bool effectOnly;
  };
  // Three inputs are too many and zero outputs too few for any host. The last two are valid
  // mono/stereo shapes that fail only because effect-only demands 2 in and 2 out.
  for (const Shape shape : {Shape{3, 2, false}, Shape{2, 0, false}, Shape{1, 1, true}, Shape{2, 1, true}}) {
    const auto layout = negotiateVst3Buses(adapter->instance(), false, shape.effectOnly, shape.inputs, shape.outputs);
    ASSERT_FALSE(layout);
    EXPECT_EQ(layout.error().message, "The nested VST3 requires a mono/stereo host main bus (stereo in/out for an insert).");
  }
  // Without effect-only, a host with no input is accepted. It also shows that the four refusals
  // left the instance able to negotiate.
  const auto layout = negotiateVst3Buses(adapter->instance(), false, false, 0, 2);
  ASSERT_TRUE(layout) << layout.error().message;
  EXPECT_EQ(layout->mainOutputs, 2);
}

TEST_F(Vst3Adapter, ParameterChangesTravelBothWaysAndTheNewerPushWins) {
  juce::String error;
  auto adapter = load(kVst3Folder.getChildFile("ZamCompX2.vst3"), false, error);
  ASSERT_NE(adapter, nullptr) << error;
  ASSERT_TRUE(adapter->activate(48000, 64, 2, 2, false));
  const auto& descriptors = adapter->parameters();
  ASSERT_FALSE(descriptors.empty());
  // Pushed values are normalised to 0..1, so NaN and 1.5 are refused, as is the position just past
  // the last descriptor.
  EXPECT_FALSE(adapter->pushParameterChange(0, std::nanf(""), GesturePhase::update));
  EXPECT_FALSE(adapter->pushParameterChange(0, 1.5f, GesturePhase::update));
  EXPECT_FALSE(adapter->pushParameterChange(static_cast<int>(descriptors.size()), 0.5f, GesturePhase::update));
  const size_t position = continuousPosition(*adapter);
  auto* parameter = parameterAt(*adapter, position);
  ASSERT_NE(parameter, nullptr);
  ASSERT_TRUE(adapter->pushParameterChange(static_cast<int>(position), 0.25f, GesturePhase::update));
  // Both pushes come before a single process call, so the 0.25 is replaced while still pending.
  // The parameter is read only after the block, which is where pushes reach the plugin.
  ASSERT_TRUE(adapter->pushParameterChange(static_cast<int>(position), 0.75f, GesturePhase::update));
  auto buffer = noiseBlock(2, 64);
  juce::MidiBuffer midi;
  ASSERT_TRUE(adapter->process(buffer, midi, nullptr));
  EXPECT_NEAR(parameter->getValue(), 0.75f, 0.02f) << "only the newer value is applied";

  // The plugin's own changes come back as events; a gesture as its begin and its end.
  HostedParameterEvent event;
  // Empties the queue first, so that events left from activation or the pushes above are not
  // counted as part of the gesture below.
  while (adapter->popParameterEvent(event)) {
  }
  parameter->beginChangeGesture();
  parameter->setValueNotifyingHost(0.5f);
  parameter->endChangeGesture();
  std::vector<GesturePhase> kinds;
  while (adapter->popParameterEvent(event)) {
    EXPECT_EQ(event.position, position);
    kinds.push_back(event.kind);
  }
  ASSERT_FALSE(kinds.empty());
  EXPECT_EQ(kinds.back(), GesturePhase::end) << "the slot holds the latest: the gesture's end with its value";
}

TEST_F(Vst3Adapter, StateRoundTripsThroughANewInstanceAndRestartsWithoutAListChangeAreFiltered) {
  juce::String error;
  auto adapter = load(kVst3Folder.getChildFile("ZamDelay.vst3"), false, error);
  ASSERT_NE(adapter, nullptr) << error;
  const size_t position = continuousPosition(*adapter);
  auto* parameter = parameterAt(*adapter, position);
  ASSERT_NE(parameter, nullptr);
  parameter->setValueNotifyingHost(0.8f);
  NestedPluginSavedState captured;
  adapter->captureSavedState(captured);
  ASSERT_FALSE(captured.opaqueState.isEmpty());
  // Capturing fills the caller's record and also updates the adapter's own saved state, so the two
  // must agree.
  EXPECT_EQ(captured.opaqueState, adapter->savedState().opaqueState);
  const auto fresh = adapter->captureFreshState();
  ASSERT_FALSE(fresh) << "no bridge, no identities";
  EXPECT_EQ(fresh.error().message, "The hosted instrument did not provide a complete state. Mode unchanged.");

  auto restored = made(JuceVst3NestedAdapter::create(captured, "outer", false, {}, false, refuseBridge), error);
  ASSERT_NE(restored, nullptr) << error;
  // Compared with the source parameter and not with 0.8, so any rounding by the plugin itself does
  // not matter.
  EXPECT_NEAR(parameterAt(*restored, position)->getValue(), parameter->getValue(), 0.01f);

  // JUCE reports every restart as a parameter-list change; an unchanged list is not one.
  restored->instance().updateHostDisplay(juce::AudioProcessorListener::ChangeDetails{}.withParameterInfoChanged(true).withProgramChanged(true));
  EXPECT_FALSE(restored->needsMetadataRefresh());
  // Two change flags in one notification count as one filtered restart.
  EXPECT_EQ(restored->filteredRestarts(), 1u);
  EXPECT_TRUE(restored->pushParameterChange(static_cast<int>(position), 0.5f, GesturePhase::update)) << "parameter traffic goes on";
}

TEST_F(Vst3Adapter, TailAndLatencyAreNeverNegative) {
  for (const auto& bundle : zamBundles()) {
    juce::String error;
    auto adapter = load(bundle, false, error);
    ASSERT_NE(adapter, nullptr) << error;
    // Stereo activation is expected of every bundle here, mono ones included, because effect-only
    // is off.
    ASSERT_TRUE(adapter->activate(48000, 128, 2, 2, false));
    EXPECT_GE(adapter->latencySamples(), 0) << bundle.getFileName();
    // The bound is 172,800,000 samples, one hour at 48 kHz. A negative tail wrapped to unsigned
    // would land far above it.
    EXPECT_LT(adapter->tailSamples(), 48000u * 3600u) << bundle.getFileName();
  }
}

}  // namespace
}  // namespace brindlex::plugin_kinds
