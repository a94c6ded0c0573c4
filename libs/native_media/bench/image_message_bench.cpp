// One image message of the largest size through the image lane's path (header checks, the pixel
// copy, encoding, storing and cutting the first guest's delta) beside the frame encoder alone on
// the same images. Goal: at most 1.2x.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "brindlex/native_media/loopback.hpp"
#include "brindlex/native_media/native_media_state.hpp"
#include "brindlex/test_support/benchmark_pairs.hpp"

namespace brindlex::native_media {
namespace {

constexpr std::uint32_t kWidth = 1600;
constexpr std::uint32_t kHeight = 1200;

// An editor-like picture whose one panel moves with `shift`, so that each image differs.
std::vector<std::uint8_t> editor_pixels(std::uint32_t shift) {
  std::vector<std::uint8_t> pixels(std::size_t{kWidth} * kHeight * 4);
  for (std::uint32_t y = 0; y < kHeight; ++y) {
    for (std::uint32_t x = 0; x < kWidth; ++x) {
      auto* pixel = &pixels[(std::size_t{y} * kWidth + x) * 4];
      pixel[0] = static_cast<std::uint8_t>(((x + shift) / 40) % 2 ? 40 : 200);
      pixel[1] = static_cast<std::uint8_t>(y / 5);
      pixel[2] = static_cast<std::uint8_t>(((x * 7) ^ (y * 3)) & 0x1F);
      pixel[3] = 255;
    }
  }
  return pixels;
}

std::vector<std::uint8_t> image_message(std::uint32_t sequence, const std::vector<std::uint8_t>& pixels) {
  std::vector<std::uint8_t> message(kImageHeaderBytes);
  std::memcpy(message.data(), "QXMF", 4);
  const std::uint32_t fields[] = {1, sequence, 1, kWidth, kHeight};
  for (std::size_t i = 0; i < 5; ++i) {
    for (std::size_t b = 0; b < 4; ++b) message[4 + i * 4 + b] = static_cast<std::uint8_t>(fields[i] >> (8 * b));
  }
  message.insert(message.end(), pixels.begin(), pixels.end());
  return message;
}

void BM_ImageMessageToDelta(benchmark::State& state) {
  test_support::pin_current_thread(0);
  const std::vector<std::uint8_t> pictures[] = {editor_pixels(0), editor_pixels(20)};
  std::vector<std::uint8_t> message = image_message(1, pictures[0]);
  remote_relay::EditorFrameEncoder lane_encoder;
  std::uint32_t geometry = 0;
  ImageIntake intake{lane_encoder, geometry};
  NativeMediaState media_state;
  std::uint32_t sequence = 0;

  remote_relay::EditorFrameEncoder encoder;
  remote_relay::EditorImage image{{}, {}, 0, kWidth, kHeight, 1, 0, 0};
  std::uint32_t turn = 0;
  test_support::compare(
      state,
      [&] {
        ++sequence;
        // The message's pixels alternate, as an editor that redraws one panel.
        std::memcpy(message.data() + kImageHeaderBytes, pictures[sequence % 2].data(), pictures[0].size());
        for (std::size_t b = 0; b < 4; ++b) message[8 + b] = static_cast<std::uint8_t>(sequence >> (8 * b));
        auto accepted = accept_image_message(intake, message, remote_relay::MediaClock::now());
        if (!accepted || !accepted->frame) std::abort();
        std::lock_guard lock(media_state.mutex);
        const std::uint32_t acknowledged = media_state.frame ? media_state.frame->sequence : 0;
        media_state.frame = std::move(accepted->frame);
        auto delta = frame_delta_of(media_state, acknowledged, kWidth, remote_relay::MediaClock::now());
        if (!delta) std::abort();
        benchmark::DoNotOptimize(delta);
      },
      [&] {
        ++turn;
        image.pixels = pictures[turn % 2];
        image.received = remote_relay::MediaClock::now();
        auto frame = encoder.encode(image, kWidth);
        if (!frame) std::abort();
        benchmark::DoNotOptimize(frame);
      });
}
BENCHMARK(BM_ImageMessageToDelta)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace brindlex::native_media
