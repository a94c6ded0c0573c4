#pragma once
// Re-pitches one region to a key's frequency, keeping its length, by pitch-synchronous
// overlap-add of Hann grains taken around the source's peaks; short or unmarked sources fall back
// to a band-limited resampler that wraps around the region.

#include <span>
#include <vector>

namespace brindlex::voice_core {

// Exactly as many samples as the source; the source is not changed.
[[nodiscard]] std::vector<float> psola_shift(std::span<const float> samples, float sample_rate, float from_hz, float to_hz);

// The 25-tap windowed-sinc resampler by `ratio`, reading around the region.
[[nodiscard]] std::vector<float> resample_wrapped(std::span<const float> samples, float ratio);

// Peak marks about one source period apart.
[[nodiscard]] std::vector<std::size_t> pick_pitch_marks(std::span<const float> samples, std::size_t period);

}  // namespace brindlex::voice_core
