/*
 * Records a mono, decimated preview of a note from stereo audio blocks. push does nothing until a
 * target is armed, starts at the block that holds the note-on, and keeps filling samples_ across
 * blocks until the preview is full. It then publishes the target through finished_, after which
 * samples_of hands out the samples for that target. The note's release is kept as a position
 * counted in input frames from the start.
 */
#include "brindlex/plugin_host/hosted_bridge/preview_capture.hpp"

#include <cmath>

namespace brindlex::plugin_host::hosted_bridge {

// Target 0 means none. The acquire load pairs with the release store in push, so a matching target
// also makes the samples written before it visible.
std::optional<std::span<const float>> PreviewCapture::samples_of(std::uint64_t target) const noexcept {
  if (target == 0 || finished_.load(std::memory_order_acquire) != target) {
    return std::nullopt;
  }
  return std::span<const float>(samples_.data(), samples_.size());
}

void PreviewCapture::lower_release_point(std::uint64_t position) noexcept {  // real-time
  std::uint64_t current = release_.load(std::memory_order_relaxed);
  while (position < current &&
         !release_.compare_exchange_weak(current, position, std::memory_order_acq_rel, std::memory_order_relaxed)) {
  }
}

void PreviewCapture::push(int sample_rate, const float* left, const float* right, std::uint64_t frames,
                          std::int32_t note_on, std::int32_t note_off) noexcept {  // real-time
  if (left == nullptr || right == nullptr || frames > kMaxPreviewPushFrames) {
    return;
  }
  const std::uint64_t target = armed_.load(std::memory_order_acquire);
  if (target == 0 || target == finished_.load(std::memory_order_acquire)) {
    return;
  }
  if (sample_rate < kPreviewMinimumRate || sample_rate > kPreviewMaximumRate) {
    return;
  }
  // A newly armed target discards whatever an unfinished earlier one had gathered.
  if (target != recording_) {
    recording_ = target;
    started_ = false;
    written_ = 0;
    group_fill_ = 0;
    group_sum_ = 0.0F;
    taken_.store(0, std::memory_order_release);
    release_.store(kNoReleasePoint, std::memory_order_release);
  }
  std::uint64_t start = 0;
  if (!started_) {
    if (note_on < 0 || static_cast<std::uint64_t>(note_on) >= frames) {
      return;
    }
    start = static_cast<std::uint64_t>(note_on);
    started_ = true;
    rate_ = sample_rate;
    factor_ = decimation(sample_rate);
  } else if (sample_rate != rate_) {
    // A capture across a change of rate would mix two time scales: abandon it, unless the target
    // changed meanwhile.
    std::uint64_t expected = target;
    armed_.compare_exchange_strong(expected, 0, std::memory_order_acq_rel);
    return;
  }
  const std::uint64_t taken = taken_.load(std::memory_order_relaxed);
  if (note_off >= 0 && static_cast<std::uint64_t>(note_off) >= start) {
    // The position counts from the note-on: with a note-on at 10 and a note-off at 50 in the first
    // block it is 40. Only the earliest one is kept.
    lower_release_point(taken + (static_cast<std::uint64_t>(note_off) - start));
  }
  const auto divisor = static_cast<float>(factor_);
  std::uint64_t frame = start;
  for (; frame < frames; ++frame) {
    // Each frame is divided by the group size in advance, so the group's sum is already its
    // average.
    float mixed = ((left[frame] + right[frame]) / 2.0F) / divisor;
    if (!std::isfinite(mixed)) {
      mixed = 0.0F;
    }
    group_sum_ += mixed;
    if (++group_fill_ == factor_) {
      samples_[written_++] = group_sum_;
      group_sum_ = 0.0F;
      group_fill_ = 0;
      if (written_ == kPreviewOutputSamples) {
        // The break skips the loop's own increment, so the last frame is counted here.
        ++frame;
        finished_.store(target, std::memory_order_release);
        break;
      }
    }
  }
  taken_.store(taken + (frame - start), std::memory_order_release);
}

}  // namespace brindlex::plugin_host::hosted_bridge
