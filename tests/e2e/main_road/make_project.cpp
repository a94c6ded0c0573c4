// Writes the project state a DAW would have saved for a Brindlex track that hosts an effect as its
// nested plugin (CLAP or VST3, by the bundle's extension) and, if named, another in its rack: the
// processor is set up as its editor would set it up, then saved. With --shared the nested plugin
// is moved to the "Shared" mode (brindlex-native-host, named by BRINDLEX_NATIVE_HOST_EXECUTABLE)
// before the save, as the editor's mode switch moves it.
//   brindlex_main_road_project [--shared] <output file> <nested .clap or .vst3 bundle> [rack bundle]
#include "brindlex/processor/brindlex_processor.hpp"

#include <chrono>
#include <cstdio>
#include <functional>
#include <string_view>
#include <thread>

#include "brindlex/test_support/eventually.hpp"

namespace {

// The message thread's tick until `done` holds; false after the limit.
bool tick_until(brindlex::processor::BrindlexAudioProcessor& processor, const std::function<bool()>& done) {
  return brindlex::test_support::eventually(
      [&] {
        if (done()) return true;
        processor.timerCallback();
        return false;
      },
      std::chrono::seconds(60), std::chrono::milliseconds(2));
}

}  // namespace

int main(int argc, char** argv) {
  const bool shared = argc > 1 && std::string_view(argv[1]) == "--shared";
  if (shared) {
    --argc;
    ++argv;
  }
  if (argc != 3 && argc != 4) {
    std::fprintf(stderr,
                 "usage: brindlex_main_road_project [--shared] <output file> <nested .clap or .vst3 bundle> [rack bundle]\n");
    return 2;
  }
  const juce::ScopedJuceInitialiser_GUI juce;
  int status = 0;
  {
    brindlex::processor::BrindlexAudioProcessor processor;
    if (shared) processor.prepareToPlay(48000, 256);
    const juce::String nested = juce::String::fromUTF8(argv[2]);
    const auto loaded = nested.endsWithIgnoreCase(".vst3") ? processor.facets().hosted.loadNestedVst3Plugin(nested, false)
                                                           : processor.facets().hosted.loadNestedClapPlugin(nested, false);
    if (!loaded) {
      std::fprintf(stderr, "brindlex_main_road_project: the nested plugin did not load: %s\n", loaded.error().message.toRawUTF8());
      return 1;
    }
    if (shared) {
      if (!tick_until(processor, [&] { return processor.isNestedPluginRunning(); })) {
        std::fprintf(stderr, "brindlex_main_road_project: the nested plugin never ran\n");
        return 1;
      }
      if (const auto changed = processor.facets().mode.requestEditorModeChange(true, {}); !changed) {
        std::fprintf(stderr, "brindlex_main_road_project: no Shared mode: %s\n", changed.error().message.toRawUTF8());
        return 1;
      }
      if (!tick_until(processor, [&] { return !processor.isModeChangePending(); }) || !processor.facets().hosted.usesPrivateEditor()) {
        std::fprintf(stderr, "brindlex_main_road_project: the Shared mode did not start: %s\n",
                     processor.facets().hosted.hostedAudioStatusText().toRawUTF8());
        return 1;
      }
    }
    if (argc == 4) {
      if (const auto inserted = processor.facets().rack.add(juce::String::fromUTF8(argv[3])); !inserted) {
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
