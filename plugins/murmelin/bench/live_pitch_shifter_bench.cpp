// The live pitch shifter per 10 ms hop at 48 kHz, stereo (N = 2048), retuning a sung voice, beside
// its floor: the same complex transforms each hop needs (per channel one forward and one inverse
// half-bin transform, each one complex FFT of N / 2), run alone.
#include <benchmark/benchmark.h>

#include <complex>
#include <vector>

#include "brindlex/murmelin/live_pitch_shifter.hpp"
#include "brindlex/test_support/benchmark_pairs.hpp"
#include "brindlex/voice_core/complex_fft.hpp"
#include "signals.hpp"

namespace brindlex::murmelin {
namespace {

constexpr float kRate = 48000;
constexpr int kBlock = 1920;
constexpr int kHop = 480;

void BM_ShifterPerHop(benchmark::State& state) {
  const std::vector<float> voice = voice_core::testing::voice([](std::size_t) { return 57.0f; }, 48000, kRate);
  LivePitchShifter shifter(0x4D4C4251);
  shifter.configure(2, kBlock, kHop);
  shifter.reset();
  shifter.setPitchFactor(std::exp2(3.0f / 12.0f), 8000.0f / kRate);
  std::vector<float> left(kHop), right(kHop);
  std::size_t at = 0;
  const auto hop = [&] {
    if (at + kHop > voice.size()) at = 0;
    const float* in[2] = {voice.data() + at, voice.data() + at};
    float* out[2] = {left.data(), right.data()};
    shifter.process(in, kHop, out, kHop);
    at += kHop;
    benchmark::DoNotOptimize(left.data());
  };
  for (int i = 0; i < 8; ++i) hop();  // past the first block's latency

  voice_core::ComplexFft fft(static_cast<std::size_t>(shifter.bandCount()));
  std::vector<std::complex<float>> a(static_cast<std::size_t>(shifter.bandCount()), {0.1f, 0.2f});
  std::vector<std::complex<float>> b(a.size());
  const auto floor = [&] {
    for (int channel = 0; channel < 2; ++channel) {
      fft.forward(a.data(), b.data());
      fft.inverse(b.data(), a.data());
      a[0] = {0.1f, 0.2f};  // keeps the values finite
    }
    benchmark::DoNotOptimize(a.data());
  };

  test_support::pin_current_thread(0);
  test_support::compare(state, hop, floor, 8);
  // One core's real-time factor: audio seconds processed per second of work.
  state.counters["realtime_factor"] = (kHop / static_cast<double>(kRate)) / (state.counters["ours_ns"].value * 1e-9);
}
BENCHMARK(BM_ShifterPerHop)->UseManualTime();

}  // namespace
}  // namespace brindlex::murmelin
