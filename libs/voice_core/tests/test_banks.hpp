/*
 * Builds small banks in memory for the sampler tests. A tone is wrapped in a take, the take may be
 * given a loop, and takes are pushed onto a key's list before the key summaries are built.
 */
#pragma once
// Banks made by the tests: takes of a steady tone, with or without loop points.

#include <cmath>
#include <memory>
#include <numbers>
#include <vector>

#include "brindlex/voice_core/voice_bank.hpp"

namespace brindlex::voice_core::testing {

inline SampleArray tone(std::size_t length, float frequency, float sample_rate, float amplitude = 0.5f) {
  auto samples = std::make_shared<std::vector<float>>(length);
  for (std::size_t i = 0; i < length; ++i) {
    (*samples)[i] = amplitude * std::sin(2.0f * std::numbers::pi_v<float> * frequency * static_cast<float>(i) / sample_rate);
  }
  return samples;
}

// Length is read before the pointer is moved, because the moved-from pointer is null.
inline KeySample take_of(SampleArray samples, std::uint8_t layer = 0, float score = 0.8f, std::uint8_t note = 60) {
  KeySample take;
  take.length = samples->size();
  take.samples = std::move(samples);
  take.layer = layer;
  take.score = score;
  take.source_note = note;
  take.recorded = 1;
  return take;
}

// Loops the middle half: 4800 samples loop from 1200 to 3600. The take is a copy, but it shares
// its samples with the caller's.
inline KeySample looped(KeySample take) {
  take.has_loop = 1;
  take.loop_start = take.length / 4;
  take.loop_end = take.length - take.length / 4;
  take.crossfade = 64;
  take.loop_score = 0.9f;
  return take;
}

// Every key in `keys` gets one looped take of `length` samples.
inline std::shared_ptr<VoiceBank> bank_with_keys(std::initializer_list<int> keys, std::uint64_t generation,
                                                 float sample_rate = 48000, std::size_t length = 48000) {
  auto bank = std::make_shared<VoiceBank>(make_empty_bank(sample_rate, generation));
  for (int key : keys) {
    const float frequency = 440.0f * std::exp2((static_cast<float>(key) - 69.0f) / 12.0f);
    // The tone sounds at the key's own pitch and the key is also its source note, so the two
    // agree.
    bank->keys[static_cast<std::size_t>(key)].push_back(
        looped(take_of(tone(length, frequency, sample_rate), 0, 0.8f, static_cast<std::uint8_t>(key))));
  }
  // Runs after the last push so that the summaries cover every take.
  build_key_summaries(*bank);
  return bank;
}

}  // namespace brindlex::voice_core::testing
