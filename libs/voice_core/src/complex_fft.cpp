/*
 * Wraps a pair of kissfft plans, one per direction, for a single transform size. resize() must
 * have made the plans before a transform does anything.
 */
#include "brindlex/voice_core/complex_fft.hpp"

#include <kiss_fft.h>

namespace brindlex::voice_core {

// kissfft's complex type is two floats, real first, as std::complex<float> is.
static_assert(sizeof(kiss_fft_cpx) == sizeof(std::complex<float>));

void ComplexFft::PlanFree::operator()(void* plan) const noexcept { kiss_fft_free(plan); }

void ComplexFft::resize(std::size_t size) {
  // Repeating the current size keeps the plans and allocates nothing.
  if (size == size_ && forward_) return;
  forward_.reset();
  inverse_.reset();
  size_ = size;
  if (size == 0) return;
  forward_.reset(kiss_fft_alloc(static_cast<int>(size), 0, nullptr, nullptr));
  inverse_.reset(kiss_fft_alloc(static_cast<int>(size), 1, nullptr, nullptr));
}

void ComplexFft::forward(const std::complex<float>* in, std::complex<float>* out) const noexcept {
  // Without a plan the output is left as it was.
  if (!forward_) return;
  kiss_fft(static_cast<kiss_fft_cfg>(forward_.get()), reinterpret_cast<const kiss_fft_cpx*>(in), reinterpret_cast<kiss_fft_cpx*>(out));
}

void ComplexFft::inverse(const std::complex<float>* in, std::complex<float>* out) const noexcept {
  // kissfft does not scale, so forward followed by inverse returns the input multiplied by the
  // size.
  if (!inverse_) return;
  kiss_fft(static_cast<kiss_fft_cfg>(inverse_.get()), reinterpret_cast<const kiss_fft_cpx*>(in), reinterpret_cast<kiss_fft_cpx*>(out));
}

}  // namespace brindlex::voice_core
