/*
 * Creates sample banks and condenses the takes stored under each key into one summary per key.
 * build_key_summaries reads the bank's keys and replaces its summaries, so it has to run again
 * after takes change.
 */
#include "brindlex/voice_core/voice_bank.hpp"

#include <algorithm>

namespace brindlex::voice_core {

VoiceBank make_empty_bank(float sample_rate, std::uint64_t generation) {
  VoiceBank bank;
  bank.generation = generation;
  bank.sample_rate = sample_rate;
  return bank;
}

namespace {

std::uint8_t clamp_count(std::size_t count) { return static_cast<std::uint8_t>(std::min<std::size_t>(count, 255)); }

// Needs at least one take, because best is dereferenced; build_key_summaries skips empty keys for
// this reason.
KeySummary summarise_key(std::uint8_t key, const std::vector<KeySample>& takes) {
  const bool any_enabled = std::any_of(takes.begin(), takes.end(), [](const KeySample& t) { return t.enabled != 0; });
  // Among equal scores the later take is the best one.
  const KeySample* best = nullptr;
  for (const KeySample& take : takes) {
    // Disabled takes compete only when no take is enabled, so a fully disabled key still gets a
    // best score and source note.
    if (any_enabled && take.enabled == 0) continue;
    if (best == nullptr || take.score >= best->score) best = &take;
  }
  std::array<bool, 4> layers{};
  std::size_t enabled = 0;
  bool has_loop = false;
  bool has_recorded = false;
  for (const KeySample& take : takes) {
    if (take.enabled == 0) continue;
    ++enabled;
    if (take.layer < layers.size()) layers[take.layer] = true;
    has_loop = has_loop || take.has_loop != 0;
    has_recorded = has_recorded || take.recorded != 0;
  }
  const int velocity_layers = int{layers[1]} + int{layers[2]} + int{layers[3]};
  KeySummary summary{};
  summary.key = key;
  summary.source_note = best->source_note;
  summary.take_count = clamp_count(takes.size());
  // An enabled take in layer 0 makes the count 1 whatever else exists. Otherwise layers 1 and 3
  // give 2, and none at all still gives 1.
  summary.layer_count = static_cast<std::uint8_t>(layers[0] || velocity_layers < 2 ? 1 : velocity_layers);
  summary.best_score = best->score;
  summary.has_loop = has_loop ? 1 : 0;
  summary.has_recorded = has_recorded ? 1 : 0;
  summary.low_quality = best->score < kLowQualityScore ? 1 : 0;
  summary.enabled_count = clamp_count(enabled);
  return summary;
}

}  // namespace

void build_key_summaries(VoiceBank& bank) {
  bank.summaries.clear();
  for (std::size_t key = 0; key < kKeyCount; ++key) {
    // Entries follow ascending key order with gaps for empty keys, so look them up by their key
    // field, not by index.
    if (!bank.keys[key].empty()) bank.summaries.push_back(summarise_key(static_cast<std::uint8_t>(key), bank.keys[key]));
  }
}

}  // namespace brindlex::voice_core
