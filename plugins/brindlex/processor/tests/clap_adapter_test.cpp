// The CLAP kind against the zam-plugins CLAP bundles installed on this machine: creation and its
// refusals, activation bounds, the block (dense MIDI included), parameters moved, state carried
// into a new instance, and the processor's factory.
#include "brindlex/processor/brindlex_processor.hpp"
#include "brindlex/plugin_kinds/clap_adapter.hpp"
#include "brindlex/processor/plugin_kinds.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "brindlex/test_support/private_runtime_directory.hpp"
#include "brindlex/plugin_kinds/testing/result_text.hpp"

// Whatever looks for the daemon here finds this program's own runtime directory, never the user's.
BRINDLEX_TEST_SUPPORT_PRIVATE_RUNTIME_DIRECTORY();

namespace brindlex::processor {
namespace {

// Tests that name a zam bundle resolve it here, so the zam-plugins bundles must be installed in
// this folder for them to load.
const juce::File kClapFolder("/usr/lib/clap");
// The outer instance identity these tests pass to create; only the refusal test swaps in an empty
// one. Two runs of sixteen digits make 32 lowercase hex digits.
const juce::String kOuter = "0123456789abcdef0123456789abcdef";
// Serves both as the block size given to activate and as the length of the blocks run() sends, so
// a block of kBlock + 1 samples is the shortest that breaks the activation.
constexpr int kBlock = 256;

juce::File zam(const char* name) { return kClapFolder.getChildFile(name); }

// Leaves pluginId empty, which is enough for the zam bundles. Tests on the fixture bundle set the
// id themselves before loading.
NestedPluginSavedState recordFor(const juce::File& bundle) {
  NestedPluginSavedState record;
  record.format = kNestedFormatClap;
  record.bundlePath = bundle.getFullPathName();
  return record;
}

// The fixed seed makes the noise repeatable: equal arguments give equal buffers, which the
// before/after and original/restored comparisons rely on. One generator runs on through the
// channels, so left and right differ. nextFloat() lies in [0, 1), so samples lie in about -0.25 to
// 0.25; a draw of 0.9 becomes 0.2.
juce::AudioBuffer<float> noiseBlock(int channels, int samples, int seed = 7) {
  juce::AudioBuffer<float> buffer(channels, samples);
  juce::Random random(seed);
  for (int channel = 0; channel < channels; ++channel) {
    for (int sample = 0; sample < samples; ++sample) buffer.setSample(channel, sample, random.nextFloat() * 0.5f - 0.25f);
  }
  return buffer;
}

// Compares bit patterns, with no tolerance: 0.0 and -0.0 count as different. The sizes are
// compared first so that memcmp does not read past the end of the smaller buffer.
bool sameSamples(const juce::AudioBuffer<float>& a, const juce::AudioBuffer<float>& b) {
  if (a.getNumChannels() != b.getNumChannels() || a.getNumSamples() != b.getNumSamples()) return false;
  for (int channel = 0; channel < a.getNumChannels(); ++channel) {
    if (std::memcmp(a.getReadPointer(channel), b.getReadPointer(channel), sizeof(float) * static_cast<size_t>(a.getNumSamples())) != 0) {
      return false;
    }
  }
  return true;
}

// Returns the first parameter whose name contains the text, ignoring case, or -1 when none does.
// The position is the index pushParameterChange takes, so callers check for -1 before using it.
int positionNamed(const plugin_kinds::CoreClapNestedAdapter& adapter, const juce::String& part) {
  const auto& list = adapter.parameters();
  for (size_t position = 0; position < list.size(); ++position) {
    if (list[position].name.containsIgnoreCase(part)) return static_cast<int>(position);
  }
  return -1;
}

// Runs blocks of seeded noise through the adapter; the output of the last one.
juce::AudioBuffer<float> run(plugin_kinds::CoreClapNestedAdapter& adapter, int blocks) {
  juce::AudioBuffer<float> buffer;
  for (int block = 0; block < blocks; ++block) {
    // Seeds restart at 1 on every call, so two calls with the same count feed the same input and
    // their outputs can be compared directly.
    buffer = noiseBlock(2, kBlock, block + 1);
    juce::MidiBuffer midi;
    // The block is processed in place, so the buffer holds the output afterwards. This has to be
    // EXPECT: gtest's ASSERT macros return without a value and do not compile in a function that
    // returns a buffer.
    EXPECT_TRUE(adapter.process(buffer, midi, nullptr)) << "block " << block;
  }
  return buffer;
}

class ClapAdapter : public ::testing::Test {
 protected:
  // Creates with the outer identity above and the third argument false, which keeps any identities
  // in the record. Tests that need fresh identities or another outer identity call create
  // directly. On refusal the result is null and the reason is in error.
  std::unique_ptr<plugin_kinds::CoreClapNestedAdapter> load(const NestedPluginSavedState& record, juce::String& error, bool rack = false) {
    return made(plugin_kinds::CoreClapNestedAdapter::create(record, kOuter, false, rack), error);
  }
  // Keeps JUCE's message system alive for the whole test. As a fixture member it is built before
  // the test body and destroyed after it, so it outlives the adapters and processors local to the
  // body. Sharing its name with the namespace is harmless, since lookup before :: ignores
  // variables.
  juce::ScopedJuceInitialiser_GUI juce;
};

TEST_F(ClapAdapter, CreationRefusalsCarryTheirTexts) {
  struct Case {
    juce::String bundle;
    juce::String outer;
    juce::String expected;  // empty: any non-empty text
  };
  // One case per requirement: no bundle path, no outer identity with a real bundle, and a path to
  // a bundle that does not exist. The first two share one text.
  const Case cases[] = {
      {"", kOuter, "A CLAP bundle and outer instance identity are required."},
      {zam("ZamComp.clap").getFullPathName(), "", "A CLAP bundle and outer instance identity are required."},
      {kClapFolder.getChildFile("NoSuchPlugin.clap").getFullPathName(), kOuter, ""},
  };
  for (const auto& item : cases) {
    NestedPluginSavedState record = recordFor(juce::File());
    record.bundlePath = item.bundle;
    juce::String error;
    EXPECT_EQ(made(plugin_kinds::CoreClapNestedAdapter::create(record, item.outer, false, false), error), nullptr) << item.bundle;
    // For the missing bundle only the presence of a message is checked, so its wording can change
    // without breaking this test.
    if (item.expected.isEmpty()) {
      EXPECT_TRUE(error.isNotEmpty());
    } else {
      EXPECT_EQ(error, item.expected);
    }
  }
}

TEST_F(ClapAdapter, EveryZamBundleLoadsActivatesAndProcesses) {
  // Accepts files and directories, so a bundle may be either, and does not search subfolders.
  juce::Array<juce::File> bundles = kClapFolder.findChildFiles(juce::File::findFilesAndDirectories, false, "Za*.clap");
  bundles.sort();
  // Without this check an empty folder would skip the loop and the test would pass having loaded
  // nothing.
  ASSERT_GE(bundles.size(), 10) << "the zam-plugins CLAP bundles are a dependency of the tests";
  for (const auto& bundle : bundles) {
    // Adds the bundle's name to every failure below, since the same assertions run for each
    // bundle. An ASSERT that fails ends the whole test, so later bundles are then not tried.
    SCOPED_TRACE(bundle.getFileName().toStdString());
    juce::String error;
    auto adapter = load(recordFor(bundle), error);
    ASSERT_NE(adapter, nullptr) << error;
    EXPECT_EQ(adapter->kind(), kNestedFormatClap);
    EXPECT_EQ(adapter->savedState().bundlePath, bundle.getFullPathName());
    // The record carried no id or name, so both must have been filled in from the plugin during
    // creation.
    EXPECT_TRUE(adapter->savedState().pluginId.isNotEmpty());
    EXPECT_TRUE(adapter->savedState().pluginName.isNotEmpty());
    for (const auto& parameter : adapter->parameters()) EXPECT_TRUE(parameter.name.isNotEmpty());
    ASSERT_TRUE(adapter->activate(48000, kBlock, 2, 2, false)) << adapter->lastError();
    // Four blocks of 256 samples run, 1024 in all, and the last one is checked for NaN and
    // infinity.
    const auto output = run(*adapter, 4);
    for (int channel = 0; channel < 2; ++channel) {
      for (int sample = 0; sample < kBlock; ++sample) ASSERT_TRUE(std::isfinite(output.getSample(channel, sample)));
    }
    adapter->deactivate();
    EXPECT_FALSE(adapter->canProcess());
  }
}

TEST_F(ClapAdapter, ActivationAndBlockBounds) {
  juce::String error;
  auto adapter = load(recordFor(zam("ZamCompX2.clap")), error);
  ASSERT_NE(adapter, nullptr) << error;
  // Kept because a refusal on bounds returns false without writing a new error, which the loop
  // checks after each attempt.
  const juce::String before = adapter->lastError();
  struct Case {
    double rate;
    int block;
    int inputs;
    int outputs;
  };
  // Each case breaks one argument of an otherwise valid 48000/256/2/2 activation: too many inputs,
  // no outputs, too many outputs, no sample rate, no block size.
  for (const Case item : {Case{48000, kBlock, 65, 2}, Case{48000, kBlock, 2, 0}, Case{48000, kBlock, 2, 65}, Case{0, kBlock, 2, 2},
                          Case{48000, 0, 2, 2}}) {
    EXPECT_FALSE(adapter->activate(item.rate, item.block, item.inputs, item.outputs, false));
    EXPECT_EQ(adapter->lastError(), before);
  }
  juce::AudioBuffer<float> idle = noiseBlock(2, 64);
  const juce::AudioBuffer<float> idleCopy(idle);
  juce::MidiBuffer midi;
  EXPECT_FALSE(adapter->process(idle, midi, nullptr)) << "no processor while inactive";
  ASSERT_TRUE(adapter->activate(48000, kBlock, 2, 2, false));
  // 257 samples against an activation for 256. The copy is taken first because process works in
  // place.
  juce::AudioBuffer<float> tooLong = noiseBlock(2, kBlock + 1);
  const juce::AudioBuffer<float> tooLongCopy(tooLong);
  EXPECT_FALSE(adapter->process(tooLong, midi, nullptr));
  EXPECT_TRUE(sameSamples(tooLong, tooLongCopy)) << "a refused block is left as it was";
  // At 64 samples the length is within bounds, so the refusal can only come from having one
  // channel where two outputs are active.
  juce::AudioBuffer<float> narrow = noiseBlock(1, 64);
  EXPECT_FALSE(adapter->process(narrow, midi, nullptr)) << "fewer channels than the active outputs";
  // Extra channels beyond the active outputs are silenced.
  juce::AudioBuffer<float> wide = noiseBlock(4, 64);
  EXPECT_TRUE(adapter->process(wide, midi, nullptr));
  // The channels went in filled with noise, so a peak of exactly zero shows they were cleared and
  // not merely skipped.
  EXPECT_EQ(wide.getMagnitude(2, 0, 64), 0.0f);
  EXPECT_EQ(wide.getMagnitude(3, 0, 64), 0.0f);
}

TEST_F(ClapAdapter, DenseMidiKeepsTheFirstShortEventsAndAlwaysProcesses) {
  juce::String error;
  auto adapter = load(recordFor(zam("ZamCompX2.clap")), error);
  ASSERT_NE(adapter, nullptr) << error;
  ASSERT_TRUE(adapter->activate(48000, kBlock, 2, 2, false));
  juce::MidiBuffer midi;
  const uint8_t sysex[] = {0xf0, 0x7d, 0x01, 0x02, 0xf7};
  midi.addEvent(sysex, sizeof(sysex), 0);  // first in the block, still dropped before any short one
  // Positions wrap at 256, so samples 0 to 43 get two notes each. JUCE keeps events at the same
  // position in the order they were added, so the sysex stays ahead of the notes at sample 0.
  for (int index = 0; index < 300; ++index) midi.addEvent(juce::MidiMessage::noteOn(1, 60, 0.5f), index % kBlock);
  midi.addEvent(juce::MidiMessage::noteOff(1, 60), kBlock + 40);  // beyond the block: kept at its end
  juce::AudioBuffer<float> buffer = noiseBlock(2, kBlock);
  EXPECT_TRUE(adapter->process(buffer, midi, nullptr));
  EXPECT_EQ(adapter->midiLongDropCount(), 1u);
  // 300 note-ons and one note-off make 301 short events; 256 are kept and 45 counted as overflow.
  // The sysex has its own counter and takes none of the 256 places, or this would be 46.
  EXPECT_EQ(adapter->midiOverflowCount(), 300u + 1u - 256u);
  EXPECT_GT(buffer.getMagnitude(0, 0, kBlock), 0.0f) << "the audio ran";
}

TEST_F(ClapAdapter, AParameterChangeReachesThePluginInTheNextBlock) {
  juce::String error;
  auto adapter = load(recordFor(zam("ZamCompX2.clap")), error);
  ASSERT_NE(adapter, nullptr) << error;
  // Looked up by name so the test does not depend on the plugin's parameter order.
  const int makeup = positionNamed(*adapter, "makeup");
  ASSERT_GE(makeup, 0) << "ZamCompX2 has a makeup gain";
  ASSERT_TRUE(adapter->activate(48000, kBlock, 2, 2, false));
  const auto plain = run(*adapter, 2);
  // The change is only queued here; the next process call delivers it to the plugin.
  ASSERT_TRUE(adapter->pushParameterChange(makeup, 0.75f, GesturePhase::update));
  const auto louder = run(*adapter, 2);
  // Both runs end on the block with seed 2, so the input is the same and the difference comes from
  // the plugin. The factor leaves a wide margin: a plain peak of 0.2 would have to rise above 0.3.
  EXPECT_GT(louder.getMagnitude(0, 0, kBlock), plain.getMagnitude(0, 0, kBlock) * 1.5f) << "makeup gain took effect";
  // -1 is also what positionNamed returns for no match, so an unchecked failed lookup is refused
  // too.
  EXPECT_FALSE(adapter->pushParameterChange(-1, 0.5f, GesturePhase::update));
}

// zam-plugins have no clap.state; the fixture effect does.
TEST_F(ClapAdapter, SavedStateRestoresIntoANewInstanceBitIdentically) {
  NestedPluginSavedState record = recordFor(juce::File(BRINDLEX_TEST_PLUGINS_BUNDLE));
  record.pluginId = "org.brindlex.test.effect";
  juce::String error;
  auto adapter = load(record, error);
  ASSERT_NE(adapter, nullptr) << error;
  ASSERT_FALSE(adapter->parameters().empty());
  ASSERT_TRUE(adapter->activate(48000, kBlock, 2, 2, false));
  ASSERT_TRUE(adapter->pushParameterChange(0, 0.25f, GesturePhase::update));
  // The blocks must run before the capture, because they carry the queued 0.25 into the plugin
  // whose state is saved.
  run(*adapter, 2);
  adapter->deactivate();
  NestedPluginSavedState captured;
  adapter->captureSavedState(captured);
  ASSERT_FALSE(captured.opaqueState.isEmpty());
  EXPECT_FALSE(captured.bridgeIdentities.isEmpty());
  EXPECT_EQ(captured.pluginId, "org.brindlex.test.effect");
  // Same outer identity and no fresh identities, so the restored instance takes up the identities
  // stored in the capture.
  auto restored = made(plugin_kinds::CoreClapNestedAdapter::create(captured, kOuter, false, false), error);
  ASSERT_NE(restored, nullptr) << error;
  // The list is read at creation: the first adapter still shows the default, the restored one the move.
  EXPECT_NE(adapter->parameters()[0].value, 0.25f);
  EXPECT_NEAR(restored->parameters()[0].value, 0.25f, 1e-6f);
  EXPECT_EQ(restored->instanceIdentity(), adapter->instanceIdentity()) << "the saved identities came back";
  // Activated again so that both instances start the comparison from a new activation. Each run
  // call then feeds seeds 1 to 3, and it does not matter which argument is evaluated first.
  ASSERT_TRUE(adapter->activate(48000, kBlock, 2, 2, false));
  ASSERT_TRUE(restored->activate(48000, kBlock, 2, 2, false));
  EXPECT_TRUE(sameSamples(run(*adapter, 3), run(*restored, 3))) << "the restored instance sounds the same";
  // Fresh identities leave the saved document out: a new instance identity.
  auto fresh = made(plugin_kinds::CoreClapNestedAdapter::create(captured, kOuter, true, false), error);
  ASSERT_NE(fresh, nullptr) << error;
  EXPECT_NE(fresh->instanceIdentity(), adapter->instanceIdentity());
}

// The project's favourites go into the instance at creation and come back with every save; a
// document that no longer reads is saved back as it was.
TEST_F(ClapAdapter, ProjectFavouritesTravelWithTheSavedState) {
  // Favourite ids here are 64 characters long. The two differ in their letter so that sorting them
  // has a visible effect.
  const std::string first(64, 'a');
  const std::string second(64, 'b');
  // Read by the instance's store, which writes it back in its own canonical form.
  const std::string document = R"({ "managed":[], "native":[")" + second + R"(",")" + first + R"("] })";
  // The canonical form puts native before managed, sorts the ids and drops the spaces, so the b, a
  // order of the input comes back as a, b.
  const std::string canonical = R"({"native":[")" + first + R"(",")" + second + R"("],"managed":[]})";
  // One unreadable id invalidates the whole document, although the id beside it is well formed.
  const std::string corrupted = R"({"native":[")" + first + R"(","NOT AN ID"],"managed":[]})";
  for (const auto& [saved, expected] : {std::pair{document, canonical}, std::pair{corrupted, corrupted}}) {
    NestedPluginSavedState record = recordFor(juce::File(BRINDLEX_TEST_PLUGINS_BUNDLE));
    record.pluginId = "org.brindlex.test.effect";
    record.presetFavorites = juce::MemoryBlock(saved.data(), saved.size());
    juce::String error;
    auto adapter = load(record, error);
    ASSERT_NE(adapter, nullptr) << error;
    EXPECT_FALSE(adapter->takeProjectDirty()) << "restoring is not an edit";
    // Bad favourites do not stop creation: the adapter loads and reports the problem through
    // lastError only.
    EXPECT_EQ(adapter->lastError().toStdString(),
              saved == corrupted ? "The saved project preset favorites are invalid." : "");
    // The preset role is the instance's preset service: nothing is pending before a job comes.
    ASSERT_NE(adapter->presets(), nullptr);
    EXPECT_FALSE(adapter->presets()->hasPendingPreset());
    EXPECT_FALSE(adapter->presets()->presetNeedsDeactivation());
    // With nothing pending, applying succeeds as a no-op.
    EXPECT_TRUE(adapter->presets()->applyPendingPreset());
    NestedPluginSavedState captured;
    adapter->captureSavedState(captured);
    EXPECT_EQ(captured.presetFavorites.toString().toStdString(), expected);
    // A second round trip shows that the saved form is stable: the canonical text is read and
    // written unchanged, and the corrupted text survives another load and save.
    auto reloaded = made(plugin_kinds::CoreClapNestedAdapter::create(captured, kOuter, false, false), error);
    ASSERT_NE(reloaded, nullptr) << error;
    NestedPluginSavedState again;
    reloaded->captureSavedState(again);
    EXPECT_EQ(again.presetFavorites.toString().toStdString(), expected);
  }
}

// A mode change that is refused makes the plugin again from the capture it took: the project's
// favourites come back with it, and the next save still writes them.
TEST_F(ClapAdapter, ARefusedModeChangeKeepsTheProjectFavourites) {
  // Already in canonical form, so the text saved at the end can be compared with it directly.
  const std::string favourites = R"({"native":[")" + std::string(64, 'a') + R"("],"managed":[]})";
  NestedPluginSavedState record = recordFor(juce::File(BRINDLEX_TEST_PLUGINS_BUNDLE));
  record.pluginId = "org.brindlex.test.effect";
  record.presetFavorites = juce::MemoryBlock(favourites.data(), favourites.size());
  BrindlexAudioProcessor processor;
  // Stands in for a shared host that fails to start: records asking for the private editor are
  // refused, all others go to the real factory. The first load and the restoration after the
  // refusal therefore both succeed.
  processor.setModeAdapterFactory([](const NestedPluginSavedState& saved, const juce::String& identity)
                                      -> ProcessorResult<std::unique_ptr<NestedPluginAdapter>> {
    if (saved.privateEditor) return processorFailure("The shared host would not start.");
    return plugin_kinds::makeNestedAdapter(saved, identity);
  });
  processor.prepareToPlay(48000, kBlock);
  juce::String error;
  ASSERT_TRUE(into(processor.loadNestedPlugin(record, false), error)) << error;
  EXPECT_FALSE(into(processor.facets().mode.requestEditorModeChange(true, {}), error));
  // The text joins the processor's own prefix and the factory's message, so the user learns both
  // the outcome and the cause.
  EXPECT_EQ(error, "Mode unchanged; restoring your edits. The shared host would not start.");
  ASSERT_TRUE(processor.isNestedPluginRunning());
  EXPECT_EQ(processor.nestedSavedState().presetFavorites.toString().toStdString(), favourites);
}

TEST_F(ClapAdapter, FreshStateCaptureNamesThePluginAndIdentitiesKeepTheirMeaning) {
  juce::String error;
  NestedPluginSavedState source = recordFor(juce::File(BRINDLEX_TEST_PLUGINS_BUNDLE));
  source.pluginId = "org.brindlex.test.effect";
  auto adapter = load(source, error);
  ASSERT_NE(adapter, nullptr) << error;
  // Taken without activating the adapter, so a state capture does not need a running plugin.
  auto captured = adapter->captureFreshState();
  ASSERT_TRUE(captured) << captured.error().message;
  // Refers into captured, which must stay alive as long as record is used.
  const NestedPluginSavedState& record = *captured;
  EXPECT_EQ(record.pluginId, "org.brindlex.test.effect");
  EXPECT_FALSE(record.opaqueState.isEmpty());
  EXPECT_FALSE(record.bridgeIdentities.isEmpty());
  // The plugin identity is the hosted plugin's own; the instance identity is this instance's.
  EXPECT_EQ(adapter->pluginIdentity(), adapter->savedState().pluginId);
  // Loaded from the same record, which holds no saved identities, so the two instances share the
  // plugin identity and each gets its own instance identity.
  auto other = load(source, error);
  ASSERT_NE(other, nullptr) << error;
  EXPECT_EQ(other->pluginIdentity(), adapter->pluginIdentity());
  EXPECT_EQ(adapter->instanceIdentity().length(), 32);
  EXPECT_NE(other->instanceIdentity(), adapter->instanceIdentity());
  // The audition opens its station with 32 lowercase hex digits: the instance's identifier.
  EXPECT_EQ(adapter->auditionIdentity(), adapter->instanceIdentity());
  EXPECT_TRUE(adapter->auditionIdentity().containsOnly("0123456789abcdef"));
}

TEST_F(ClapAdapter, TheProcessorHostsACLAPPluginThroughItsDefaultFactory) {
  BrindlexAudioProcessor processor;
  juce::String error;
  // No adapter factory is set on this processor, so the load goes through the built-in one.
  ASSERT_TRUE(into(processor.facets().hosted.loadNestedClapPlugin(zam("ZamCompX2.clap").getFullPathName(), false), error)) << error;
  EXPECT_EQ(processor.facets().hosted.nestedPluginName(), juce::String("ZamCompX2"));
}

// The project names the nested plugin and carries its state: a new processor restored from it
// hosts the same plugin and sounds the same; a project without one unloads it.
TEST_F(ClapAdapter, ProjectStateNamesTheNestedPluginAndRestoresItIntoANewProcessor) {
  NestedPluginSavedState record = recordFor(juce::File(BRINDLEX_TEST_PLUGINS_BUNDLE));
  record.pluginId = "org.brindlex.test.effect";
  BrindlexAudioProcessor original;
  juce::String error;
  ASSERT_TRUE(into(original.loadNestedPlugin(record, false), error)) << error;
  original.setPlayConfigDetails(2, 2, 48000, kBlock);
  original.prepareToPlay(48000, kBlock);
  auto* parameters = original.nestedParameters();
  ASSERT_NE(parameters, nullptr);
  ASSERT_TRUE(parameters->pushParameterChange(0, 0.25f, GesturePhase::update));
  juce::MidiBuffer midi;
  juce::AudioBuffer<float> warm = noiseBlock(2, kBlock);
  // Processing one block delivers the queued parameter change, so the state saved next contains
  // 0.25.
  original.processBlock(warm, midi);

  juce::MemoryBlock project;
  original.getStateInformation(project);
  const auto xml = juce::AudioProcessor::getXmlFromBinary(project.getData(), static_cast<int>(project.getSize()));
  ASSERT_NE(xml, nullptr);
  EXPECT_EQ(xml->getStringAttribute("brindlexNestedFormat"), "clap");
  EXPECT_EQ(xml->getStringAttribute("brindlexNestedBundle"), juce::String(BRINDLEX_TEST_PLUGINS_BUNDLE));
  EXPECT_EQ(xml->getStringAttribute("brindlexNestedPluginId"), "org.brindlex.test.effect");
  // Read through a ValueTree because JUCE stores binary properties as encoded text in XML, and
  // fromXml turns them back into binary. getBinaryData returns null for a property that is not
  // binary, hence the check. The pointer refers into tree.
  const auto tree = juce::ValueTree::fromXml(*xml);
  const auto* opaque = tree.getProperty("brindlexNestedOpaqueState").getBinaryData();
  ASSERT_NE(opaque, nullptr);
  EXPECT_FALSE(opaque->isEmpty());

  BrindlexAudioProcessor restored;
  // Restored before prepareToPlay, so the nested plugin and its parameter values must be available
  // before playback is set up.
  restored.setStateInformation(project.getData(), static_cast<int>(project.getSize()));
  ASSERT_NE(restored.nestedParameters(), nullptr) << "the nested plugin came back";
  EXPECT_EQ(restored.facets().hosted.nestedPluginName(), original.facets().hosted.nestedPluginName());
  EXPECT_NEAR(restored.nestedParameters()->parameters()[0].value, 0.25f, 1e-6f);
  restored.setPlayConfigDetails(2, 2, 48000, kBlock);
  restored.prepareToPlay(48000, kBlock);
  for (int block = 0; block < 3; ++block) {
    juce::AudioBuffer<float> a = noiseBlock(2, kBlock, 100 + block);
    // Copied before either processor runs, since processBlock overwrites its buffer. The original
    // has already played the warm block and the restored one has not, so equal output also means
    // that this history leaves no trace in the sound.
    juce::AudioBuffer<float> b(a);
    original.processBlock(a, midi);
    restored.processBlock(b, midi);
    EXPECT_TRUE(sameSamples(a, b)) << "block " << block;
  }

  // A project without a nested plugin writes none of its keys and unloads it on restore.
  BrindlexAudioProcessor empty;
  juce::MemoryBlock bare;
  empty.getStateInformation(bare);
  const auto bareXml = juce::AudioProcessor::getXmlFromBinary(bare.getData(), static_cast<int>(bare.getSize()));
  ASSERT_NE(bareXml, nullptr);
  EXPECT_FALSE(bareXml->hasAttribute("brindlexNestedBundle"));
  // Uses the processor that still hosts a plugin, so the null parameters afterwards show a real
  // unload.
  restored.setStateInformation(bare.getData(), static_cast<int>(bare.getSize()));
  EXPECT_EQ(restored.nestedParameters(), nullptr);
}

}  // namespace
}  // namespace brindlex::processor
