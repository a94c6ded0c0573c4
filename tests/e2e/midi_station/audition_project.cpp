// Writes the project a DAW would have saved for a Brindlex track hosting a CLAP synth, and prints
// the hosted instance's audition identity (the one browsers name), which the project keeps:
//   brindlex_audition_project <output file> <.clap bundle> <plugin id>
#include <cstdio>

#include "brindlex/processor/brindlex_processor.hpp"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: brindlex_audition_project <output file> <.clap bundle> <plugin id>\n");
    return 2;
  }
  const juce::ScopedJuceInitialiser_GUI juce;
  brindlex::processor::BrindlexAudioProcessor processor;
  brindlex::processor::NestedPluginSavedState record;
  record.format = brindlex::processor::kNestedFormatClap;
  record.bundlePath = juce::String::fromUTF8(argv[2]);
  record.pluginId = juce::String::fromUTF8(argv[3]);
  if (const auto loaded = processor.loadNestedPlugin(record, true); !loaded) {
    std::fprintf(stderr, "the nested plugin did not load: %s\n", loaded.error().message.toRawUTF8());
    return 1;
  }
  auto* adapter = processor.facets().hosted.primaryAdapter();
  auto* state = adapter != nullptr ? adapter->stateRole() : nullptr;
  if (state == nullptr || state->auditionIdentity().isEmpty()) {
    std::fprintf(stderr, "the nested plugin has no audition identity\n");
    return 1;
  }
  juce::MemoryBlock saved;
  processor.getStateInformation(saved);
  if (!juce::File(juce::String::fromUTF8(argv[1])).replaceWithData(saved.getData(), saved.getSize())) return 1;
  std::printf("%s\n", state->auditionIdentity().toRawUTF8());
  return 0;
}
