// One status tick of the share panel with a full share (8 guests, 20 links, 32 templates), beside
// parsing the same status text with juce::JSON, measured in the same run. The tick's provider
// parses the text each time, as the processor's status read does, so the tick includes one parse;
// the lists are unchanged between ticks, as they are almost always.
#include "brindlex/processor/editor/share_panel.hpp"

#include <benchmark/benchmark.h>

#include <string>

namespace brindlex::processor {
namespace {

juce::String fullStatus() {
  std::string people, links, entries;
  const char* flags = R"(["parameters_write","presets_read","mirror_view","audio_listen","template_read"])";
  for (int index = 0; index < 8; ++index) {
    people += std::string(index == 0 ? "" : ",") + R"({"memberId":"0123456789abcdef0123456789abcd)" + std::to_string(10 + index) +
              R"(","username":"Guest )" + std::to_string(index % 6) + R"(","online":true,"wholeSession":true,"trackCount":)" +
              std::to_string(index) + R"(,"permissions":)" + flags + "}";
  }
  for (int index = 0; index < 20; ++index) {
    links += std::string(index == 0 ? "" : ",") + R"({"linkId":"link-)" + std::to_string(index) + R"(","uses":)" + std::to_string(index) +
             R"(,"revoked":)" + (index % 5 == 0 ? "true" : "false") + "}";
  }
  for (int index = 0; index < 32; ++index) {
    entries += std::string(index == 0 ? "" : ",") + R"({"id":"template-)" + std::to_string(index) + R"(","title":"Session template )" +
               std::to_string(index) + R"(","revision":)" + std::to_string(index + 1) + "}";
  }
  return juce::String(
      R"({"phase":"sharing","paired":true,"busy":false,"source":"5f0c","canManagePeople":true,"canReuseTemplate":true,)"
      R"("onlineNames":["Guest 0","Guest 1","Guest 2"],"link":{"url":"https://share.example/join#0123456789abcdef"},)"
      R"("destination":{"id":"public","kind":"public","label":"Public","available":true,"active":true,"revision":4,"directory":"ready",)"
      R"("servers":[{"id":"s1","label":"Studio","location":"Berlin","status":"ready"},{"id":"s2","label":"Loft","location":"Oslo","status":"starting"}]},)"
      R"("presetIndexSettings":{"community":true,"excludedBanks":["Factory"]},"templateWorld":{"stage":"idle"},"worldOwner":{"stage":"connected"},)"
      R"("peopleStatus":"current","people":[)" + people + R"(],"links":[)" + links + R"(],)"
      R"("library":{"offset":0,"hasNext":true,"loaded":true,"entries":[)" + entries + "]}}");
}

void ParseStatusText(benchmark::State& state) {
  const juce::String text = fullStatus();
  for (auto _ : state) benchmark::DoNotOptimize(juce::JSON::parse(text));
}
BENCHMARK(ParseStatusText)->Unit(benchmark::kMicrosecond);

void SharePanelStatusTick(benchmark::State& state) {
  const juce::ScopedJuceInitialiser_GUI juce;
  const juce::String text = fullStatus();
  PluginSharePanel panel([&text] { return juce::JSON::parse(text); }, [](const juce::var&) { return true; });
  panel.stopTimer();
  panel.selectTab(1);
  for (auto _ : state) panel.timerCallback();
}
BENCHMARK(SharePanelStatusTick)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace brindlex::processor
