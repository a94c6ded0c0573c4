// What a local voice instrument client sends the voice instrument server: its token, its text
// requests and its recorded takes. Any bytes are an operation or the refusal that ends the
// connection, with its words; what is taken is within the server's bounds (notes and velocities
// below 128, 0.15 to 8 seconds at 8 to 48 kHz, every sample finite within [-1, 1]).
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string_view>
#include <variant>

#include "brindlex/plugin_host/voice/voice_instrument_server.hpp"
#include "brindlex/test_support/fuzz_seeds.hpp"

namespace {

using namespace brindlex;
using namespace brindlex::plugin_host::voice;

void check(bool condition) {
  if (!condition) std::abort();
}

void check_operation(const VoiceOperation& operation) {
  if (const auto* note = std::get_if<VoiceNoteOperation>(&operation)) check(note->note < 128 && note->velocity < 128);
  if (const auto* take = std::get_if<VoiceTakeOperation>(&operation)) {
    check(take->sample_rate >= 8000 && take->sample_rate <= 48000);
    check(take->samples.size() * 100 >= std::size_t{take->sample_rate} * 15 &&
          take->samples.size() <= std::size_t{8} * take->sample_rate);
    for (const float sample : take->samples) check(std::isfinite(sample) && std::fabs(sample) <= 1.0F);
  }
}

// A take of 0.15 s at 8 kHz, one a sample too short, and one with a sample out of range.
std::vector<test_support::FuzzSeed> seeds() {
  const auto take = [](std::uint32_t rate, std::size_t count, float value) {
    test_support::FuzzSeed bytes = {'Q', 'X', 'V', '1'};
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<std::uint8_t>(rate >> (8 * i)));
    for (std::size_t i = 0; i < count; ++i) {
      std::uint32_t word = 0;
      std::memcpy(&word, &value, sizeof word);
      for (int b = 0; b < 4; ++b) bytes.push_back(static_cast<std::uint8_t>(word >> (8 * b)));
    }
    return bytes;
  };
  return {take(8000, 1200, 0.5F), take(8000, 1199, 0.5F), take(16000, 2400, 1.5F),
          test_support::fuzz_seed_of(R"({"kind":"note","note":60,"velocity":100})"),
          test_support::fuzz_seed_of(R"({"token":"0123456789abcdef"})")};
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  test_support::write_fuzz_seeds("voice-message", seeds());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (auto read : {voice_take_read(bytes), voice_request_read(text)}) {
    if (read) {
      check_operation(*read);
    } else {
      check(!read.error().text().empty());
    }
  }
  if (auto auth = voice_auth_from_json(text)) check(auth->token.size() < size);
  return 0;
}
