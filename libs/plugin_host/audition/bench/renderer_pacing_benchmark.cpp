// The renderer's pacing over 60 s of 10 ms blocks (a looping phrase into an outbound capture; no
// plugin, so the figure is the pacing's own) beside a bare loop sleeping to the same 10 ms
// deadlines (std::this_thread::sleep_until, which is clock_nanosleep on Linux), in one run. Both
// report late blocks and the jitter of the block starts: the mean absolute deviation of each
// period from 10 ms. Goal: no late block, and jitter at most twice the bare loop's.
// Run with --benchmark_filter and, for a shorter run, --seconds=N after the benchmark flags.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "brindlex/plugin_host/audition/renderer.hpp"

namespace {

using namespace brindlex::plugin_host;
using Clock = std::chrono::steady_clock;

int g_seconds = 60;

struct Starts {
  std::vector<Clock::time_point> times;
  std::size_t limit = 0;
  audition::PrivateRendererState* state = nullptr;
};

void report(benchmark::State& state, const std::vector<Clock::time_point>& starts, std::uint64_t late) {
  double deviation = 0.0;
  for (std::size_t i = 1; i < starts.size(); ++i) {
    deviation += std::fabs(std::chrono::duration<double, std::micro>(starts[i] - starts[i - 1]).count() - 10'000.0);
  }
  state.counters["blocks"] = static_cast<double>(starts.size());
  state.counters["late_blocks"] = static_cast<double>(late);
  state.counters["jitter_us"] = starts.size() > 1 ? deviation / static_cast<double>(starts.size() - 1) : 0.0;
}

void BM_BareSleepLoop(benchmark::State& state) {
  const std::size_t blocks = static_cast<std::size_t>(g_seconds) * 100;
  for (auto _ : state) {
    std::vector<Clock::time_point> starts;
    starts.reserve(blocks);
    std::uint64_t late = 0;
    Clock::time_point deadline = Clock::now() + audition::kRenderPeriod;
    for (std::size_t block = 0; block < blocks; ++block) {
      starts.push_back(Clock::now());
      if (deadline > Clock::now()) {
        std::this_thread::sleep_until(deadline);
      } else {
        ++late;
      }
      deadline += audition::kRenderPeriod;
    }
    report(state, starts, late);
  }
}

void BM_RendererPacing(benchmark::State& state) {
  for (auto _ : state) {
    auto capture = outbound::outbound_audio_start_capture(audition::kRenderRate);
    auto renderer_state = std::make_shared<audition::PrivateRendererState>();
    auto ends = *brindlex::audio_engine::make_realtime_queue<audition::AuditionBlock>(audition::kRendererQueueCapacity);
    audition::Phrase phrase;
    phrase.length = 4;
    phrase.events = {{0.0, 3, {0x90, 60, 100}}, {2.0, 3, {0x80, 60, 0}}};
    audition::PrivateRenderCore core(audition::RendererParts{nullptr, std::move(capture->writer)}, audition::RendererMode::loop,
                                     *audition::render_phrase_from(phrase), renderer_state, std::move(ends.consumer));
    renderer_state->listening = true;
    Starts starts;
    starts.limit = static_cast<std::size_t>(g_seconds) * 100;
    starts.times.reserve(starts.limit);
    starts.state = renderer_state.get();
    audition::private_renderer_pace(core, *renderer_state, [](void* context, Clock::time_point began) {
      auto& seen = *static_cast<Starts*>(context);
      seen.times.push_back(began);
      seen.state->keep_alive(began);
      if (seen.times.size() >= seen.limit) seen.state->stop = true;
    }, &starts);
    report(state, starts.times, renderer_state->late_blocks.load());
  }
}

BENCHMARK(BM_BareSleepLoop)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_RendererPacing)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--seconds=", 10) == 0) g_seconds = std::max(1, std::atoi(argv[i] + 10));
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
