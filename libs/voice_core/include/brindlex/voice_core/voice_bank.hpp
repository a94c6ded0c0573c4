#pragma once
// What the voice instrument plays: 128 keys of up to 12 takes each, with the per-key summaries the
// editor shows. A published bank is never edited; a change publishes a copy that shares the
// unchanged sample arrays.

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "brindlex/voice_core/murmelin_records.h"

namespace brindlex::voice_core {

inline constexpr std::size_t kKeyCount = 128;
inline constexpr std::size_t kMaxTakesPerKey = 12;
inline constexpr float kLowQualityScore = 0.58f;

using SampleArray = std::shared_ptr<const std::vector<float>>;

struct KeySample {
  std::uint64_t has_loop = 0;
  std::uint64_t loop_start = 0;
  std::uint64_t loop_end = 0;
  std::uint64_t crossfade = 0;
  float loop_score = 0;
  SampleArray samples;
  std::uint64_t length = 0;
  float score = 0;
  std::uint8_t recorded = 0;
  std::uint8_t enabled = 1;
  std::uint8_t layer = 0;
  std::uint8_t source_note = 0;

  // The take's audio; empty when it has none.
  [[nodiscard]] const float* data() const noexcept { return samples ? samples->data() : nullptr; }
};

struct VoiceBank {
  std::array<std::vector<KeySample>, kKeyCount> keys;
  std::vector<KeySummary> summaries;
  std::uint64_t generation = 0;
  float sample_rate = 0;
  std::int32_t region_count = 0;
};

// 128 empty keys, no summaries, region count 0.
[[nodiscard]] VoiceBank make_empty_bank(float sample_rate, std::uint64_t generation = 0);

// Rebuilds the summary list from the keys; every producer runs it before publishing.
void build_key_summaries(VoiceBank& bank);

}  // namespace brindlex::voice_core
