// Processing one block through the nested host beside calling the same plugin directly, in the
// same run: the ratio of the two is the host's overhead (the machine is shared: compare ratios).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "brindlex/plugin_host/nested_clap/processor.hpp"
#include "brindlex/plugin_host/test_plugins/fixture_instance.hpp"

namespace {

using namespace brindlex::plugin_host::nested_clap;
namespace test_plugins = brindlex::plugin_host::test_plugins;

// The plugin called as a minimal host would: buffers and the process record built once.
void BM_DirectFixtureEffect(benchmark::State& state) {
  const auto frames = static_cast<std::uint32_t>(state.range(0));
  test_plugins::FixtureInstance fixture(test_plugins::kEffectId);
  const clap_plugin_t& plugin = fixture.plugin();
  plugin.activate(&plugin, 48000.0, 1, frames);
  plugin.start_processing(&plugin);
  std::vector<std::vector<float>> samples(4, std::vector<float>(frames, 0.25F));
  float* in[2] = {samples[0].data(), samples[1].data()};
  float* out[2] = {samples[2].data(), samples[3].data()};
  clap_audio_buffer_t input{in, nullptr, 2, 0, 0};
  clap_audio_buffer_t output{out, nullptr, 2, 0, 0};
  const clap_input_events_t no_events{nullptr, [](const clap_input_events_t*) -> std::uint32_t { return 0; },
                                      [](const clap_input_events_t*, std::uint32_t) -> const clap_event_header_t* {
                                        return nullptr;
                                      }};
  const clap_output_events_t sink{nullptr, [](const clap_output_events_t*, const clap_event_header_t*) { return true; }};
  clap_process_t process{0, frames, nullptr, &input, &output, 1, 1, &no_events, &sink};
  for (auto _ : state) {
    benchmark::DoNotOptimize(plugin.process(&plugin, &process));
    process.steady_time += frames;
  }
  plugin.stop_processing(&plugin);
  plugin.deactivate(&plugin);
}

void BM_NestedFixtureEffect(benchmark::State& state) {
  const auto frames = static_cast<std::uint32_t>(state.range(0));
  auto entry = LoadedClapEntry::initialise(test_plugins::fixture_entry(), "fixtures");
  auto instance = NestedClapInstance::create_with_entry(
      std::move(*entry), NestedClapLoadRequest{"fixtures", "bench", std::string(test_plugins::kEffectId), false}, false,
      "fixtures");
  if (!instance) {
    state.SkipWithError("instance creation failed");
    return;
  }
  auto processor = nested_clap_activate(**instance, NestedActivation{48000.0, 1, frames, 2, 2, false});
  if (!processor) {
    state.SkipWithError("activation failed");
    return;
  }
  std::vector<std::vector<float>> samples(4, std::vector<float>(frames, 0.25F));
  const std::vector<InputChannel> inputs{{samples[0].data(), frames}, {samples[1].data(), frames}};
  const std::vector<OutputChannel> outputs{{samples[2].data(), frames}, {samples[3].data(), frames}};
  const NestedTransport transport{};
  for (auto _ : state) {
    auto status = (*processor)->nested_clap_process_block(inputs, outputs, {}, transport);
    benchmark::DoNotOptimize(status);
  }
  (void)nested_clap_deactivate(**instance, std::move(*processor));
}

BENCHMARK(BM_DirectFixtureEffect)->Arg(64)->Arg(512);
BENCHMARK(BM_NestedFixtureEffect)->Arg(64)->Arg(512);

}  // namespace
