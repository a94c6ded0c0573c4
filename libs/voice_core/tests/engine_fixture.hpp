#pragma once
// An engine at 48 kHz, one block's buffers, and the heaviest load the render can meet: 128 voices
// in unison stacks of 16 with vibrato and pressure, the 32-band vocoder and the reverb.

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <vector>

#include "brindlex/voice_core/voice_engine.hpp"

namespace brindlex::voice_core::testing {

inline std::unique_ptr<VoiceEngine> make_engine(float rate = 48000, std::uint32_t seconds = 1) {
  auto engine = VoiceEngine::create(rate, seconds);
  if (!engine) std::abort();  // only valid rates reach here
  return std::move(*engine);
}

inline MurmelinMidiEvent note_on(std::uint8_t note, std::uint8_t velocity, std::uint32_t offset = 0) {
  return MurmelinMidiEvent{offset, 0, note, velocity, 0, 0};
}

struct Block {
  explicit Block(std::size_t frames)
      : voice_left(frames, 0.0f), voice_right(frames, 0.0f), out_left(frames, 0.0f), out_right(frames, 0.0f) {}
  std::vector<float> voice_left, voice_right, out_left, out_right;
  [[nodiscard]] RenderBuffers buffers() {
    return RenderBuffers{voice_left, voice_right, nullptr, nullptr, out_left, out_right};
  }
  void fill_outputs(float value) {
    std::fill(out_left.begin(), out_left.end(), value);
    std::fill(out_right.begin(), out_right.end(), value);
  }
  [[nodiscard]] float peak() const {
    float peak = 0;
    for (std::size_t i = 0; i < out_left.size(); ++i) peak = std::max({peak, std::fabs(out_left[i]), std::fabs(out_right[i])});
    return peak;
  }
};

inline void fill_voice(Block& block) {
  for (std::size_t i = 0; i < block.voice_left.size(); ++i) {
    const float t = static_cast<float>(i);
    block.voice_left[i] = 0.3f * std::sin(t * 0.031f) + 0.1f * std::sin(t * 0.37f);
    block.voice_right[i] = block.voice_left[i];
  }
}

inline void set_worst_case(VoiceEngine& engine) {
  engine.set_parameter(unison_enabled, 1);
  engine.set_parameter(unison_voices, 16);
  engine.set_parameter(unison_scatter_ms, 0);
  engine.set_parameter(vocoder_enabled, 1);
  engine.set_parameter(vocoder_bands, 32);
  engine.set_parameter(reverb_mix, 0.45f);
  engine.set_parameter(mod_wheel_target, 1);  // vibrato on every voice
  engine.set_parameter(aftertouch_target, 2);
  engine.set_parameter(midi_learn_cc, 75);
  engine.set_parameter(midi_learn_target, 3);
}

// Block i's events: bend, pressure and controllers every block; eight new notes (all 128 voices,
// stealing the ones before) every `retrigger`-th block.
inline std::vector<MurmelinMidiEvent> worst_case_events(int i, int retrigger = 1) {
  std::vector<MurmelinMidiEvent> events;
  if (i % retrigger == 0) {
    std::uint8_t note = 0;
    for (std::uint8_t key : {48, 52, 55, 60, 64, 67, 72, 76}) {
      events.push_back(MurmelinMidiEvent{note, 0, key, static_cast<std::uint8_t>(40 + (i * 7 + key) % 87), 0, 0});
      note = static_cast<std::uint8_t>(note + 3);
    }
  }
  const auto wave = static_cast<std::uint8_t>(64 + 60 * std::sin(static_cast<float>(i) * 0.1f));
  events.push_back(MurmelinMidiEvent{30, 4, 1, wave, 0, 0});
  events.push_back(MurmelinMidiEvent{31, 4, 74, wave, 0, 0});
  events.push_back(MurmelinMidiEvent{40, 5, 0, wave, 0, 0});
  events.push_back(MurmelinMidiEvent{50, 6, 0, static_cast<std::uint8_t>(127 - wave), 0, 0});
  events.push_back(MurmelinMidiEvent{60, 7, 60, wave, 0, 0});
  return events;
}

}  // namespace brindlex::voice_core::testing
