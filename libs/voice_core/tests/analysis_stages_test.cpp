// The stages one after the other on a sung-like phrase: pitch, segments, enhancement, loops and
// keys give takes whose pitch sits on their keys.
#include <gtest/gtest.h>

#include <algorithm>

#include "brindlex/voice_core/enhance.hpp"
#include "brindlex/voice_core/key_mapping.hpp"
#include "brindlex/voice_core/loop_finder.hpp"
#include "brindlex/voice_core/pitch.hpp"
#include "brindlex/voice_core/segment.hpp"
#include "signals.hpp"

namespace brindlex::voice_core {
namespace {

constexpr float kRate = 48000;

// Median pitch over the voiced frames, or 0 when there are none. A median is hardly moved by a few
// wrong frames at the edges of a note, where a mean would be.
float median_midi(std::span<const float> x) {
  const auto frames = track_pitch(x, kRate);
  std::vector<float> midi;
  for (const PitchFrame& frame : *frames) {
    if (frame.voiced != 0) midi.push_back(frame.midi);
  }
  if (midi.empty()) return 0;
  std::sort(midi.begin(), midi.end());
  return midi[midi.size() / 2];
}

TEST(AnalysisStages, APhraseOfThreeNotesGivesTakesOnTheirKeys) {
  // Two notes lie off the semitone grid on purpose: 60.3 must round to key 60 and 63.8 to key 64,
  // and the mapped takes must still land in tune.
  const std::vector<float> notes{57.0f, 60.3f, 63.8f};
  const std::vector<float> source = testing::phrase(notes, 0.8f, 0.25f, kRate);
  const auto frames = track_pitch(source, kRate);
  ASSERT_TRUE(frames.has_value());
  const std::vector<NoteSegment> segments = segment_notes(*frames, kRate, source.size(), SegmentSettings{});
  // Stops the test here, since the loop below indexes notes by segment.
  ASSERT_EQ(segments.size(), 3u);
  std::vector<NoteRegion> regions;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    const NoteSegment& segment = segments[i];
    EXPECT_NEAR(segment.pitch, notes[i], 0.05f) << i;
    NoteRegion region;
    // Segment bounds count samples in the whole phrase. The region starts at segment.start, so the
    // stable bounds given to find_loop are shifted by that much.
    region.samples.assign(source.begin() + static_cast<std::ptrdiff_t>(segment.start), source.begin() + static_cast<std::ptrdiff_t>(segment.end));
    enhance_region(region.samples, kRate, EnhanceMode::enhance, segment.level_db);
    region.loop = find_loop(region.samples, kRate, testing::hz_of_midi(segment.pitch), segment.stable_start - segment.start,
                            segment.stable_end - segment.start);
    region.pitch = segment.pitch;
    region.quality = segment.confidence;
    region.level_db = segment.level_db;
    region.note = segment.note;
    regions.push_back(std::move(region));
  }
  EXPECT_EQ((std::vector<int>{regions[0].note, regions[1].note, regions[2].note}), (std::vector<int>{57, 60, 64}));
  const auto keys = map_keys(regions, 2, kRate);
  ASSERT_TRUE(keys.has_value());
  // Each key here is within two semitones of 57, 60 or 64, the reach passed to map_keys: 55 is 57
  // - 2 and 66 is 64 + 2.
  for (const int key : {55, 57, 58, 60, 61, 62, 64, 66}) {
    ASSERT_FALSE((*keys)[static_cast<std::size_t>(key)].empty()) << key;
    const KeySample& take = (*keys)[static_cast<std::size_t>(key)][0];
    EXPECT_NEAR(median_midi(*take.samples), static_cast<float>(key), 0.05f) << key;  // within 5 cents
  }
}

}  // namespace
}  // namespace brindlex::voice_core
