// Encoding 100 ms chunks to Opus beside a direct opus_encode_float loop over the same audio with the
// same settings (the floor: libopus itself; goal at most 1.1x), and the chunk encoder against real
// time (goal: at least 100x on one core, reported as realtime_factor).
#include <benchmark/benchmark.h>
#include <opus/opus.h>

#include <cmath>
#include <cstdlib>
#include <numbers>
#include <vector>

#include "brindlex/remote_relay/opus_encoder.hpp"
#include "brindlex/test_support/benchmark_pairs.hpp"

namespace brindlex::remote_relay {
namespace {

// Ten consecutive 100 ms chunks of a chord.
std::vector<PcmAudioRecord> chunks() {
  const auto id = *base::Uuid::parse("6ba7b810-9dad-11d1-80b4-00c04fd430c8", base::UuidForms::canonical);
  std::vector<PcmAudioRecord> out;
  for (std::uint64_t index = 0; index < 10; ++index) {
    PcmAudioRecord chunk{id, id, index + 1, index * 4800, 0, {}};
    for (std::size_t sample = 0; sample < kMaxAudioSamples; ++sample) {
      const double t = static_cast<double>(index * 4800 + sample / 2) / 48000.0;
      const double value = std::sin(2 * std::numbers::pi * 220.0 * t) + 0.5 * std::sin(2 * std::numbers::pi * 330.0 * t) +
                           0.25 * std::sin(2 * std::numbers::pi * 440.0 * t + static_cast<double>(sample % 2));
      chunk.samples.push_back(static_cast<std::int16_t>(std::lround(9000.0 * value)));
    }
    out.push_back(std::move(chunk));
  }
  return out;
}

OpusEncoder* direct_encoder() {
  int error = OPUS_OK;
  OpusEncoder* encoder = opus_encoder_create(48000, 2, OPUS_APPLICATION_AUDIO, &error);
  if (error != OPUS_OK || opus_encoder_ctl(encoder, OPUS_SET_BITRATE(160000)) != OPUS_OK ||
      opus_encoder_ctl(encoder, OPUS_SET_SIGNAL(OPUS_SIGNAL_MUSIC)) != OPUS_OK ||
      opus_encoder_ctl(encoder, OPUS_SET_VBR(1)) != OPUS_OK || opus_encoder_ctl(encoder, OPUS_SET_VBR_CONSTRAINT(1)) != OPUS_OK ||
      opus_encoder_ctl(encoder, OPUS_SET_COMPLEXITY(8)) != OPUS_OK) {
    std::abort();
  }
  return encoder;
}

void BM_OpusChunkEncode(benchmark::State& state) {
  test_support::pin_current_thread(0);
  const auto audio = chunks();
  auto encoder = opus_chunk_encoder_new().value();
  OpusEncoder* direct = direct_encoder();
  std::vector<float> block(kOpusBlockSamples);
  std::vector<unsigned char> packet(kMaxOpusPacketBytes);
  std::uint32_t epoch = 0;
  test_support::compare(
      state,
      [&] {
        ++epoch;  // a fresh stream each round, so no chunk is answered from the cache
        for (const auto& chunk : audio) {
          auto packets = opus_chunk_encode(encoder, chunk, epoch);
          if (!packets) std::abort();
          benchmark::DoNotOptimize(packets);
        }
      },
      [&] {
        (void)opus_encoder_ctl(direct, OPUS_RESET_STATE);
        for (const auto& chunk : audio) {
          for (std::size_t start = 0; start < chunk.samples.size(); start += kOpusBlockSamples) {
            for (std::size_t index = 0; index < kOpusBlockSamples; ++index) {
              block[index] = static_cast<float>(chunk.samples[start + index]) / 32768.0F;
            }
            const int written = opus_encode_float(direct, block.data(), 960, packet.data(), static_cast<opus_int32>(packet.size()));
            if (written < 0) std::abort();
            benchmark::DoNotOptimize(packet.data());
          }
        }
      });
  opus_encoder_destroy(direct);
  // One round is one second of audio.
  if (state.counters.contains("ours_ns")) state.counters["realtime_factor"] = 1e9 / state.counters["ours_ns"];
}
BENCHMARK(BM_OpusChunkEncode)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace brindlex::remote_relay
