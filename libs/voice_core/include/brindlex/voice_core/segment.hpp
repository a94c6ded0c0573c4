#pragma once
// Note segmentation: pitch frames become runs of one note each (quantised with hysteresis,
// optionally snapped to a scale), short transient runs are absorbed into their neighbours, and
// every long enough run becomes a NoteSegment with the sample range to cut.

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "brindlex/voice_core/pitch.hpp"

namespace brindlex::voice_core {

inline constexpr std::size_t kScaleTypes = 10;

// Pitch classes above the root of each scale type; 0 is chromatic.
[[nodiscard]] std::span<const int> scale_pitch_classes(std::uint32_t scale_type) noexcept;
[[nodiscard]] bool in_scale(int note, std::uint32_t scale_type, std::uint32_t scale_root) noexcept;
// The in-scale note nearest to `pitch` (the lower on a tie), 0..127; scale_type 1..9.
[[nodiscard]] int snap_to_scale(float pitch, std::uint32_t scale_type, std::uint32_t scale_root) noexcept;

struct SegmentSettings {
  std::uint32_t scale_type = 0;
  std::uint32_t scale_root = 0;
  bool clamp_to_scale = false;
  float note_switch_threshold = 0.75f;
  float transient_merge_ms = 80;
};

struct NoteRun {
  std::uint64_t first_frame = 0;
  std::uint64_t last_frame = 0;
  std::uint64_t voiced_frames = 0;
  std::uint64_t phrase = 0;
  std::int32_t note = 0;
  friend bool operator==(const NoteRun&, const NoteRun&) = default;
};

struct NoteSegment {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  std::uint64_t stable_start = 0;
  std::uint64_t stable_end = 0;
  float pitch = 0;
  float confidence = 0;
  float level_db = 0;
  std::uint8_t note = 0;
};

// Frame counts for the fixed and configured lengths at this frame hop.
struct SegmentLengths {
  std::uint64_t hop = 0;
  std::uint64_t gap_frames = 0;
  std::uint64_t min_frames = 0;
  std::uint64_t merge_frames = 0;
};
[[nodiscard]] SegmentLengths segment_lengths(std::span<const PitchFrame> frames, float sample_rate,
                                             const SegmentSettings& settings) noexcept;

// The passes, exposed for their own tests.
[[nodiscard]] std::vector<NoteRun> find_note_runs(std::span<const PitchFrame> frames, const SegmentLengths& lengths,
                                                  const SegmentSettings& settings);
void merge_transients(std::vector<NoteRun>& runs, std::uint64_t merge_frames);

[[nodiscard]] std::vector<NoteSegment> segment_notes(std::span<const PitchFrame> frames, float sample_rate,
                                                     std::uint64_t source_length, const SegmentSettings& settings);

}  // namespace brindlex::voice_core
