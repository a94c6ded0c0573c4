// The editor frame encoder on the largest image: a key frame beside libpng encoding the same 130
// tiles directly (goal: at most 1.1x), and an unchanged image beside a memcmp of the two images
// (goal: at most 1.5x).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "brindlex/remote_relay/editor_frame_encoder.hpp"
#include "brindlex/test_support/benchmark_pairs.hpp"

namespace brindlex::remote_relay {
namespace {

EditorImage editor_like(std::uint32_t geometry) {
  EditorImage image{{}, MediaClock::time_point{}, 0, 1600, 1200, geometry, 0, 0};
  image.pixels.resize(1600 * 1200 * 4);
  for (std::uint32_t y = 0; y < 1200; ++y) {
    for (std::uint32_t x = 0; x < 1600; ++x) {
      auto* pixel = &image.pixels[(y * 1600 + x) * 4];
      // Panels, a gradient and some text-like detail.
      pixel[0] = static_cast<std::uint8_t>((x / 40) % 2 ? 40 : 200);
      pixel[1] = static_cast<std::uint8_t>(y / 5);
      pixel[2] = static_cast<std::uint8_t>(((x * 7) ^ (y * 3)) & 0x1F);
      pixel[3] = 255;
    }
  }
  return image;
}

void BM_KeyFrame(benchmark::State& state) {
  test_support::pin_current_thread(0);
  auto image = editor_like(1);
  std::vector<std::uint8_t> cell;
  std::uint32_t geometry = 1;
  EditorFrameEncoder encoder;
  test_support::compare(
      state,
      [&] {
        image.geometry = ++geometry;  // a new geometry: every tile and blank again
        auto frame = encoder.encode(image, 1600);
        if (!frame) std::abort();
        benchmark::DoNotOptimize(frame);
      },
      [&] {
        for (std::uint32_t y = 0; y < 1200; y += 128) {
          for (std::uint32_t x = 0; x < 1600; x += 128) {
            const std::uint32_t width = std::min(1600U - x, 128U);
            const std::uint32_t height = std::min(1200U - y, 128U);
            cell.resize(width * height * 4);
            for (std::uint32_t row = 0; row < height; ++row) {
              std::memcpy(cell.data() + row * width * 4, image.pixels.data() + ((y + row) * 1600 + x) * 4, width * 4);
            }
            auto png = png_encode_rgba(cell, width, height);
            if (!png) std::abort();
            benchmark::DoNotOptimize(png);
          }
        }
      });
}
BENCHMARK(BM_KeyFrame)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_UnchangedFrame(benchmark::State& state) {
  test_support::pin_current_thread(0);
  const auto image = editor_like(1);
  const auto copy = image.pixels;
  EditorFrameEncoder encoder;
  if (!encoder.encode(image, 1600)) std::abort();
  test_support::compare(
      state,
      [&] {
        auto frame = encoder.encode(image, 1600);
        if (!frame) std::abort();
        benchmark::DoNotOptimize(frame);
      },
      [&] { benchmark::DoNotOptimize(std::memcmp(image.pixels.data(), copy.data(), copy.size())); });
}
BENCHMARK(BM_UnchangedFrame)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace brindlex::remote_relay
