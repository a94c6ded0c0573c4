// One status tick of the share panel with a full share (8 guests, 20 links, 32 templates), beside
// parsing the same status text with juce::JSON, measured in the same run. The tick's provider
// parses the text each time, as the processor's status read does, so the tick includes one parse;
// the lists are unchanged between ticks, as they are almost always.
#include "brindlex/plugin_editor/share_panel.hpp"

#include <benchmark/benchmark.h>

#include "share_status_fixture.hpp"

namespace brindlex::plugin_editor {
namespace {

void ParseStatusText(benchmark::State& state) {
  const juce::String text = fullShareStatus();
  for (auto _ : state) benchmark::DoNotOptimize(juce::JSON::parse(text));
}
BENCHMARK(ParseStatusText)->Unit(benchmark::kMicrosecond);

void SharePanelStatusTick(benchmark::State& state) {
  const juce::ScopedJuceInitialiser_GUI juce;
  const juce::String text = fullShareStatus();
  PluginSharePanel panel([&text] { return juce::JSON::parse(text); }, [](const juce::var&) { return true; });
  panel.stopTimer();
  panel.selectTab(1);
  for (auto _ : state) panel.timerCallback();
}
BENCHMARK(SharePanelStatusTick)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace brindlex::plugin_editor
