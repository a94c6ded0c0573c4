// The render's worst case: 128 voices in unison stacks of 16 with vibrato and pressure, the
// 32-band vocoder and the reverb, at 48 kHz. The baseline is the block's own duration, waited out
// on the same clock in the same run, so `time_ratio` is the share of real time the render needs.
// On a shared machine the wall time of the render also holds the time the thread was not running:
// `cpu_ratio` is the processor time of the render over the same baseline.
#include <benchmark/benchmark.h>

#include <chrono>
#include <ctime>

#include "../tests/engine_fixture.hpp"
#include "../tests/test_banks.hpp"
#include "brindlex/test_support/benchmark_pairs.hpp"

namespace brindlex::voice_core {
namespace {

void BM_WorstCaseRender(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  test_support::pin_current_thread(0);
  const auto frames = static_cast<std::size_t>(state.range(0));
  auto engine = testing::make_engine();
  testing::set_worst_case(*engine);
  engine->publish_bank(testing::bank_with_keys({48, 52, 55, 60, 64, 67, 72, 76}, engine->next_generation()));
  testing::Block block(frames);
  testing::fill_voice(block);
  const std::vector<MurmelinMidiEvent> start = testing::worst_case_events(0);
  (void)engine->render(block.buffers(), start);
  const std::vector<MurmelinMidiEvent> steady = testing::worst_case_events(1, 1000);
  const auto block_duration = std::chrono::duration<double>(static_cast<double>(frames) / 48000.0);
  constexpr int kBatch = 8;
  double ours_seconds = 0;
  double ours_cpu_seconds = 0;
  double baseline_seconds = 0;
  for (auto _ : state) {
    const std::clock_t cpu_start = std::clock();
    const auto start_time = Clock::now();
    for (int i = 0; i < kBatch; ++i) benchmark::DoNotOptimize(engine->render(block.buffers(), steady));
    const auto middle = Clock::now();
    const std::clock_t cpu_end = std::clock();
    for (int i = 0; i < kBatch; ++i) {
      const auto until = Clock::now() + block_duration;
      while (Clock::now() < until) {
      }
    }
    const auto end = Clock::now();
    const double ours_part = std::chrono::duration<double>(middle - start_time).count();
    ours_seconds += ours_part;
    ours_cpu_seconds += static_cast<double>(cpu_end - cpu_start) / CLOCKS_PER_SEC;
    baseline_seconds += std::chrono::duration<double>(end - middle).count();
    state.SetIterationTime(ours_part);
  }
  const double blocks = static_cast<double>(state.iterations()) * kBatch;
  state.counters["ours_ns"] = ours_seconds * 1e9 / blocks;
  state.counters["baseline_ns"] = baseline_seconds * 1e9 / blocks;
  state.counters["time_ratio"] = ours_seconds / baseline_seconds;
  state.counters["cpu_ratio"] = ours_cpu_seconds / baseline_seconds;
  state.counters["voices"] = static_cast<double>(engine->sampler().active_voice_count());
}
BENCHMARK(BM_WorstCaseRender)->Arg(512)->Arg(32)->UseManualTime()->MinTime(2);

}  // namespace
}  // namespace brindlex::voice_core
