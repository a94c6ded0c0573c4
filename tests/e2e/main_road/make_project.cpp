// Writes the project state a DAW would have saved for a Brindlex track that hosts a CLAP effect as
// its nested plugin and a VST3 effect as a rack insert: the processor is set up as its editor would
// set it up, then saved.
//   brindlex_main_road_project <output file> <nested .clap bundle> <rack .vst3 bundle>
#include "brindlex/processor/brindlex_processor.hpp"

#include <cstdio>

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: brindlex_main_road_project <output file> <nested .clap bundle> <rack .vst3 bundle>\n");
    return 2;
  }
  const juce::ScopedJuceInitialiser_GUI juce;
  int status = 0;
  {
    brindlex::processor::BrindlexAudioProcessor processor;
    juce::String error;
    if (!processor.loadNestedClapPlugin(juce::String::fromUTF8(argv[2]), error, false)) {
      std::fprintf(stderr, "brindlex_main_road_project: the nested plugin did not load: %s\n", error.toRawUTF8());
      return 1;
    }
    if (!processor.addRackInsert(juce::String::fromUTF8(argv[3]), error)) {
      std::fprintf(stderr, "brindlex_main_road_project: the rack insert did not load: %s\n", error.toRawUTF8());
      return 1;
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
