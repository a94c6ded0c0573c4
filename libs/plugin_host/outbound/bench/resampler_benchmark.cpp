// The outbound resampler against a plain 64-tap FIR filter run over the same stereo frames in the
// same program: the converter's cost per input frame beside the least any 64-tap filter costs.
// Goal: the resampler at most 1.5 times the plain filter.

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "brindlex/plugin_host/outbound/audio_capture.hpp"

namespace {

using brindlex::plugin_host::outbound::OutboundResampler;
using brindlex::plugin_host::outbound::outbound_resampler_kernel;

constexpr std::size_t kFrames = 48'000;

std::vector<float> input(std::size_t frames, double step) {
  std::vector<float> out(frames);
  for (std::size_t i = 0; i < frames; ++i) out[i] = static_cast<float>(0.5 * std::sin(step * static_cast<double>(i)));
  return out;
}

void BM_PlainFir64(benchmark::State& state) {
  const std::vector<float> kernel = outbound_resampler_kernel(48'000);
  const std::vector<float> left = input(kFrames + 64, 0.01), right = input(kFrames + 64, 0.02);
  for (auto _ : state) {
    float energy = 0.0F;
    for (std::size_t frame = 0; frame < kFrames; ++frame) {
      float sum_left = 0.0F, sum_right = 0.0F;
      for (std::size_t tap = 0; tap < 64; ++tap) {
        sum_left += kernel[tap] * left[frame + tap];
        sum_right += kernel[tap] * right[frame + tap];
      }
      energy += sum_left + sum_right;
    }
    benchmark::DoNotOptimize(energy);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kFrames));
}

void BM_OutboundResampler(benchmark::State& state) {
  const auto rate = static_cast<std::uint32_t>(state.range(0));
  const std::vector<float> left = input(kFrames, 0.01), right = input(kFrames, 0.02);
  OutboundResampler resampler(rate);
  for (auto _ : state) {
    resampler.reset(0);
    float energy = 0.0F;
    for (std::size_t frame = 0; frame < kFrames; ++frame) {
      resampler.push_frame(left[frame], right[frame], [&](double, float l, float r) { energy += l + r; });
    }
    benchmark::DoNotOptimize(energy);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kFrames));
}

BENCHMARK(BM_PlainFir64);
BENCHMARK(BM_OutboundResampler)->Arg(48'000)->Arg(44'100)->Arg(96'000);

}  // namespace
