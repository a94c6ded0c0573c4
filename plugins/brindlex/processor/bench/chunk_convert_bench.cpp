// Converting an 8 MiB VST3 state chunk from REAPER's base-64 text into the state the hosted plugin
// restores, on the calling (user-interface) thread, beside a bare OpenSSL base-64 decode of the
// same text in the same run. The conversion decodes, splits the two records and writes JUCE's
// state document; the goal is at most three times the bare decode.
#include "brindlex/reaper_import/fx_translation.hpp"

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <string>
#include <vector>

#include "brindlex/test_support/benchmark_pairs.hpp"

namespace brindlex::processor {
namespace {

// Two records that together decode to exactly 8 MiB: a large component state and a small
// controller state, with bytes that are not all alike.
std::string chunkText() {
  const size_t controller = 64;
  const size_t component = kReaperStateByteLimit - 16 - controller;
  std::vector<uint8_t> bytes;
  bytes.reserve(kReaperStateByteLimit);
  const auto record = [&](uint32_t kind, size_t length) {
    for (int shift = 0; shift < 32; shift += 8) bytes.push_back(static_cast<uint8_t>(length >> shift));
    for (int shift = 0; shift < 32; shift += 8) bytes.push_back(static_cast<uint8_t>(kind >> shift));
    uint32_t value = 0x12345678u + kind;
    for (size_t index = 0; index < length; ++index) {
      value = value * 1664525u + 1013904223u;
      bytes.push_back(static_cast<uint8_t>(value >> 24));
    }
  };
  record(1, component);
  record(0, controller);
  std::string text(4 * ((bytes.size() + 2) / 3), '\0');
  EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), bytes.data(), static_cast<int>(bytes.size()));
  return text;
}

void BM_ConvertVst3Chunk(benchmark::State& state) {
  test_support::pin_current_thread(0);
  const std::string text = chunkText();
  const juce::String chunk(text.c_str());
  std::vector<unsigned char> decoded(text.size());
  bool converted = true;
  test_support::compare(
      state, [&] { converted = convertChunk(chunk, true).has_value() && converted; },
      [&] {
        benchmark::DoNotOptimize(EVP_DecodeBlock(decoded.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                                 static_cast<int>(text.size())));
      },
      1);
  if (!converted) state.SkipWithError("the chunk did not convert");
}
BENCHMARK(BM_ConvertVst3Chunk)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(8);

}  // namespace
}  // namespace brindlex::processor
