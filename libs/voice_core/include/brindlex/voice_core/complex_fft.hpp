#pragma once
// An unscaled complex FFT of one size, results in natural order (kissfft underneath). The plans
// are made by the constructor or `resize`; the transforms themselves never allocate, for the sizes
// whose factors are 2, 3, 4 and 5 (any other factor takes kissfft's scratch), and never work in
// place.

#include <complex>
#include <cstddef>
#include <memory>

namespace brindlex::voice_core {

class ComplexFft {
 public:
  ComplexFft() = default;
  explicit ComplexFft(std::size_t size) { resize(size); }
  // Makes both plans for `size` (nothing for 0).
  void resize(std::size_t size);
  [[nodiscard]] std::size_t size() const noexcept { return size_; }
  // out[k] = sum over n of in[n] e^(-2 pi i k n / size); `in` and `out` must not overlap.
  void forward(const std::complex<float>* in, std::complex<float>* out) const noexcept;
  // The same with e^(+2 pi i k n / size): forward then inverse gives size x the input.
  void inverse(const std::complex<float>* in, std::complex<float>* out) const noexcept;

 private:
  struct PlanFree {
    void operator()(void* plan) const noexcept;
  };
  std::size_t size_ = 0;
  std::unique_ptr<void, PlanFree> forward_;
  std::unique_ptr<void, PlanFree> inverse_;
};

}  // namespace brindlex::voice_core
