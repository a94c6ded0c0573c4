/*
 * Checks how sung note regions are spread over the keys of a sampler. rank_key_candidates scores
 * the regions for one key, and map_keys builds the list of takes for every key, with velocity
 * layers, tuned audio and loops. A region's score is its quality less a penalty that depends on
 * how far the key lies from the sung note. The regions are synthetic sines from region_of, so the
 * expected scores can be worked out by hand.
 */
#include <gtest/gtest.h>

#include <map>

#include "brindlex/voice_core/key_mapping.hpp"
#include "signals.hpp"

namespace brindlex::voice_core {
namespace {

constexpr float kRate = 48000;

// The pitch is exactly that of the note, so no region needs fine tuning. level_db is only a label:
// the sine keeps its amplitude of 0.3 whatever level is given.
NoteRegion region_of(std::uint8_t note, float quality, float level_db = -20, std::size_t length = 4800) {
  NoteRegion region;
  region.samples = testing::sine(testing::hz_of_midi(note), 0.3f, length, kRate);
  region.pitch = note;
  region.quality = quality;
  region.level_db = level_db;
  region.note = note;
  return region;
}

// Reads the first take of each key and leaves out empty keys. With velocity layers the first take
// is the quietest, not the best, so this suits only keys without layers.
std::map<int, float> best_scores(const KeySlots& keys) {
  std::map<int, float> scores;
  for (std::size_t key = 0; key < keys.size(); ++key) {
    if (!keys[key].empty()) scores[static_cast<int>(key)] = keys[key][0].score;
  }
  return scores;
}

// An exact octave costs more than a semitone: 72 loses 0.19 and drops from 0.95 to 0.76, behind
// 73, which loses only 0.075. The sung note itself loses nothing, yet its low quality puts it
// last.
TEST(KeyMapping, PenaltiesRankCandidatesInAStableOrder) {
  const std::vector<NoteRegion> regions{region_of(61, 0.9f), region_of(59, 0.9f), region_of(72, 0.95f), region_of(60, 0.5f),
                                        region_of(73, 0.9f)};
  const std::vector<KeyCandidate> ranked = rank_key_candidates(60, regions, 5);
  std::vector<std::pair<int, float>> found;
  for (const KeyCandidate& c : ranked) found.emplace_back(c.region->note, c.score);
  // 61 and 59 tie at 0.85 and are equally near: region order. 73 is 13 away: 0.9 - 0.075.
  const std::vector<std::pair<int, float>> expected{{61, 0.85f}, {59, 0.85f}, {73, 0.825f}, {72, 0.76f}, {60, 0.5f}};
  ASSERT_EQ(found.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(found[i].first, expected[i].first) << i;
    EXPECT_NEAR(found[i].second, expected[i].second, 1e-5) << i;
  }
  const std::vector<NoteRegion> fifth{region_of(67, 0.9f)};
  // Note 67 is seven semitones above the key but five below its octave, 72. Five steps of 0.05
  // take 0.9 to 0.65, and a fill range of 4 no longer reaches it.
  EXPECT_NEAR(rank_key_candidates(60, fifth, 5)[0].score, 0.65f, 1e-5);
  EXPECT_TRUE(rank_key_candidates(60, fifth, 4).empty());
  EXPECT_TRUE(rank_key_candidates(66, std::vector{region_of(60, 0.9f)}, -3).empty());
}

TEST(KeyMapping, FillRangeDecidesWhichKeysARegionServes) {
  const std::vector<NoteRegion> regions{region_of(60, 0.9f)};
  const auto wide = map_keys(regions, 5, kRate);
  ASSERT_TRUE(wide.has_value());
  const std::map<int, float> scores = best_scores(*wide);
  for (const auto& [key, score] : std::vector<std::pair<int, float>>{{60, 0.9f}, {61, 0.85f}, {59, 0.85f}, {71, 0.85f}, {49, 0.85f},
                                                                   {72, 0.71f}, {84, 0.64f}}) {
    ASSERT_TRUE(scores.contains(key)) << key;
    EXPECT_NEAR(scores.at(key), score, 1e-5) << key;
  }
  // Keys 54 and 66 lie six semitones from 60 and from its nearest octave, one more than the fill
  // range of 5.
  EXPECT_FALSE(scores.contains(54));
  EXPECT_FALSE(scores.contains(66));
  const KeySample& sung = (*wide)[60][0];
  EXPECT_EQ(std::tuple(sung.recorded, sung.layer, sung.enabled, sung.source_note), std::tuple(1, 0, 1, 60));
  EXPECT_EQ((*wide)[61][0].recorded, 0);

  const auto octaves = map_keys(regions, 0, kRate);
  std::vector<int> keys;
  for (const auto& [key, score] : best_scores(*octaves)) keys.push_back(key);
  // With a fill range of 0 only octaves of the sung note remain, and of those 12 and 120 stay
  // empty.
  EXPECT_EQ(keys, (std::vector<int>{24, 36, 48, 60, 72, 84, 96, 108}));
}

TEST(KeyMapping, LoudnessSpreadMakesVelocityLayers) {
  struct Case {
    float quiet, loud;
    std::vector<int> layers;
  };
  // The two levels belong to the first and second region in that order, so in the first case the
  // first region is the louder one. A spread of 12 dB gives layers 1 and 2; one of 5 dB leaves
  // both takes in layer 0.
  for (const Case& c : {Case{-18, -30, {1, 2}}, Case{-30, -25, {0, 0}}}) {
    const std::vector<NoteRegion> regions{region_of(60, 0.9f, c.quiet), region_of(60, 0.8f, c.loud)};
    const auto keys = map_keys(regions, 0, kRate);
    std::vector<int> layers;
    for (const KeySample& take : (*keys)[60]) layers.push_back(take.layer);
    EXPECT_EQ(layers, c.layers);
    // Layered takes are stored quietest first.
    if (c.layers[0] == 1) {
      EXPECT_FLOAT_EQ((*keys)[60][0].score, 0.8f);
    }
  }
}

TEST(KeyMapping, OfSevenSungRegionsTheBestSixAreKept) {
  std::vector<NoteRegion> regions;
  for (float quality : {0.6f, 0.9f, 0.7f, 0.65f, 0.95f, 0.8f, 0.85f}) regions.push_back(region_of(60, quality, -20));
  const auto keys = map_keys(regions, 0, kRate);
  std::vector<float> scores;
  for (const KeySample& take : (*keys)[60]) scores.push_back(take.score);
  // The key is the sung note, so each score equals its quality. The takes come out best first and
  // the 0.6 is dropped.
  EXPECT_EQ(scores, (std::vector<float>{0.95f, 0.9f, 0.85f, 0.8f, 0.7f, 0.65f}));
}

TEST(KeyMapping, TakesAreTunedFadedAndKeepTheirLoops) {
  NoteRegion region = region_of(60, 0.9f, -20, 9600);
  region.loop = LoopPoints{2000, 20000, 8, 0.9f};
  const auto keys = map_keys(std::vector{region}, 2, kRate);
  const KeySample& shifted = (*keys)[62][0];
  EXPECT_EQ(shifted.length, 9600u);
  // The loop end of 20000 lies past the audio and is pulled back to the last sample, 9599. The
  // crossfade of 8 is raised to 16, and the start stays.
  EXPECT_EQ(std::tuple(shifted.has_loop, shifted.loop_start, shifted.loop_end, shifted.crossfade), std::tuple(1u, 2000u, 9599u, 16u));
  EXPECT_NE(*shifted.samples, region.samples);
  // Too far for the shifter: key 24 from note 60 keeps the source audio, only faded.
  const auto far = map_keys(std::vector{region_of(60, 0.9f, -20, 9600)}, 0, kRate);
  const std::vector<float>& copy = *(*far)[24][0].samples;
  const std::vector<float> source = region_of(60, 0.9f, -20, 9600).samples;
  EXPECT_EQ(copy[4800], source[4800]);
  // The fade is a squared sine over 240 samples, 5 ms, whose first step is 1/240 rather than 0.
  EXPECT_FLOAT_EQ(copy[0], source[0] * std::pow(std::sin(1.0f / 240 * std::numbers::pi_v<float> / 2), 2.0f));
  int asked = 0;
  // The callback asks for a stop from its eleventh call on, and a stopped run must return no
  // mapping at all.
  EXPECT_FALSE(map_keys(std::vector{region}, 2, kRate, [&] { return ++asked > 10; }).has_value());
}

}  // namespace
}  // namespace brindlex::voice_core
