#pragma once
// The difference function of the live pitch tracker, evaluated directly: for a lag j, the sum over
// k < m - j of (frame[k] - frame[k + j])², in 32-bit floats. Each lag's terms go into four partial
// sums (every fourth term each, the rest into the first), added pairwise at the end. The builds
// below run several lags side by side, one vector lane each, and every lane adds its lag's terms
// in that same order with no fused multiply-add: whichever build runs, the sums are the same to
// the bit.

#include <cstddef>
#include <cstdint>
#include <span>

namespace brindlex::voice_core {

enum class LagKernel : std::uint8_t {
  portable,  // what every x86-64 processor runs: eight lags in two 128-bit vectors
  avx2,      // eight lags in one 256-bit vector
};

// The widest build this processor can run. Asks the processor; call it off the audio thread.
[[nodiscard]] LagKernel widest_lag_kernel() noexcept;

// Whether this processor can run `kernel`.
[[nodiscard]] bool lag_kernel_runs_here(LagKernel kernel) noexcept;

// out[j - first] = the difference at lag j, for j = first..last. Needs 1 <= first <= last < the
// frame's length and a kernel that runs here. real-time
void lag_differences(LagKernel kernel, std::span<const float> frame, std::size_t first, std::size_t last, float* out) noexcept;

}  // namespace brindlex::voice_core
