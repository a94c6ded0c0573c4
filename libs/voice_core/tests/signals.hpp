#pragma once
// Test sources: sines, a sung-like voice (a glottal pulse train through three formant
// resonators, following a pitch contour in MIDI notes), noise and silence.

#include <cmath>
#include <algorithm>
#include <functional>
#include <tuple>
#include <numbers>
#include <random>
#include <vector>

namespace brindlex::voice_core::testing {

inline float amplitude_of_db(float db) { return std::pow(10.0f, db / 20.0f); }
inline float hz_of_midi(float midi) { return 440.0f * std::exp2((midi - 69.0f) / 12.0f); }

inline std::vector<float> sine(float hz, float amplitude, std::size_t length, float sr) {
  std::vector<float> x(length);
  for (std::size_t i = 0; i < length; ++i) {
    x[i] = amplitude * static_cast<float>(std::sin(2.0 * std::numbers::pi * hz * static_cast<double>(i) / sr));
  }
  return x;
}

inline std::vector<float> white_noise(std::size_t length, float amplitude, unsigned seed = 5) {
  std::mt19937 random(seed);
  std::uniform_real_distribution<float> noise(-amplitude, amplitude);
  std::vector<float> x(length);
  for (float& v : x) v = noise(random);
  return x;
}

// A vowel-like voice whose pitch follows `midi_at(sample)`; 0 or below is silence.
inline std::vector<float> voice(const std::function<float(std::size_t)>& midi_at, std::size_t length, float sr,
                                float amplitude = 0.3f) {
  std::vector<float> source(length, 0.0f);
  double phase = 0;
  for (std::size_t i = 0; i < length; ++i) {
    const float midi = midi_at(i);
    if (midi <= 0) {
      phase = 0;
      continue;
    }
    phase += hz_of_midi(midi) / sr;
    phase -= std::floor(phase);
    // A Rosenberg-like pulse: open for 60% of the period, closed for the rest.
    const double open = 0.6;
    source[i] = phase < open ? static_cast<float>(0.5 - 0.5 * std::cos(std::numbers::pi * phase / open * 2.0)) : 0.0f;
  }
  // Differentiate (lip radiation), then three formants of an open vowel.
  std::vector<float> out(length, 0.0f);
  float previous = 0;
  for (std::size_t i = 0; i < length; ++i) {
    const float v = source[i] - previous;
    previous = source[i];
    out[i] = v;
  }
  std::vector<float> mixed(length, 0.0f);
  for (const auto& [centre, bandwidth, gain] : {std::tuple{700.0, 110.0, 1.0}, std::tuple{1220.0, 120.0, 0.6}, std::tuple{2600.0, 160.0, 0.3}}) {
    const double r = std::exp(-std::numbers::pi * bandwidth / sr);
    const double a1 = -2 * r * std::cos(2 * std::numbers::pi * centre / sr);
    const double a2 = r * r;
    double y1 = 0, y2 = 0;
    for (std::size_t i = 0; i < length; ++i) {
      const double y = out[i] - a1 * y1 - a2 * y2;
      y2 = y1;
      y1 = y;
      mixed[i] += static_cast<float>(gain * y * (1 - r));
    }
  }
  float peak = 1e-9f;
  for (float v : mixed) peak = std::max(peak, std::fabs(v));
  for (float& v : mixed) v *= amplitude / peak;
  return mixed;
}

// Notes of `seconds` each with `gap` seconds of silence after each.
inline std::vector<float> phrase(const std::vector<float>& notes, float seconds, float gap, float sr) {
  const auto note_length = static_cast<std::size_t>(seconds * sr);
  const auto gap_length = static_cast<std::size_t>(gap * sr);
  const std::size_t length = notes.size() * (note_length + gap_length);
  return voice(
      [&](std::size_t i) {
        const std::size_t within = i % (note_length + gap_length);
        return within < note_length ? notes[i / (note_length + gap_length)] : 0.0f;
      },
      length, sr);
}

}  // namespace brindlex::voice_core::testing
