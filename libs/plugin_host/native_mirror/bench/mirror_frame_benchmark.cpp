// Publishing a 1600 x 1200 editor image to a state that eight viewers read, beside a plain copy of
// the same pixels in the same run: viewers share the one frame, so a publish should cost little
// more than the copy it needs (goal: at most 1.5 times the copy).

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "brindlex/plugin_host/native_mirror/mirror_state.hpp"

namespace {

using namespace brindlex::plugin_host::native_mirror;

constexpr std::uint32_t kWidth = 1600;
constexpr std::uint32_t kHeight = 1200;
constexpr std::size_t kViewers = 8;

std::vector<std::uint8_t> image() {
  std::vector<std::uint8_t> pixels(std::size_t{kWidth} * kHeight * 4);
  for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<std::uint8_t>(i * 13);
  return pixels;
}

void BM_CopyPixels(benchmark::State& state) {
  const std::vector<std::uint8_t> pixels = image();
  std::vector<std::uint8_t> target(pixels.size());
  for (auto _ : state) {
    std::memcpy(target.data(), pixels.data(), pixels.size());
    benchmark::DoNotOptimize(target.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * pixels.size()));
}
BENCHMARK(BM_CopyPixels);

void BM_PublishFrameToEightViewers(benchmark::State& state) {
  const std::vector<std::uint8_t> pixels = image();
  auto mirror = mirror_state_new().value();
  mirror->lock()->capture_requested = true;
  MirrorCaptureTiming timing = mirror_capture_timing(std::chrono::milliseconds(100), brindlex::base::MonotonicInstant{});
  std::vector<MirrorFrame> viewers(kViewers);
  for (auto _ : state) {
    if (!mirror_publish_frame(*mirror, timing, kWidth, kHeight, pixels)) state.SkipWithError("publish refused");
    // Each viewer picks the new frame under the lock, sends it from its own reference, lets go.
    for (MirrorFrame& viewer : viewers) viewer = mirror->lock()->latest_frame;
    benchmark::DoNotOptimize(viewers.data());
    for (MirrorFrame& viewer : viewers) viewer.reset();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * pixels.size()));
}
BENCHMARK(BM_PublishFrameToEightViewers);

}  // namespace
