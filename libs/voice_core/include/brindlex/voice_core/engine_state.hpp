#pragma once
// The "MLB1" engine state blob: the source audio and every take of the bank as 16-bit PCM, with
// loop points and flags. The reader is strict and self-delimiting: anything out of place refuses
// the whole blob, and the sizes it would allocate are checked before it allocates any.

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "brindlex/voice_core/voice_bank.hpp"

namespace brindlex::voice_core {

inline constexpr std::uint32_t kStateVersion = 2;
inline constexpr std::uint64_t kMaxStateSamples = 160'000'000;

// clamp(x, -1, 1) x 32767, rounded half away from zero.
[[nodiscard]] std::int16_t pcm16_of(float sample) noexcept;
[[nodiscard]] float sample_of(std::int16_t pcm) noexcept;

// The linear resampler shared with the audio import.
[[nodiscard]] std::vector<float> resample_linear(std::span<const float> samples, double ratio);
// How many samples resample_linear gives, without making them.
[[nodiscard]] std::uint64_t resampled_length(std::uint64_t length, double ratio) noexcept;

[[nodiscard]] std::vector<std::uint8_t> write_state_blob(std::span<const float> source, const VoiceBank& bank);

struct DecodedState {
  std::vector<float> source;
  VoiceBank bank;  // summaries built, generation left to the caller
};
enum class StateRefusal { refused };
// Decodes a blob into an engine running at `engine_rate`, resampling when the rates differ.
[[nodiscard]] std::expected<DecodedState, StateRefusal> read_state_blob(std::span<const std::uint8_t> blob, float engine_rate);

}  // namespace brindlex::voice_core
