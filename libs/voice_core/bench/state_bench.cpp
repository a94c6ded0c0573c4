// The state blob at its limit of 160 M samples, written and read beside a memcpy of the same
// bytes; and each analysis stage of a 180 s source, with the whole run beside the bare FFTs its
// pitch tracking needs (measured in the same run).
#include <benchmark/benchmark.h>
#include <kiss_fft.h>

#include <chrono>
#include <cstring>

#include "../tests/signals.hpp"
#include "brindlex/test_support/benchmark_pairs.hpp"
#include "brindlex/voice_core/engine_state.hpp"
#include "brindlex/voice_core/enhance.hpp"
#include "brindlex/voice_core/key_mapping.hpp"
#include "brindlex/voice_core/loop_finder.hpp"
#include "brindlex/voice_core/pitch.hpp"
#include "brindlex/voice_core/segment.hpp"

namespace brindlex::voice_core {
namespace {

constexpr float kRate = 48000;

// 100 takes of 1.6 M samples: the reader's limit exactly.
VoiceBank limit_bank() {
  VoiceBank bank = make_empty_bank(kRate, 1);
  const std::vector<float> audio = testing::sine(220, 0.5f, 1'600'000, kRate);
  // All 100 takes point at this one buffer, so the bank holds 1.6 M samples in memory while its
  // takes add up to 160 M.
  const auto shared = std::make_shared<const std::vector<float>>(audio);
  for (std::size_t i = 0; i < 100; ++i) {
    KeySample take;
    take.samples = shared;
    take.length = audio.size();
    take.score = 0.8f;
    // Takes 0 to 84 go to keys 24 to 108, one each; takes 85 to 99 wrap round and give keys 24 to
    // 38 a second one.
    bank.keys[24 + i % 85].push_back(take);
  }
  build_key_summaries(bank);
  return bank;
}

void BM_StateSave160MSamples(benchmark::State& state) {
  test_support::pin_current_thread(0);
  const VoiceBank bank = limit_bank();
  // This untimed save only tells how many bytes the memcpy has to move.
  const std::size_t bytes = write_state_blob({}, bank).size();
  // Both buffers are written here, before the timing, so the memcpy does not pay for the first
  // touch of their pages. The save, in contrast, returns a new vector on every call, and that
  // allocation is part of its time.
  std::vector<std::uint8_t> from(bytes, 1), to(bytes);
  test_support::compare(
      state, [&] { benchmark::DoNotOptimize(write_state_blob({}, bank)); },
      [&] {
        std::memcpy(to.data(), from.data(), bytes);
        benchmark::DoNotOptimize(to.data());
      });
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_StateSave160MSamples)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_StateLoad160MSamples(benchmark::State& state) {
  test_support::pin_current_thread(0);
  const std::vector<std::uint8_t> blob = write_state_blob({}, limit_bank());
  std::vector<std::uint8_t> to(blob.size());
  // The blob is read at the rate its bank was made with, so the load has no resampling to do.
  test_support::compare(
      state, [&] { benchmark::DoNotOptimize(read_state_blob(blob, kRate)); },
      [&] {
        std::memcpy(to.data(), blob.data(), blob.size());
        benchmark::DoNotOptimize(to.data());
      });
}
BENCHMARK(BM_StateLoad160MSamples)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_AnalysisStages180Seconds(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  test_support::pin_current_thread(0);
  std::vector<float> notes;
  // The step of 5 shares no factor with 24, so every note from 48 to 71 comes once before any
  // repeats: 48, 53, 58, 63, 68, 49 and so on. 60 notes of 2.7 s and 0.3 s make the 180 s.
  for (int i = 0; i < 60; ++i) notes.push_back(static_cast<float>(48 + (i * 5) % 24));
  const std::vector<float> source = testing::phrase(notes, 2.7f, 0.3f, kRate);
  const OfflinePitchSettings settings = OfflinePitchSettings::for_rate(kRate);
  // Counts the windows that fit wholly in the source, the one at 0 included. The subtraction is
  // unsigned, so the source must be at least one window long.
  const std::size_t frames = (source.size() - settings.window) / settings.hop + 1;
  kiss_fft_cfg forward = kiss_fft_alloc(static_cast<int>(settings.transform), 0, nullptr, nullptr);
  kiss_fft_cfg inverse = kiss_fft_alloc(static_cast<int>(settings.transform), 1, nullptr, nullptr);
  std::vector<kiss_fft_cpx> buffer(settings.transform), spectrum(settings.transform);
  // These sums run on over all iterations and are divided by their number only at the end.
  std::array<double, 5> stage_seconds{};
  double run_seconds = 0;
  double baseline_seconds = 0;
  auto seconds_since = [](Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); };
  for (auto _ : state) {
    auto start = Clock::now();
    const auto pitch = track_pitch(source, kRate);
    stage_seconds[0] += seconds_since(start);
    start = Clock::now();
    const auto segments = segment_notes(*pitch, kRate, source.size(), SegmentSettings{});
    stage_seconds[1] += seconds_since(start);
    start = Clock::now();
    std::vector<NoteRegion> regions;
    for (const NoteSegment& segment : segments) {
      NoteRegion region;
      // The region gets its own copy because enhancement changes the samples in place, while the
      // baseline below still reads the source.
      region.samples.assign(source.begin() + static_cast<std::ptrdiff_t>(segment.start), source.begin() + static_cast<std::ptrdiff_t>(segment.end));
      enhance_region(region.samples, kRate, EnhanceMode::enhance, segment.level_db);
      // The loop is searched in the enhanced samples. Stable bounds are source positions, so the
      // segment's start is taken off: with a start of 1000, a stable part from 1400 to 4800
      // becomes 400 to 3800. The end is also held within the region.
      region.loop = find_loop(region.samples, kRate, testing::hz_of_midi(segment.pitch), segment.stable_start - segment.start,
                              std::min<std::uint64_t>(region.samples.size(), segment.stable_end - segment.start));
      region.pitch = segment.pitch;
      region.quality = segment.confidence;
      region.level_db = segment.level_db;
      region.note = segment.note;
      regions.push_back(std::move(region));
    }
    stage_seconds[2] += seconds_since(start);
    start = Clock::now();
    auto keys = map_keys(regions, 5, kRate);
    stage_seconds[3] += seconds_since(start);
    start = Clock::now();
    VoiceBank bank = make_empty_bank(kRate, 1);
    // The keys must be in place before the summaries are built from the bank.
    bank.keys = std::move(*keys);
    build_key_summaries(bank);
    stage_seconds[4] += seconds_since(start);
    double run = 0;
    for (double s : stage_seconds) run += s;
    // The stage sums are cumulative, so this iteration's time is the growth since the last one:
    // sums of 3.0 s and then 6.1 s give 3.1 s.
    state.SetIterationTime(run - run_seconds);
    run_seconds = run;
    // The baseline runs after the iteration time is set, so it counts only towards the ratio.
    const auto baseline_start = Clock::now();
    for (std::size_t t = 0; t < frames; ++t) {
      // One window of source, then zeros up to the transform's length. The buffer is filled anew
      // for each frame because the inverse transform overwrites it.
      for (std::size_t j = 0; j < settings.transform; ++j) buffer[j] = kiss_fft_cpx{j < settings.window ? source[t * settings.hop + j] : 0.0f, 0.0f};
      kiss_fft(forward, buffer.data(), spectrum.data());
      kiss_fft(inverse, spectrum.data(), buffer.data());
    }
    baseline_seconds += seconds_since(baseline_start);
    benchmark::DoNotOptimize(bank.summaries.data());
  }
  kiss_fft_free(forward);
  kiss_fft_free(inverse);
  const auto runs = static_cast<double>(state.iterations());
  // The names follow the order of the stage indices above; regions_s covers copying, enhancement
  // and loop search together.
  const char* names[] = {"pitch_s", "segment_s", "regions_s", "keys_s", "summaries_s"};
  for (std::size_t i = 0; i < stage_seconds.size(); ++i) state.counters[names[i]] = stage_seconds[i] / runs;
  state.counters["run_s"] = run_seconds / runs;
  state.counters["baseline_fft_s"] = baseline_seconds / runs;
  // Both sums cover the same iterations, so the ratio needs no division by runs.
  state.counters["time_ratio"] = run_seconds / baseline_seconds;
}
BENCHMARK(BM_AnalysisStages180Seconds)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace brindlex::voice_core
