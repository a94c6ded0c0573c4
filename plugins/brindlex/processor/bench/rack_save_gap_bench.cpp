// How long a project save keeps the audio out while VST3 inserts hand over their state: an audio
// thread runs blocks without pause while the message thread saves, and the longest run of silent
// blocks is the gap. The baseline is the same save with an empty rack, in the same run.
#include "brindlex/processor/brindlex_processor.hpp"

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace brindlex::processor {
namespace {

// The primary plugin: passes audio through.
class PassThrough final : public NestedPluginAdapter, public NestedAudioRole {
 public:
  explicit PassThrough(const NestedPluginSavedState& record) : saved_(record) {}
  int kind() const override { return 0; }
  juce::String pluginIdentity() const override { return {}; }
  juce::String instanceIdentity() const override { return {}; }
  juce::String lastError() const override { return {}; }
  bool pollHostRequests(HostRequests& requests) override { return requests = {}, true; }
  const NestedPluginSavedState& savedState() const override { return saved_; }
  NestedPluginSavedState& captureSavedState(NestedPluginSavedState& record) override { return record = saved_; }
  NestedAudioRole* audio() override { return this; }
  bool activate(double, int, int, int, bool) override { return true; }
  void deactivate() override {}
  bool process(juce::AudioBuffer<float>&, juce::MidiBuffer&, juce::AudioPlayHead*) override { return true; }
  void reset() override {}
  int latencySamples() const override { return 0; }
  uint32_t tailSamples() const override { return 0; }

 private:
  NestedPluginSavedState saved_;
};

void saveWhilePlaying(benchmark::State& state, int inserts) {
  const juce::ScopedJuceInitialiser_GUI juce;
  BrindlexAudioProcessor processor;
  processor.setNestedAdapterFactory([](const NestedPluginSavedState& record, const juce::String&) {
    return std::make_unique<PassThrough>(record);
  });
  processor.prepareToPlay(48000, 64);
  if (!processor.facets().hosted.loadNestedClapPlugin("/plugins/Primary.clap", false)) return state.SkipWithError("no primary");
  // The stereo zam effects, as many as asked for (the mono ones cannot be inserts).
  auto bundles = juce::File("/usr/lib/vst3").findChildFiles(juce::File::findDirectories, false, "Za*.vst3");
  bundles.sort();
  for (const auto& bundle : bundles) {
    if (processor.insertRack().insertCount() == inserts) break;
    static_cast<void>(processor.facets().rack.add(bundle.getFullPathName()));
  }
  if (processor.insertRack().insertCount() != inserts) return state.SkipWithError("too few stereo effects");
  // The dry signal keeps the output audible whatever the effects do: silence is the gate's.
  processor.facets().output.parameterTree().getParameter("dry")->setValueNotifyingHost(1.0f);
  std::atomic<bool> running{true};
  std::atomic<int64_t> longestGapNanoseconds{0};
  std::atomic<int64_t> silentBlocks{0};
  std::thread audio([&] {
    juce::AudioBuffer<float> buffer(2, 64);
    juce::MidiBuffer midi;
    using Clock = std::chrono::steady_clock;
    Clock::time_point silentSince{};
    bool silent = false;
    while (running.load()) {
      for (int channel = 0; channel < 2; ++channel) juce::FloatVectorOperations::fill(buffer.getWritePointer(channel), 0.25f, 64);
      processor.processBlock(buffer, midi);
      const bool quiet = buffer.getMagnitude(0, 64) == 0.0f;
      const auto now = Clock::now();
      if (quiet && !silent) silentSince = now;
      if (quiet) {
        silentBlocks.fetch_add(1);
        const int64_t gap = std::chrono::duration_cast<std::chrono::nanoseconds>(now - silentSince).count();
        if (gap > longestGapNanoseconds.load()) longestGapNanoseconds.store(gap);
      }
      silent = quiet;
    }
  });
  juce::MemoryBlock saved;
  for (auto _ : state) {
    processor.getStateInformation(saved);
    benchmark::DoNotOptimize(saved.getData());
  }
  running.store(false);
  audio.join();
  state.counters["longest_gap_us"] = static_cast<double>(longestGapNanoseconds.load()) / 1000.0;
  state.counters["saved_bytes"] = static_cast<double>(saved.getSize());
}

void BM_SaveEmptyRack(benchmark::State& state) { saveWhilePlaying(state, 0); }
void BM_SaveWithVst3Inserts(benchmark::State& state) { saveWhilePlaying(state, static_cast<int>(state.range(0))); }

BENCHMARK(BM_SaveEmptyRack)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SaveWithVst3Inserts)->Arg(1)->Arg(4)->Arg(6)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace brindlex::processor
