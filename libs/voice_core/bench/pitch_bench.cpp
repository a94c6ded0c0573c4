// The offline tracker over a 180 s source beside the same number of bare forward and inverse
// transforms (a ratio near 1 says the tracker adds little around its FFTs), and the live
// tracker's analysing block at 32 frames beside the block's own duration.
#include <benchmark/benchmark.h>
#include <kiss_fft.h>

#include <chrono>
#include <vector>

#include "../tests/signals.hpp"
#include "brindlex/test_support/benchmark_pairs.hpp"
#include "brindlex/voice_core/lag_differences.hpp"
#include "brindlex/voice_core/pitch.hpp"

namespace brindlex::voice_core {
namespace {

void BM_TrackPitch180Seconds(benchmark::State& state) {
  test_support::pin_current_thread(0);
  const auto rate = static_cast<float>(state.range(0));
  const std::vector<float> source = testing::voice([](std::size_t i) { return 55.0f + static_cast<float>((i / 48000) % 12); },
                                                   static_cast<std::size_t>(180 * rate), rate);
  const OfflinePitchSettings settings = OfflinePitchSettings::for_rate(rate);
  const std::size_t frames = (source.size() - settings.window) / settings.hop + 1;
  kiss_fft_cfg forward = kiss_fft_alloc(static_cast<int>(settings.transform), 0, nullptr, nullptr);
  kiss_fft_cfg inverse = kiss_fft_alloc(static_cast<int>(settings.transform), 1, nullptr, nullptr);
  std::vector<kiss_fft_cpx> buffer(settings.transform);
  std::vector<kiss_fft_cpx> spectrum(settings.transform);
  test_support::compare(
      state, [&] { benchmark::DoNotOptimize(track_pitch(source, rate)); },
      [&] {
        for (std::size_t t = 0; t < frames; ++t) {
          for (std::size_t j = 0; j < settings.transform; ++j) buffer[j] = kiss_fft_cpx{j < settings.window ? source[t * settings.hop + j] : 0.0f, 0.0f};
          kiss_fft(forward, buffer.data(), spectrum.data());
          kiss_fft(inverse, spectrum.data(), buffer.data());
          benchmark::DoNotOptimize(buffer.data());
        }
      });
  kiss_fft_free(forward);
  kiss_fft_free(inverse);
  state.counters["frames"] = static_cast<double>(frames);
}
BENCHMARK(BM_TrackPitch180Seconds)->Arg(48000)->Arg(192000)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_LiveTrackerAnalysingBlock(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  test_support::pin_current_thread(0);
  constexpr float kRate = 48000;
  constexpr std::size_t kBlock = 32;
  LivePitchTracker tracker(kRate);
  const std::vector<float> input = testing::voice([](std::size_t) { return 57.0f; }, 48000, kRate);
  std::size_t read = 0;
  const auto block_duration = std::chrono::duration<double>(kBlock / kRate);
  double analysing_seconds = 0;
  double baseline_seconds = 0;
  double analysing_blocks = 0;
  for (auto _ : state) {
    // One hop of 480 samples is 15 blocks; the one that completes the hop carries the analysis.
    for (std::size_t b = 0; b < 15; ++b) {
      const auto start = Clock::now();
      for (std::size_t i = 0; i < kBlock; ++i) tracker.write(input[read++ % input.size()]);
      const std::uint64_t before = tracker.filled();
      benchmark::DoNotOptimize(tracker.update(kBlock));
      const double took = std::chrono::duration<double>(Clock::now() - start).count();
      if (b == 14 && before >= tracker.ring_length()) {
        analysing_seconds += took;
        analysing_blocks += 1;
        state.SetIterationTime(took);
      } else if (b == 14) {
        state.SetIterationTime(took);
      }
    }
    const auto until = Clock::now() + block_duration;
    const auto wait_start = Clock::now();
    while (Clock::now() < until) {
    }
    baseline_seconds += std::chrono::duration<double>(Clock::now() - wait_start).count();
  }
  if (analysing_blocks == 0) return;
  state.counters["ours_ns"] = analysing_seconds * 1e9 / analysing_blocks;
  state.counters["baseline_ns"] = baseline_seconds * 1e9 / static_cast<double>(state.iterations());
  state.counters["time_ratio"] = (analysing_seconds / analysing_blocks) / (baseline_seconds / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_LiveTrackerAnalysingBlock)->UseManualTime();

// The live tracker's whole difference function at 48 kHz (a frame of 960 samples, lags 1..291), as
// a hop that finds no dip sums it: the portable build beside the one for this processor.
void BM_LagDifferencesWholeFrame(benchmark::State& state) {
  test_support::pin_current_thread(0);
  const LagKernel widest = widest_lag_kernel();
  if (widest == LagKernel::portable) {
    state.SkipWithError("this processor runs no wider build than the portable one");
    return;
  }
  const std::vector<float> frame = testing::voice([](std::size_t) { return 45.0f; }, 960, 16000);
  std::vector<float> out(291);
  test_support::compare(
      state, [&] { lag_differences(widest, frame, 1, 291, out.data()); benchmark::DoNotOptimize(out.data()); },
      [&] { lag_differences(LagKernel::portable, frame, 1, 291, out.data()); benchmark::DoNotOptimize(out.data()); });
}
BENCHMARK(BM_LagDifferencesWholeFrame)->UseManualTime();

}  // namespace
}  // namespace brindlex::voice_core
