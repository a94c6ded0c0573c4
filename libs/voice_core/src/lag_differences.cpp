#include "brindlex/voice_core/lag_differences.hpp"

#include <cstring>

namespace brindlex::voice_core {

namespace {

// One lag alone, for the lags at the end of a range or of the frame that make no group of eight.
[[gnu::always_inline]] inline float difference_at(const float* f, std::size_t m, std::size_t j) noexcept {
  float s0 = 0, s1 = 0, s2 = 0, s3 = 0;
  const std::size_t terms = m - j;
  std::size_t k = 0;
  for (; k + 4 <= terms; k += 4) {
    const float a = f[k] - f[k + j], b = f[k + 1] - f[k + 1 + j], c = f[k + 2] - f[k + 2 + j], e = f[k + 3] - f[k + 3 + j];
    s0 += a * a;
    s1 += b * b;
    s2 += c * c;
    s3 += e * e;
  }
  for (; k < terms; ++k) s0 += (f[k] - f[k + j]) * (f[k] - f[k + j]);
  return (s0 + s1) + (s2 + s3);
}

// Eight lags at once, one vector lane each, in registers of four lanes (two of them) or of eight
// (one); the lanes' operations are the same either way.
constexpr std::size_t kLagLanes = 8;
using FourLanes = float __attribute__((vector_size(4 * sizeof(float))));
using EightLanes = float __attribute__((vector_size(8 * sizeof(float))));

template <class Register>
struct LagSums {
  static constexpr std::size_t kWidth = sizeof(Register) / sizeof(float);
  static constexpr std::size_t kRegisters = kLagLanes / kWidth;
  Register registers[kRegisters]{};

  // sum += (x - y[lane])² in every lane.
  [[gnu::always_inline]] void add(float x, const float* y) noexcept {
    for (std::size_t r = 0; r < kRegisters; ++r) {
      Register lagged;
      std::memcpy(&lagged, y + r * kWidth, sizeof lagged);
      const Register difference = x - lagged;
      registers[r] += difference * difference;
    }
  }
  [[gnu::always_inline]] float lane(std::size_t index) const noexcept { return registers[index / kWidth][index % kWidth]; }
};

// Lags j to j + 7: every lane adds exactly the terms difference_at adds for its lag, in the same
// order. Needs j + 7 < m - 3.
template <class Register>
[[gnu::always_inline]] inline void differences_at_eight(const float* f, std::size_t m, std::size_t j, float* out) noexcept {
  LagSums<Register> s0, s1, s2, s3;
  // Every lane is still in its groups of four while the last lane (the most lagged, with the
  // fewest terms) is.
  const std::size_t shared_terms = m - j - (kLagLanes - 1);
  std::size_t k = 0;
  for (; k + 4 <= shared_terms; k += 4) {
    const float* lagged = f + k + j;
    s0.add(f[k], lagged);
    s1.add(f[k + 1], lagged + 1);
    s2.add(f[k + 2], lagged + 2);
    s3.add(f[k + 3], lagged + 3);
  }
  for (std::size_t lane = 0; lane < kLagLanes; ++lane) {
    const std::size_t lag = j + lane;
    const std::size_t terms = m - lag;
    float t0 = s0.lane(lane), t1 = s1.lane(lane), t2 = s2.lane(lane), t3 = s3.lane(lane);
    std::size_t at = k;
    for (; at + 4 <= terms; at += 4) {
      const float a = f[at] - f[at + lag], b = f[at + 1] - f[at + 1 + lag], c = f[at + 2] - f[at + 2 + lag],
                  e = f[at + 3] - f[at + 3 + lag];
      t0 += a * a;
      t1 += b * b;
      t2 += c * c;
      t3 += e * e;
    }
    for (; at < terms; ++at) t0 += (f[at] - f[at + lag]) * (f[at] - f[at + lag]);
    out[lane] = (t0 + t1) + (t2 + t3);
  }
}

template <class Register>
[[gnu::always_inline]] inline void differences(const float* f, std::size_t m, std::size_t first, std::size_t last,
                                               float* out) noexcept {
  std::size_t lag = first;
  for (; lag + kLagLanes - 1 <= last && lag + kLagLanes - 1 + 3 < m; lag += kLagLanes) {
    differences_at_eight<Register>(f, m, lag, out + (lag - first));
  }
  for (; lag <= last; ++lag) out[lag - first] = difference_at(f, m, lag);
}

void differences_portable(const float* f, std::size_t m, std::size_t first, std::size_t last, float* out) noexcept {
  differences<FourLanes>(f, m, first, last, out);
}

#if defined(__x86_64__)
// The same code built for AVX2 (which brings no fused multiply-add: FMA is a feature of its own).
[[gnu::target("avx2")]] void differences_avx2(const float* f, std::size_t m, std::size_t first, std::size_t last,
                                              float* out) noexcept {
  differences<EightLanes>(f, m, first, last, out);
}
bool avx2_runs_here() noexcept { return __builtin_cpu_supports("avx2") != 0; }
#else
void differences_avx2(const float* f, std::size_t m, std::size_t first, std::size_t last, float* out) noexcept {
  differences<FourLanes>(f, m, first, last, out);
}
bool avx2_runs_here() noexcept { return false; }
#endif

}  // namespace

bool lag_kernel_runs_here(LagKernel kernel) noexcept {
  switch (kernel) {
    case LagKernel::portable:
      return true;
    case LagKernel::avx2:
      return avx2_runs_here();
  }
  return false;
}

LagKernel widest_lag_kernel() noexcept { return lag_kernel_runs_here(LagKernel::avx2) ? LagKernel::avx2 : LagKernel::portable; }

// real-time
void lag_differences(LagKernel kernel, std::span<const float> frame, std::size_t first, std::size_t last, float* out) noexcept {
  if (kernel == LagKernel::avx2) {
    differences_avx2(frame.data(), frame.size(), first, last, out);
  } else {
    differences_portable(frame.data(), frame.size(), first, last, out);
  }
}

}  // namespace brindlex::voice_core
