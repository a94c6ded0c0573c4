/*
 * Builds the playable takes of each mapped key from a set of sung note regions. map_keys ranks the
 * regions for a key, prefers those sung at that very note, falls back to the single best other
 * one, and has each choice shifted to the key's pitch and faded. Candidates hold pointers into the
 * caller's regions, so that vector must stay unchanged while they are in use. A key that no region
 * can serve keeps an empty list.
 */
#include "brindlex/voice_core/key_mapping.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <numbers>

#include "brindlex/voice_core/psola.hpp"

namespace brindlex::voice_core {

std::vector<KeyCandidate> rank_key_candidates(int key, const std::vector<NoteRegion>& regions, int fill_range) {
  const int range = std::max(fill_range, 0);
  std::vector<KeyCandidate> candidates;
  for (const NoteRegion& region : regions) {
    const int distance = std::abs(key - static_cast<int>(region.note));
    float penalty = 0;
    if (distance != 0) {
      const int octaves = distance / 12;
      const int rest = distance % 12;
      // Whole octaves are accepted at any distance, whatever the fill range: 12 semitones cost
      // 0.19 and 24 cost 0.26.
      if (rest == 0) {
        penalty = 0.12f + 0.07f * static_cast<float>(octaves);
      } else {
        // Semitones to the nearest octave of the note. A distance of 10 folds to 2 and costs 0.1;
        // a distance of 14 also folds to 2 and costs 0.125 with its one octave.
        const int folded = std::min(rest, 12 - rest);
        if (folded > range) continue;
        penalty = 0.025f * static_cast<float>(octaves) + 0.05f * static_cast<float>(folded);
      }
    }
    candidates.push_back(KeyCandidate{&region, std::clamp(region.quality - penalty, 0.0f, 1.0f)});
  }
  std::stable_sort(candidates.begin(), candidates.end(), [key](const KeyCandidate& a, const KeyCandidate& b) {
    if (a.score > b.score) return true;
    if (a.score < b.score) return false;
    // Equal or unordered scores: the nearer note first.
    return std::abs(key - static_cast<int>(a.region->note)) < std::abs(key - static_cast<int>(b.region->note));
  });
  return candidates;
}

namespace {

// MIDI note 69 is 440 Hz, and 12 semitones double the frequency.
float frequency_of(float midi) { return 440.0f * std::exp2((midi - 69.0f) / 12.0f); }

std::uint8_t layer_at(std::size_t position, std::size_t count, bool layered) {
  if (!layered) return 0;
  // Splits the positions into thirds: two takes get layers 1 and 2, three get 1, 2 and 3, four get
  // 1, 1, 2 and 3.
  if (3 * position < count) return 1;
  if (3 * position >= 2 * count) return 3;
  return 2;
}

KeySample make_take(int key, const KeyCandidate& candidate, std::uint8_t layer, float sr) {
  const NoteRegion& region = *candidate.region;
  // Audio within a hundredth of a semitone of the key is copied as it is, without a pitch shift.
  std::vector<float> audio = std::fabs(static_cast<float>(key) - region.pitch) < 0.01f
                                 ? region.samples
                                 : psola_shift(region.samples, sr, frequency_of(region.pitch), frequency_of(static_cast<float>(key)));
  const std::size_t length = audio.size();
  // Five milliseconds, but no more than half the audio, so the fades at the two ends do not meet.
  const std::size_t fade = std::min(length / 2, static_cast<std::size_t>(0.005f * sr));
  for (std::size_t l = 0; l < fade; ++l) {
    const float s = std::sin((static_cast<float>(l + 1) / static_cast<float>(fade)) * std::numbers::pi_v<float> / 2.0f);
    audio[l] *= s * s;
    audio[length - 1 - l] *= s * s;
  }
  KeySample take;
  // Empty audio gets no loop, because length - 1 would wrap around below.
  if (region.loop && length > 0) {
    take.has_loop = 1;
    take.loop_start = std::min<std::uint64_t>(length - 1, region.loop->loop_start);
    take.loop_end = std::min<std::uint64_t>(length - 1, region.loop->loop_end);
    take.crossfade = std::max<std::uint64_t>(16, std::min<std::uint64_t>(length - 1, region.loop->crossfade));
    take.loop_score = region.loop->loop_score;
  }
  take.length = length;
  take.samples = std::make_shared<const std::vector<float>>(std::move(audio));
  take.score = candidate.score;
  take.recorded = region.note == key ? 1 : 0;
  take.enabled = 1;
  take.layer = layer;
  take.source_note = region.note;
  return take;
}

}  // namespace

std::optional<KeySlots> map_keys(const std::vector<NoteRegion>& regions, int fill_range, float sr,
                                 const std::function<bool()>& is_stale) {
  KeySlots keys;
  for (int key = kLowestMappedKey; key <= kHighestMappedKey; ++key) {
    // Asked once per key, so a stale run ends before the next key and its finished keys are
    // dropped.
    if (is_stale && is_stale()) return std::nullopt;
    const std::vector<KeyCandidate> candidates = rank_key_candidates(key, regions, fill_range);
    if (candidates.empty()) continue;
    std::vector<KeyCandidate> chosen;
    for (const KeyCandidate& candidate : candidates) {
      // Candidates arrive best first, so the limit keeps the highest scores.
      if (candidate.region->note == key && chosen.size() < kMaxSungTakes) chosen.push_back(candidate);
    }
    if (chosen.size() >= 2) {
      // Quietest first, because layer_at assigns layers by position and the spread below is read
      // from the two ends.
      std::stable_sort(chosen.begin(), chosen.end(),
                       [](const KeyCandidate& a, const KeyCandidate& b) { return a.region->level_db < b.region->level_db; });
    }
    if (chosen.empty()) chosen.push_back(candidates.front());
    // Levels of -30, -24 and -20 dB span 10 dB and get layers 1 to 3; -24 and -20 span only 4, so
    // both get layer 0.
    const bool layered = chosen.size() >= 2 && chosen.back().region->level_db - chosen.front().region->level_db >= 8.0f;
    std::vector<KeySample>& takes = keys[static_cast<std::size_t>(key)];
    for (std::size_t h = 0; h < chosen.size(); ++h) takes.push_back(make_take(key, chosen[h], layer_at(h, chosen.size(), layered), sr));
    if (takes.size() > kMaxTakesPerKey) takes.resize(kMaxTakesPerKey);
  }
  return keys;
}

}  // namespace brindlex::voice_core
