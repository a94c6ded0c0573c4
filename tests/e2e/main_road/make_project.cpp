// Writes the project state a DAW would have saved for a Brindlex track that hosts an effect as its
// nested plugin (CLAP or VST3, by the bundle's extension) and, if named, another in its rack: the
// processor is set up as its editor would set it up, then saved.
//   brindlex_main_road_project <output file> <nested .clap or .vst3 bundle> [rack bundle]
#include "brindlex/processor/brindlex_processor.hpp"

#include <cstdio>

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) {
    std::fprintf(stderr, "usage: brindlex_main_road_project <output file> <nested .clap or .vst3 bundle> [rack bundle]\n");
    return 2;
  }
  const juce::ScopedJuceInitialiser_GUI juce;
  int status = 0;
  {
    brindlex::processor::BrindlexAudioProcessor processor;
    const juce::String nested = juce::String::fromUTF8(argv[2]);
    const auto loaded = nested.endsWithIgnoreCase(".vst3") ? processor.loadNestedVst3Plugin(nested, false)
                                                           : processor.loadNestedClapPlugin(nested, false);
    if (!loaded) {
      std::fprintf(stderr, "brindlex_main_road_project: the nested plugin did not load: %s\n", loaded.error().message.toRawUTF8());
      return 1;
    }
    if (argc == 4) {
      if (const auto inserted = processor.addRackInsert(juce::String::fromUTF8(argv[3])); !inserted) {
        std::fprintf(stderr, "brindlex_main_road_project: the rack insert did not load: %s\n",
                     inserted.error().message.toRawUTF8());
        return 1;
      }
    }
    juce::MemoryBlock state;
    processor.getStateInformation(state);
    if (!juce::File(juce::String::fromUTF8(argv[1])).replaceWithData(state.getData(), state.getSize())) {
      std::fprintf(stderr, "brindlex_main_road_project: cannot write %s\n", argv[1]);
      status = 1;
    }
  }
  return status;
}
