#pragma once
// Cleans and levels one note region in place before its loop is searched and its takes are made.
// Mode 0 removes DC and fades the edges; mode 1 adds a soft gate, a de-esser, a compressor and
// loudness normalisation; mode 2 de-esses and compresses harder and adds a presence lift and soft
// saturation before a louder normalisation.

#include <cstdint>
#include <span>

namespace brindlex::voice_core {

enum class EnhanceMode : std::uint8_t { clean = 0, enhance = 1, improve = 2 };

void enhance_region(std::span<float> samples, float sample_rate, EnhanceMode mode, float level_db) noexcept;

// The stages, each one forward pass from zero state.
void block_dc(std::span<float> samples, float sample_rate) noexcept;
void fade_edges(std::span<float> samples, float sample_rate) noexcept;
void soft_gate(std::span<float> samples, float level_db) noexcept;
void de_ess(std::span<float> samples, float sample_rate, float strength) noexcept;
void compress(std::span<float> samples, float sample_rate, float threshold, float ratio) noexcept;
void lift_presence(std::span<float> samples, float sample_rate) noexcept;
void saturate(std::span<float> samples) noexcept;
// Gain toward an RMS target under a -1 dBFS peak ceiling, limited to 0.25..8.
void normalise_loudness(std::span<float> samples, float rms_target) noexcept;

}  // namespace brindlex::voice_core
