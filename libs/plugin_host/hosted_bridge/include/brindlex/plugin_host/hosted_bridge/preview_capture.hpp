#pragma once
// The preview capture: once armed, the next played note of a hosted plugin is recorded on the
// audio thread as a mono excerpt decimated to about 8 kHz. The audio thread is its only writer of
// samples; the armed target, the finished target and the release point are atomic words that the
// other threads read and change without a lock.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>

namespace brindlex::plugin_host::hosted_bridge {

inline constexpr std::size_t kPreviewOutputSamples = 6144;
inline constexpr std::uint64_t kMaxPreviewPushFrames = 8192;
inline constexpr int kPreviewOutputRate = 8000;
inline constexpr int kPreviewMinimumRate = 8000;
inline constexpr int kPreviewMaximumRate = 192000;
// Input louder than this before processing cancels a capture: no input audio reaches a preview.
inline constexpr float kPreviewInputSilence = 0.0001F;

class PreviewCapture {
 public:
  static constexpr std::uint64_t kNoReleasePoint = std::numeric_limits<std::uint64_t>::max();

  // Any thread. Target 0 means none and disarms.
  void arm(std::uint64_t target) noexcept { armed_.store(target, std::memory_order_release); }
  void cancel() noexcept { armed_.store(0, std::memory_order_release); }  // real-time
  [[nodiscard]] bool armed() const noexcept { return armed_.load(std::memory_order_acquire) != 0; }  // real-time
  [[nodiscard]] std::uint64_t armed_target() const noexcept { return armed_.load(std::memory_order_acquire); }
  // The last target whose 6144 samples are complete; 0 before any.
  [[nodiscard]] std::uint64_t finished_target() const noexcept { return finished_.load(std::memory_order_acquire); }
  // The first note-off, in input frames from the start of recording; kNoReleasePoint when none came.
  [[nodiscard]] std::uint64_t release_point() const noexcept { return release_.load(std::memory_order_acquire); }
  // Input frames taken since recording started (audio thread's count, for its owner's checks).
  [[nodiscard]] std::uint64_t frames_taken() const noexcept { return taken_.load(std::memory_order_acquire); }
  // The samples of `target` once it is the finished one, else nothing.
  [[nodiscard]] std::optional<std::span<const float>> samples_of(std::uint64_t target) const noexcept;

  // One processed block: offsets are block positions, negative for no such event in the block.
  void push(int sample_rate, const float* left, const float* right, std::uint64_t frames, std::int32_t note_on,
            std::int32_t note_off) noexcept;  // real-time

  // The input frames one output sample stands for at `sample_rate`.
  static constexpr std::uint64_t decimation(int sample_rate) noexcept {
    return static_cast<std::uint64_t>(sample_rate / kPreviewOutputRate);
  }

 private:
  void lower_release_point(std::uint64_t position) noexcept;  // real-time

  std::atomic<std::uint64_t> armed_{0};
  std::atomic<std::uint64_t> finished_{0};
  std::atomic<std::uint64_t> release_{kNoReleasePoint};
  std::atomic<std::uint64_t> taken_{0};
  // The audio thread's own state.
  std::uint64_t recording_ = 0;  // the target these fields belong to
  bool started_ = false;
  int rate_ = 0;
  std::uint64_t factor_ = 1;
  std::uint64_t group_fill_ = 0;
  float group_sum_ = 0.0F;
  std::size_t written_ = 0;
  std::array<float, kPreviewOutputSamples> samples_{};
};
static_assert(std::atomic<std::uint64_t>::is_always_lock_free);

}  // namespace brindlex::plugin_host::hosted_bridge
