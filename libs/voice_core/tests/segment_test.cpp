/*
 * Checks how pitch frames become notes. Frames built by hand go through segment_lengths, which
 * turns the settings into frame counts, then find_note_runs, which groups frames by note, and
 * merge_transients, which absorbs short runs in place. segment_notes takes the same frames and
 * yields segments in source samples. Scale snapping is checked separately.
 */
#include <gtest/gtest.h>

#include "brindlex/voice_core/segment.hpp"

#include <cmath>

namespace brindlex::voice_core {
namespace {

constexpr float kRate = 48000;

// Frames as the offline tracker spaces them at 48 kHz; a pitch of 0 is an unvoiced frame.
std::vector<PitchFrame> frames_of(const std::vector<float>& pitches) {
  std::vector<PitchFrame> frames;
  for (std::size_t t = 0; t < pitches.size(); ++t) {
    // Unvoiced frames keep the -20 dB level and their place in time; pitch, confidence and the
    // voiced flag stay zero.
    PitchFrame frame{2048 + 480 * t, 0, 0, 0, -20, 0};
    if (pitches[t] > 0) {
      frame.midi = pitches[t];
      frame.f0_hz = 440.0f * std::exp2((pitches[t] - 69) / 12);
      frame.confidence = 0.9f;
      frame.voiced = 1;
    }
    frames.push_back(frame);
  }
  return frames;
}

std::vector<float> repeat(float pitch, std::size_t count) { return std::vector<float>(count, pitch); }
std::vector<float> join(std::initializer_list<std::vector<float>> parts) {
  std::vector<float> all;
  for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}
// Both ends are included, so count must be at least 2: a count of 1 would divide zero by zero.
std::vector<float> glide(float from, float to, std::size_t count) {
  std::vector<float> pitches;
  for (std::size_t i = 0; i < count; ++i) pitches.push_back(from + (to - from) * static_cast<float>(i) / static_cast<float>(count - 1));
  return pitches;
}

// In C major 61 is as far from 60 as from 62 and goes down to 60, while 61.4 goes to 62. With the
// root at 1, 61 is in the scale itself. Results stay within 0 to 127.
TEST(Scale, SnappingPicksTheNearestInScaleNoteAndTheLowerOnATie) {
  struct Case {
    float pitch;
    std::uint32_t type, root;
    int note;
  };
  for (const Case c : {Case{61.0f, 1, 0, 60}, Case{61.4f, 1, 0, 62}, Case{66.0f, 1, 0, 65}, Case{61.0f, 1, 1, 61},
                       Case{63.4f, 6, 0, 63}, Case{-3.0f, 1, 0, 0}, Case{130.0f, 1, 0, 127}}) {
    EXPECT_EQ(snap_to_scale(c.pitch, c.type, c.root), c.note) << c.pitch << " type " << c.type;
  }
  // A plain remainder of -1 by 12 is -1 in C++, so negative notes have to be wrapped to 11 before
  // the lookup.
  EXPECT_TRUE(in_scale(-1, 1, 0));  // B below C
  EXPECT_FALSE(in_scale(-2, 1, 0));
}

// A frame is 10 ms here, so gaps and merges reach to 80 ms and the shortest note is 70 ms.
TEST(Segment, LengthsAt48k) {
  const SegmentLengths lengths = segment_lengths(frames_of({60, 60}), kRate, SegmentSettings{});
  EXPECT_EQ(std::tuple(lengths.hop, lengths.gap_frames, lengths.min_frames, lengths.merge_frames), std::tuple(480u, 8u, 7u, 8u));
}

// The frame count covers voiced frames, so a bridged gap adds nothing: 20 + 8 + 20 frames count as
// 40.
struct RunCase {
  const char* name;
  std::vector<float> pitches;
  SegmentSettings settings;
  std::vector<std::pair<int, std::uint64_t>> runs;  // note, voiced frames
};

TEST(Segment, RunsAndMerges) {
  SegmentSettings narrow;
  narrow.note_switch_threshold = 0.5f;
  SegmentSettings major;
  major.scale_type = 1;
  major.clamp_to_scale = true;
  const std::vector<RunCase> cases{
      {"glide under w 0.75 stays", glide(60.0f, 60.7f, 50), {}, {{60, 50}}},
      {"glide under w 0.5 moves past 60.5", glide(60.0f, 60.7f, 50), narrow, {{60, 36}, {61, 14}}},
      {"61 in C major is 60", repeat(61.0f, 30), major, {{60, 30}}},
      {"blip between equal notes merges",
       join({repeat(60, 20), repeat(67, 5), repeat(60, 20)}), {}, {{60, 45}}},
      {"blip between 60 and 62 joins the nearer",
       join({repeat(60, 20), repeat(67, 5), repeat(62, 20)}), {}, {{60, 20}, {62, 25}}},
      {"blip near a neighbour keeps its note",
       join({repeat(60, 20), repeat(61, 5), repeat(64, 20)}), {}, {{60, 20}, {61, 5}, {64, 20}}},
      {"a bridged gap keeps the run", join({repeat(60, 20), repeat(0, 8), repeat(60, 20)}), {}, {{60, 40}}},
      {"a long gap starts a phrase that never merges",
       join({repeat(60, 20), repeat(0, 9), repeat(67, 5), repeat(0, 9), repeat(60, 20)}), {}, {{60, 20}, {67, 5}, {60, 20}}},
  };
  for (const RunCase& c : cases) {
    const auto frames = frames_of(c.pitches);
    const SegmentLengths lengths = segment_lengths(frames, kRate, c.settings);
    std::vector<NoteRun> runs = find_note_runs(frames, lengths, c.settings);
    // Five frames are under the merge length of 8. Merging adds the blip's count to the run that
    // takes it: 20 + 5 + 20 = 45, or 5 + 20 = 25 when 67 joins 62.
    merge_transients(runs, lengths.merge_frames);
    std::vector<std::pair<int, std::uint64_t>> found;
    for (const NoteRun& run : runs) found.emplace_back(run.note, run.voiced_frames);
    EXPECT_EQ(found, c.runs) << c.name;
  }
}

// The stable part reaches half a hop, 240 samples, beyond the first and last centres. The segment
// adds 1680 samples before it and 2160 after: 2048 - 240 - 1680 = 128. The four-second limit
// counts from the start, giving 192128, and both ends are cut by it and by the end of the source.
// What lies past the limit makes no second segment.
TEST(Segment, SegmentBoundsAndCuts) {
  struct Case {
    const char* name;
    std::vector<float> pitches;
    std::uint64_t source_length;
    std::vector<std::array<std::uint64_t, 4>> segments;  // start, end, stable start, stable end
  };
  // 2 s: frames 0..199; first centre 2048, last 2048 + 199 x 480 = 97568.
  const std::vector<Case> cases{
      {"a 2 s note", repeat(60, 200), 200000, {{2048 - 240 - 1680, 97568 + 240 + 2160, 2048 - 240, 97568 + 240}}},
      {"a 5 s note is cut at 4 s", repeat(60, 500), 300000, {{128, 128 + 192000, 1808, 128 + 192000}}},
      {"the end of the source bounds it", repeat(60, 200), 97000, {{128, 97000, 1808, 97000}}},
      {"a run below the minimum length", repeat(60, 6), 200000, {}},
      {"the shortest run", repeat(60, 7), 200000, {{128, 2048 + 6 * 480 + 240 + 2160, 1808, 2048 + 6 * 480 + 240}}},
  };
  for (const Case& c : cases) {
    const auto segments = segment_notes(frames_of(c.pitches), kRate, c.source_length, SegmentSettings{});
    std::vector<std::array<std::uint64_t, 4>> found;
    for (const NoteSegment& s : segments) found.push_back({s.start, s.end, s.stable_start, s.stable_end});
    EXPECT_EQ(found, c.segments) << c.name;
  }
}

// The single frame at 63 is merged into the note around it. Counting it would pull the mean pitch
// up to 60.33. Confidence is taken over the other 20 frames, 17.6 / 20 = 0.88, and the level over
// all 21, about -20.95.
TEST(Segment, PitchConfidenceAndLevelOfASegment) {
  std::vector<PitchFrame> frames = frames_of(join({repeat(60.2f, 10), repeat(63.0f, 1), repeat(60.2f, 10)}));
  frames[3].confidence = 0.5f;
  frames[4].level_db = -40;
  const auto segments = segment_notes(frames, kRate, 200000, SegmentSettings{});
  ASSERT_EQ(segments.size(), 1u);
  // The frame three semitones off counts for the level, not for the pitch.
  EXPECT_NEAR(segments[0].pitch, 60.2f, 1e-4);
  EXPECT_NEAR(segments[0].confidence, (19 * 0.9f + 0.5f) / 20, 1e-5);
  EXPECT_NEAR(segments[0].level_db, (20 * -20.0f - 40.0f) / 21, 1e-4);
  EXPECT_EQ(segments[0].note, 60);
  EXPECT_TRUE(segment_notes({}, kRate, 1000, SegmentSettings{}).empty());
}

}  // namespace
}  // namespace brindlex::voice_core
