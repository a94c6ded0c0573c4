// Writes and reads the preset favourites of a saved Brindlex project, as a test needs them around a
// DAW's save and reload:
//   brindlex_favourites_project write <project file> <nested .clap bundle> <favourites file> [plugin id]
//       a project whose nested plugin is the bundle's (its first, or the one named), its favourites
//       the file's bytes as they are
//   brindlex_favourites_project read <project file>
//       the project's favourites, byte for byte, on standard output
//   brindlex_favourites_project nested-instance <project file>
//       the nested plugin's instance identity (32 hexadecimal digits), as its preset provider names it
//   brindlex_favourites_project vstpreset <.vst3 bundle> <parameter name> <value> <preset file>
//       the bundle's plugin with the named parameter set (0 to 1), written out as a .vstpreset by
//       JUCE's VST3 hosting
#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "brindlex/processor/brindlex_processor.hpp"

namespace {

const juce::Identifier kFavourites{"brindlexNestedPresetFavorites"};

int write_project(const juce::File& project, const juce::String& bundle, const juce::File& favourites,
                  const juce::String& pluginId) {
  brindlex::processor::BrindlexAudioProcessor processor;
  brindlex::processor::NestedPluginSavedState record;
  record.format = brindlex::processor::kNestedFormatClap;
  record.bundlePath = bundle;
  record.pluginId = pluginId;
  if (const auto loaded = processor.loadNestedPlugin(record, false); !loaded) {
    std::fprintf(stderr, "the nested plugin did not load: %s\n", loaded.error().message.toRawUTF8());
    return 1;
  }
  juce::MemoryBlock state;
  processor.getStateInformation(state);
  const auto xml = juce::AudioProcessor::getXmlFromBinary(state.getData(), static_cast<int>(state.getSize()));
  if (xml == nullptr) return 1;
  auto tree = juce::ValueTree::fromXml(*xml);
  juce::MemoryBlock bytes;
  if (!favourites.loadFileAsData(bytes)) return 1;
  tree.setProperty(kFavourites, juce::var(bytes), nullptr);
  juce::MemoryBlock written;
  if (const auto out = tree.createXml()) juce::AudioProcessor::copyXmlToBinary(*out, written);
  return project.replaceWithData(written.getData(), written.getSize()) ? 0 : 1;
}

int read_project(const juce::File& project) {
  juce::MemoryBlock state;
  if (!project.loadFileAsData(state)) return 1;
  const auto xml = juce::AudioProcessor::getXmlFromBinary(state.getData(), static_cast<int>(state.getSize()));
  if (xml == nullptr) return 1;
  const auto tree = juce::ValueTree::fromXml(*xml);
  const juce::MemoryBlock* bytes = tree.getProperty(kFavourites).getBinaryData();
  if (bytes == nullptr) return 3;
  return std::fwrite(bytes->getData(), 1, bytes->getSize(), stdout) == bytes->getSize() ? 0 : 1;
}

int print_nested_instance(const juce::File& project) {
  juce::MemoryBlock state;
  if (!project.loadFileAsData(state)) return 1;
  const auto xml = juce::AudioProcessor::getXmlFromBinary(state.getData(), static_cast<int>(state.getSize()));
  if (xml == nullptr) return 1;
  const auto tree = juce::ValueTree::fromXml(*xml);
  const juce::MemoryBlock* document = tree.getProperty("brindlexNestedBridgeIdentities").getBinaryData();
  if (document == nullptr) return 3;
  // {"instances":{"<outer>":{"instance_id":"<uuid>",...}}}: the one nested instance.
  const juce::var identities = juce::JSON::parse(document->toString());
  juce::DynamicObject* instances = identities.getProperty("instances", {}).getDynamicObject();
  if (instances == nullptr || instances->getProperties().size() != 1) return 4;
  const juce::String id = instances->getProperties().getValueAt(0).getProperty("instance_id", {}).toString();
  std::printf("%s", id.removeCharacters("-").toRawUTF8());
  return 0;
}

int write_vst3_preset(const juce::String& bundle, const juce::String& name, float value, const juce::File& file) {
  juce::VST3PluginFormat format;
  juce::OwnedArray<juce::PluginDescription> found;
  format.findAllTypesForFile(found, bundle);
  if (found.size() != 1) return 1;
  juce::String error;
  const auto instance = format.createInstanceFromDescription(*found[0], 48000.0, 512, error);
  if (instance == nullptr) {
    std::fprintf(stderr, "the plugin did not load: %s\n", error.toRawUTF8());
    return 1;
  }
  juce::AudioProcessorParameter* parameter = nullptr;
  for (auto* candidate : instance->getParameters()) {
    if (candidate->getName(64) == name) parameter = candidate;
  }
  if (parameter == nullptr) {
    std::fprintf(stderr, "the plugin has no parameter %s\n", name.toRawUTF8());
    return 1;
  }
  parameter->setValueNotifyingHost(value);
  // The edit reaches the component's state with a block.
  instance->prepareToPlay(48000.0, 512);
  juce::AudioBuffer<float> buffer(std::max(instance->getTotalNumInputChannels(), instance->getTotalNumOutputChannels()), 512);
  buffer.clear();
  juce::MidiBuffer midi;
  instance->processBlock(buffer, midi);
  instance->releaseResources();
  struct Visitor final : juce::ExtensionsVisitor {
    void visitVST3Client(const VST3Client& client) override { preset = client.getPreset(); }
    juce::MemoryBlock preset;
  } visitor;
  instance->getExtensions(visitor);
  if (visitor.preset.isEmpty() || !file.getParentDirectory().createDirectory()) return 1;
  return file.replaceWithData(visitor.preset.getData(), visitor.preset.getSize()) ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const juce::ScopedJuceInitialiser_GUI juce;
  const juce::String mode = argc > 1 ? juce::String::fromUTF8(argv[1]) : juce::String();
  if (mode == "write" && (argc == 5 || argc == 6)) {
    return write_project(juce::File(juce::String::fromUTF8(argv[2])), juce::String::fromUTF8(argv[3]),
                         juce::File(juce::String::fromUTF8(argv[4])), argc == 6 ? juce::String::fromUTF8(argv[5]) : juce::String());
  }
  if (mode == "read" && argc == 3) return read_project(juce::File(juce::String::fromUTF8(argv[2])));
  if (mode == "nested-instance" && argc == 3) return print_nested_instance(juce::File(juce::String::fromUTF8(argv[2])));
  if (mode == "vstpreset" && argc == 6) {
    return write_vst3_preset(juce::String::fromUTF8(argv[2]), juce::String::fromUTF8(argv[3]), static_cast<float>(std::atof(argv[4])),
                             juce::File(juce::String::fromUTF8(argv[5])));
  }
  std::fprintf(stderr, "usage: brindlex_favourites_project write <project> <bundle> <favourites> [plugin id] | read <project> | nested-instance <project> | vstpreset <bundle> <parameter name> <value> <file>\n");
  return 2;
}
