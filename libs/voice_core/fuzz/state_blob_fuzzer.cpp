// Arbitrary bytes through the state blob reader: no input may crash it, and whatever it accepts
// must write a blob that reads back and writes the same bytes again.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "brindlex/voice_core/engine_state.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace brindlex::voice_core;
  // The first byte picks the engine's rate, so that loads with and without resampling both run.
  if (size == 0) return 0;
  const float rate = data[0] % 2 == 0 ? 48000.0f : 44100.0f;
  auto decoded = read_state_blob(std::span(data + 1, size - 1), rate);
  if (!decoded) return 0;
  const std::vector<std::uint8_t> written = write_state_blob(decoded->source, decoded->bank);
  auto again = read_state_blob(written, decoded->bank.sample_rate);
  if (!again) std::abort();
  if (write_state_blob(again->source, again->bank) != written) std::abort();
  return 0;
}
