#include "brindlex/voice_core/lag_differences.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <vector>

namespace brindlex::voice_core {
namespace {

// The difference at lag j as its contract words it, one lag at a time: four partial sums, every
// fourth term each and the rest into the first, added pairwise.
float plain_difference(const std::vector<float>& f, std::size_t j) {
  float s[4] = {0, 0, 0, 0};
  const std::size_t terms = f.size() - j;
  std::size_t k = 0;
  for (; k + 4 <= terms; k += 4) {
    for (std::size_t c = 0; c < 4; ++c) s[c] += (f[k + c] - f[k + c + j]) * (f[k + c] - f[k + c + j]);
  }
  for (; k < terms; ++k) s[0] += (f[k] - f[k + j]) * (f[k] - f[k + j]);
  return (s[0] + s[1]) + (s[2] + s[3]);
}

// Values of very different sizes, so that any other order of the additions, or a product fused
// with its sum, rounds differently somewhere.
std::vector<float> frame_of(std::size_t length, std::uint32_t seed) {
  std::vector<float> frame(length);
  for (float& value : frame) {
    seed = seed * 1664525U + 1013904223U;
    const float unit = static_cast<float>(seed >> 8) / 16777216.0f - 0.5f;
    value = unit * ((seed & 3U) == 0 ? 1.0f : (seed & 3U) == 1 ? 1e-3f : 0.37f);
  }
  return frame;
}

TEST(LagDifferences, EveryBuildGivesThePlainSumsToTheBit) {
  struct Case {
    std::size_t length, first, last;
  };
  // The live tracker's frames (960 at 48 kHz, 882 at 44.1, 512 at 8), ranges that start and end
  // inside a group of eight, and frames too short for a group of eight.
  const Case cases[] = {{960, 1, 291}, {960, 9, 16}, {882, 3, 277}, {512, 1, 146}, {960, 950, 959},
                        {40, 1, 39},   {40, 27, 36}, {12, 1, 11},   {11, 2, 10},   {5, 1, 4}};
  int kernels_run = 0;
  for (const LagKernel kernel : {LagKernel::portable, LagKernel::avx2}) {
    if (!lag_kernel_runs_here(kernel)) continue;
    ++kernels_run;
    for (const Case& c : cases) {
      const std::vector<float> frame = frame_of(c.length, static_cast<std::uint32_t>(c.length * 31 + c.first));
      std::vector<float> out(c.last - c.first + 1, -1.0f);
      lag_differences(kernel, frame, c.first, c.last, out.data());
      for (std::size_t lag = c.first; lag <= c.last; ++lag) {
        ASSERT_EQ(std::bit_cast<std::uint32_t>(out[lag - c.first]), std::bit_cast<std::uint32_t>(plain_difference(frame, lag)))
            << "kernel " << static_cast<int>(kernel) << ", frame " << c.length << ", lag " << lag;
      }
    }
  }
  EXPECT_GE(kernels_run, 1);
  EXPECT_TRUE(lag_kernel_runs_here(widest_lag_kernel()));
}

}  // namespace
}  // namespace brindlex::voice_core
