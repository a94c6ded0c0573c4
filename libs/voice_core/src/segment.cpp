/*
 * Turns a sequence of pitch frames into note segments with sample positions. segment_notes runs
 * the stages in order: segment_lengths converts millisecond limits into frame counts,
 * find_note_runs groups voiced frames by note with hysteresis, merge_transients folds short runs
 * into their neighbours, and the remaining runs are averaged and padded. Runs refer to frames by
 * index, so they are only meaningful together with the same frame span. The scale helpers come
 * into play when snapping is on.
 */
#include "brindlex/voice_core/segment.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <optional>

namespace brindlex::voice_core {

namespace {

// Semitone offsets above the scale root. Each table contains 0, so a search reaching an octave
// either way is bound to meet a scale note.
constexpr std::array<int, 12> kChromatic{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
constexpr std::array<int, 7> kMajor{0, 2, 4, 5, 7, 9, 11};
constexpr std::array<int, 7> kNaturalMinor{0, 2, 3, 5, 7, 8, 10};
constexpr std::array<int, 7> kHarmonicMinor{0, 2, 3, 5, 7, 8, 11};
constexpr std::array<int, 7> kMelodicMinor{0, 2, 3, 5, 7, 9, 11};
constexpr std::array<int, 5> kMajorPentatonic{0, 2, 4, 7, 9};
constexpr std::array<int, 5> kMinorPentatonic{0, 3, 5, 7, 10};
constexpr std::array<int, 7> kDorian{0, 2, 3, 5, 7, 9, 10};
constexpr std::array<int, 7> kMixolydian{0, 2, 4, 5, 7, 9, 10};
constexpr std::array<int, 6> kBlues{0, 3, 5, 6, 7, 10};

// Converts a non-negative float count to an unsigned count, truncating and saturating.
std::uint64_t to_count(double value) noexcept {
  // The negated test also sends NaN to zero; a check for value <= 0 would let it through to the
  // cast.
  if (!(value > 0)) return 0;
  // Casting a double of 2^64 (about 1.845e19) or more is undefined, so the cut sits a little below
  // it.
  if (value >= 1.8e19) return UINT64_MAX;
  return static_cast<std::uint64_t>(value);
}

std::int64_t round_half_away(float value) noexcept { return static_cast<std::int64_t>(std::round(value)); }

bool snapping(const SegmentSettings& settings) noexcept {
  // Types 1 to 9 have their own table in scale_pitch_classes; any other value means chromatic,
  // where plain rounding is enough.
  return settings.clamp_to_scale && settings.scale_type >= 1 && settings.scale_type <= 9;
}

}  // namespace

std::span<const int> scale_pitch_classes(std::uint32_t scale_type) noexcept {
  switch (scale_type) {
    case 1: return kMajor;
    case 2: return kNaturalMinor;
    case 3: return kHarmonicMinor;
    case 4: return kMelodicMinor;
    case 5: return kMajorPentatonic;
    case 6: return kMinorPentatonic;
    case 7: return kDorian;
    case 8: return kMixolydian;
    case 9: return kBlues;
    default: return kChromatic;
  }
}

bool in_scale(int note, std::uint32_t scale_type, std::uint32_t scale_root) noexcept {
  // The remainder of a negative number is negative in C++, hence the second step: note 2 with root
  // 9 gives -7, then 5.
  const int pitch_class = ((note - static_cast<int>(scale_root)) % 12 + 12) % 12;
  const std::span<const int> classes = scale_pitch_classes(scale_type);
  return std::find(classes.begin(), classes.end(), pitch_class) != classes.end();
}

int snap_to_scale(float pitch, std::uint32_t scale_type, std::uint32_t scale_root) noexcept {
  const auto centre = static_cast<int>(round_half_away(pitch));
  int best = centre;
  float best_distance = INFINITY;
  // Candidates rise and the comparison is strict, so a tie goes to the lower note: pitch 61 in
  // major with root 0 gives 60, not 62.
  for (int k = centre - 12; k <= centre + 12; ++k) {
    if (!in_scale(k, scale_type, scale_root)) continue;
    const float distance = std::fabs(pitch - static_cast<float>(k));
    if (distance < best_distance) {
      best_distance = distance;
      best = k;
    }
  }
  return std::clamp(best, 0, 127);
}

SegmentLengths segment_lengths(std::span<const PitchFrame> frames, float sr, const SegmentSettings& settings) noexcept {
  SegmentLengths lengths;
  // The spacing of the first two frames stands for all of them; with fewer than two, 10 ms is
  // assumed.
  lengths.hop = frames.size() >= 2 ? frames[1].position - frames[0].position : static_cast<std::uint64_t>(0.01f * sr);
  // Two frames at the same position give a hop of 0, which must not reach the divisions below.
  const double hop = static_cast<double>(std::max<std::uint64_t>(lengths.hop, 1));
  // Milliseconds times the rate first, then the division: 70 ms at 48 kHz is exactly 7 hops, and
  // a 0.001 factor first would push the ceiling to 8.
  const double rate = sr;
  lengths.gap_frames = std::max<std::uint64_t>(1, to_count(std::round(80.0 * rate / 1000.0 / hop)));
  lengths.min_frames = std::max<std::uint64_t>(1, to_count(std::ceil(70.0 * rate / 1000.0 / hop)));
  // Rounded down, so 35 ms at 48 kHz with a hop of 480 gives 3 frames. Zero is allowed here,
  // unlike the two limits above, and turns merging off.
  lengths.merge_frames = to_count(std::floor(std::max(static_cast<double>(settings.transient_merge_ms), 0.0) * rate / 1000.0 / hop));
  return lengths;
}

// Walks the frames once, holding the current note until the pitch moves clearly away from it. A
// run may span short silences, so voiced_frames can be smaller than its index range. The phrase
// number rises only when a long gap closes an open run, so leading silence does not count.
std::vector<NoteRun> find_note_runs(std::span<const PitchFrame> frames, const SegmentLengths& lengths,
                                    const SegmentSettings& settings) {
  const bool snap = snapping(settings);
  const float w = std::clamp(settings.note_switch_threshold, 0.5f, 0.95f);
  std::vector<NoteRun> runs;
  std::optional<NoteRun> open;
  int note = 0;
  bool holding = false;
  std::uint64_t phrase = 0;
  std::uint64_t gap = 0;
  for (std::size_t t = 0; t < frames.size(); ++t) {
    const PitchFrame& frame = frames[t];
    if (frame.voiced == 0) {
      ++gap;
      // With gap_frames at 8, the ninth unvoiced frame in a row closes the run. After a shorter
      // gap the same note continues the open run.
      if (gap > lengths.gap_frames && open) {
        runs.push_back(*open);
        open.reset();
        ++phrase;
        holding = false;
      }
      continue;
    }
    const float v = frame.midi;
    // At the start or after a long gap there is no note to hold, so the nearest one is taken
    // directly.
    if (!holding) {
      note = snap ? snap_to_scale(v, settings.scale_type, settings.scale_root)
                  : static_cast<int>(std::clamp<std::int64_t>(round_half_away(v), 0, 127));
    }
    note = std::clamp(note, 0, 127);
    if (!snap) {
      // Hysteresis: holding 60 with w at 0.6, a pitch of 60.55 stays on 60 although it would round
      // to 61, while 60.7 moves to 61. The loops let a leap cross several notes within one frame.
      if (v > static_cast<float>(note)) {
        while (note < 127 && v > static_cast<float>(note) + w) ++note;
      } else if (v < static_cast<float>(note)) {
        while (v < static_cast<float>(note) - w) {
          --note;
          if (note < 0) {
            note = 0;
            break;
          }
        }
      }
    } else {
      if (!in_scale(note, settings.scale_type, settings.scale_root)) note = snap_to_scale(v, settings.scale_type, settings.scale_root);
      if (v > static_cast<float>(note)) {
        // The threshold scales with the step to the next scale note: in major with root 0, leaving
        // 60 for 62 at w 0.6 takes a pitch above 61.2.
        for (;;) {
          int k = note + 1;
          while (k <= 127 && !in_scale(k, settings.scale_type, settings.scale_root)) ++k;
          if (k > 127 || !(v > static_cast<float>(note) + static_cast<float>(k - note) * w)) break;
          note = k;
        }
      } else if (v < static_cast<float>(note)) {
        for (;;) {
          int k = note - 1;
          while (k >= 0 && !in_scale(k, settings.scale_type, settings.scale_root)) --k;
          if (k < 0 || !(v < static_cast<float>(note) - static_cast<float>(note - k) * w)) break;
          note = k;
        }
      }
    }
    if (open && open->note == note) {
      ++open->voiced_frames;
      open->last_frame = t;
    } else {
      // A change of note closes the run but keeps the phrase number, which is what lets
      // merge_transients treat the two as neighbours.
      if (open) runs.push_back(*open);
      open = NoteRun{t, t, 1, phrase, note};
    }
    holding = true;
    gap = 0;
  }
  if (open) runs.push_back(*open);
  return runs;
}

namespace {

// Joins neighbouring runs of one phrase and one note, in list order.
void join_equal_neighbours(std::vector<NoteRun>& runs) {
  std::vector<NoteRun> joined;
  joined.reserve(runs.size());
  for (const NoteRun& run : runs) {
    if (!joined.empty() && joined.back().phrase == run.phrase && joined.back().note == run.note) {
      joined.back().last_frame = run.last_frame;
      joined.back().voiced_frames += run.voiced_frames;
    } else {
      joined.push_back(run);
    }
  }
  runs = std::move(joined);
}

}  // namespace

// Relabels runs of at most merge_frames voiced frames to a neighbour's note within the same
// phrase. With merge_frames at 3, notes 60, 67, 60 lasting 20, 2 and 15 frames become one run of
// 37. Each relabelling makes two neighbours equal, so the list shrinks every round and the loop
// ends.
void merge_transients(std::vector<NoteRun>& runs, std::uint64_t merge_frames) {
  if (merge_frames == 0 || runs.size() < 2) return;
  bool relabelled = true;
  while (relabelled) {
    relabelled = false;
    for (std::size_t j = 0; j < runs.size(); ++j) {
      NoteRun& run = runs[j];
      if (run.voiced_frames > merge_frames) continue;
      const NoteRun* previous = j > 0 && runs[j - 1].phrase == run.phrase ? &runs[j - 1] : nullptr;
      const NoteRun* next = j + 1 < runs.size() && runs[j + 1].phrase == run.phrase ? &runs[j + 1] : nullptr;
      const int own = run.note;
      std::optional<int> label;
      if (previous && next) {
        if (previous->note == next->note) {
          if (previous->note != own) label = previous->note;
        } else {
          const int to_previous = std::abs(own - previous->note);
          const int to_next = std::abs(own - next->note);
          // Between two different notes, a short run is absorbed only if it lies at least 3
          // semitones from both; a step such as 60, 62, 64 is kept.
          if (to_previous >= 3 && to_next >= 3) {
            if (to_previous < to_next) {
              label = previous->note;
            } else if (to_next < to_previous) {
              label = next->note;
            } else {
              label = previous->voiced_frames >= next->voiced_frames ? previous->note : next->note;
            }
          }
        }
      } else if (next) {
        if (std::abs(own - next->note) >= 3) label = next->note;
      } else if (previous) {
        if (std::abs(own - previous->note) >= 3) label = previous->note;
      }
      if (label) {
        run.note = *label;
        // Joining replaces the vector's storage, so run, previous and next are invalid afterwards;
        // the scan has to break and start again.
        join_equal_neighbours(runs);
        relabelled = true;
        break;
      }
    }
  }
}

std::vector<NoteSegment> segment_notes(std::span<const PitchFrame> frames, float sr, std::uint64_t source_length,
                                       const SegmentSettings& settings) {
  std::vector<NoteSegment> segments;
  if (frames.empty()) return segments;
  const SegmentLengths lengths = segment_lengths(frames, sr, settings);
  std::vector<NoteRun> runs = find_note_runs(frames, lengths, settings);
  merge_transients(runs, lengths.merge_frames);
  const std::uint64_t half_hop = lengths.hop / 2;
  const auto pre = static_cast<std::uint64_t>(0.035f * sr);
  const auto post = static_cast<std::uint64_t>(0.045f * sr);
  const auto longest = static_cast<std::uint64_t>(4.0f * sr);
  for (const NoteRun& run : runs) {
    // Checked after merging, so a short fragment can survive as part of a longer run.
    if (run.voiced_frames < lengths.min_frames) continue;
    double weighted = 0;
    double confidence_sum = 0;
    std::size_t kept = 0;
    double level_sum = 0;
    std::size_t voiced = 0;
    // The first pass averages frames within 2 semitones of the run's note. If none qualify, the
    // second takes all voiced ones; a run starts on a voiced frame, so kept ends above zero.
    for (int pass = 0; pass < 2 && kept == 0; ++pass) {
      for (std::uint64_t t = run.first_frame; t <= run.last_frame; ++t) {
        const PitchFrame& frame = frames[t];
        if (frame.voiced == 0) continue;
        if (pass == 0) {
          level_sum += frame.level_db;
          ++voiced;
        }
        if (pass == 0 && std::fabs(frame.midi - static_cast<float>(run.note)) > 2.0f) continue;
        weighted += static_cast<double>(frame.midi) * frame.confidence;
        confidence_sum += frame.confidence;
        ++kept;
      }
    }
    // Keeps the pitch division defined when every confidence is zero.
    const double c = std::max(confidence_sum, 1e-6);
    NoteSegment segment;
    segment.pitch = static_cast<float>(weighted / c);
    segment.confidence = static_cast<float>(c / static_cast<double>(kept));
    segment.level_db = static_cast<float>(level_sum / static_cast<double>(std::max<std::size_t>(voiced, 1)));
    const std::uint64_t first_position = frames[run.first_frame].position;
    const std::uint64_t last_position = frames[run.last_frame].position;
    // Positions are unsigned, so each subtraction is guarded against wrapping below zero. At 48
    // kHz with a hop of 480, a first frame at 48000 gives a stable_start of 47760 and a start of
    // 46080.
    segment.stable_start = first_position > half_hop ? first_position - half_hop : 0;
    segment.stable_end = std::min(source_length, last_position + half_hop);
    segment.start = segment.stable_start > pre ? segment.stable_start - pre : 0;
    // The padding ignores neighbouring runs, so segments may overlap. The whole segment is limited
    // to four seconds.
    segment.end = std::min({segment.start + longest, segment.stable_end + post, source_length});
    // Adding to start rather than subtracting from end also catches an end that lies before start.
    if (segment.end <= segment.start + 32) continue;
    // The four-second limit can cut into the stable part, so it is trimmed to stay inside the
    // segment.
    segment.stable_end = std::min(segment.stable_end, segment.end);
    segment.note = static_cast<std::uint8_t>(std::clamp(run.note, 0, 127));
    segments.push_back(segment);
  }
  return segments;
}

}  // namespace brindlex::voice_core
