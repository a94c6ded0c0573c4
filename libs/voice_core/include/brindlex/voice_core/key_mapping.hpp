#pragma once
// Fills the keys 24..108 of a new bank from one analysis run's note regions: for every key the
// regions are ranked by how well they suit it, up to six regions sung on that key (spread over
// velocity layers when their loudness differs enough) or else the best nearby one are tuned to
// the key, faded and stored with their loops.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "brindlex/voice_core/loop_finder.hpp"
#include "brindlex/voice_core/voice_bank.hpp"

namespace brindlex::voice_core {

inline constexpr int kLowestMappedKey = 24;
inline constexpr int kHighestMappedKey = 108;
inline constexpr std::size_t kMaxSungTakes = 6;

struct NoteRegion {
  std::optional<LoopPoints> loop;
  std::vector<float> samples;
  float pitch = 0;
  float quality = 0;
  float level_db = 0;
  std::uint8_t note = 0;
};

struct KeyCandidate {
  const NoteRegion* region = nullptr;
  float score = 0;
};

// The candidates for `key`, best first, in a stable order.
[[nodiscard]] std::vector<KeyCandidate> rank_key_candidates(int key, const std::vector<NoteRegion>& regions, int fill_range);

using KeySlots = std::array<std::vector<KeySample>, kKeyCount>;
// Nothing when `is_stale` says the job went stale.
[[nodiscard]] std::optional<KeySlots> map_keys(const std::vector<NoteRegion>& regions, int fill_range, float sample_rate,
                                               const std::function<bool()>& is_stale = {});

}  // namespace brindlex::voice_core
