#pragma once
// Looks inside the steady part of one enhanced region for a sustain loop: a start and an end a
// whole number of periods apart around which the sound is alike enough to repeat with a short
// crossfade.

#include <cstdint>
#include <optional>
#include <span>

namespace brindlex::voice_core {

inline constexpr float kLoopScoreThreshold = 0.82f;

struct LoopPoints {
  std::uint64_t loop_start = 0;
  std::uint64_t loop_end = 0;
  std::uint64_t crossfade = 0;
  float loop_score = 0;
};

// The best candidate and its score, whether or not it passes the threshold.
struct LoopSearch {
  std::optional<LoopPoints> best;
};
[[nodiscard]] LoopSearch search_loop(std::span<const float> samples, float sample_rate, float f0_hz,
                                     std::uint64_t steady_start, std::uint64_t steady_end) noexcept;

// The loop when its score is at least 0.82; positions relative to the region's first sample.
[[nodiscard]] std::optional<LoopPoints> find_loop(std::span<const float> samples, float sample_rate, float f0_hz,
                                                  std::uint64_t steady_start, std::uint64_t steady_end) noexcept;

}  // namespace brindlex::voice_core
