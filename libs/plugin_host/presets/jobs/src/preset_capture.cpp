/*
 * Records a short mono excerpt of a sound on the real-time side and derives tags from its level
 * curve and spectrum. A token ties the steps together: arm() issues it, the block function fills
 * the buffer while it is requested and marks it completed once the buffer is full. The analysis
 * copies the samples, computes the tags and gives them out only if the same token is still
 * requested. Both sides share atomics and the buffer without a lock, so the order of the stores
 * matters.
 */
#include "brindlex/plugin_host/presets/preset_capture.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

namespace brindlex::plugin_host::presets {

std::uint64_t PresetCaptureState::arm() noexcept {
  const std::uint64_t token = counter_.fetch_add(1, std::memory_order_acq_rel) + 1;
  requested_.store(token, std::memory_order_release);
  return token;
}

// The span views the live buffer and is no copy, so it holds this token's samples only until a
// block for a newer token begins to overwrite them.
std::optional<std::span<const float>> PresetCaptureState::samples_of(std::uint64_t token) const noexcept {
  if (token == 0 || completed_.load(std::memory_order_acquire) != token) return std::nullopt;
  return std::span<const float>(buffer_.data(), buffer_.size());
}

// Keeps the smallest position seen. A failed exchange reloads current, so the loop ends once a
// lower or equal end is stored.
void PresetCaptureState::lower_end_position(std::uint64_t position) noexcept {  // real-time
  std::uint64_t current = end_.load(std::memory_order_relaxed);
  while (position < current &&
         !end_.compare_exchange_weak(current, position, std::memory_order_acq_rel, std::memory_order_relaxed)) {
  }
}

void preset_audition_capture_block(PresetCaptureState& state, std::uint32_t sample_rate, std::span<const float> left,
                                   std::span<const float> right, std::optional<std::uint32_t> start_offset,
                                   std::optional<std::uint32_t> end_offset) noexcept {  // real-time
  const std::uint64_t token = state.requested_.load(std::memory_order_acquire);
  if (token == 0 || token == state.completed_.load(std::memory_order_acquire)) return;
  if (sample_rate < kCaptureMinimumRate || sample_rate > kCaptureMaximumRate) return;
  if (left.size() > kCaptureBlockFrames || left.size() != right.size()) return;
  const std::uint64_t frames = left.size();
  // The first block of a new token resets the progress. The buffer needs no clearing, because the
  // first frame of each group overwrites its sample below.
  if (token != state.current_.load(std::memory_order_relaxed)) {
    state.captured_.store(0, std::memory_order_release);
    state.started_ = false;
    state.end_.store(PresetCaptureState::kNoEndPosition, std::memory_order_release);
    state.current_.store(token, std::memory_order_release);
  }
  std::uint64_t taken_from = 0;
  if (!state.started_) {
    if (!start_offset || *start_offset >= frames) return;
    state.started_ = true;
    state.start_rate_.store(sample_rate, std::memory_order_release);
    taken_from = *start_offset;
  }
  if (sample_rate != state.start_rate_.load(std::memory_order_relaxed)) {
    // A capture across a change of rate would mix two time scales. Only this token is dropped: a
    // provider that armed a new one meanwhile keeps it.
    std::uint64_t expected = token;
    state.requested_.compare_exchange_strong(expected, 0, std::memory_order_acq_rel);
    return;
  }
  const std::uint64_t captured = state.captured_.load(std::memory_order_relaxed);
  // The end is stored in input frames since the start. With 1,000 frames captured, an end offset
  // of 50 in a later block gives 1,050; an end before the start in the same block is ignored.
  if (end_offset && *end_offset >= taken_from) state.lower_end_position(*end_offset - taken_from + captured);
  const std::uint64_t factor = PresetCaptureState::decimation(sample_rate);
  const std::uint64_t total = factor * kCaptureSamples;
  const std::uint64_t count = std::min(frames - taken_from, total - captured);
  const auto divisor = static_cast<float>(factor);
  for (std::uint64_t k = 0; k < count; ++k) {
    const std::uint64_t position = captured + k;
    // Dividing by the factor up front makes the sum of a group its mean. With a factor of 4,
    // frames 4 to 7 go to buffer_[1]: frame 4 overwrites it and the other three add to it.
    float value = (left[taken_from + k] + right[taken_from + k]) * 0.5F / divisor;
    if (!std::isfinite(value)) value = 0.0F;
    float& sample = state.buffer_[position / factor];
    sample = position % factor == 0 ? value : sample + value;
  }
  state.captured_.store(captured + count, std::memory_order_release);
  // Stored after the samples with release order, so a reader that sees the token by an acquire
  // load also sees the full buffer.
  if (captured + count == total) state.completed_.store(token, std::memory_order_release);
}

namespace {

constexpr std::size_t kWindow = 128;
constexpr std::size_t kFrameStep = 512;
constexpr std::size_t kBins = 63;

double root_mean_square(std::span<const float> samples) {
  double sum = 0.0;
  for (const float sample : samples) sum += static_cast<double>(sample) * sample;
  return std::sqrt(sum / static_cast<double>(samples.size()));
}

// Reads envelope entries 0 to 31, so the caller must supply at least 32 windows.
std::uint8_t level_shape(const std::vector<double>& envelope, double peak, std::uint64_t end_position,
                         std::uint32_t start_rate) {
  // Position and rate both count input frames, so 24,000 at 48,000 Hz is 0.5 s and passes the
  // check below. Without a recorded end the sound counts as held throughout.
  const double held = end_position == PresetCaptureState::kNoEndPosition || start_rate == 0
                          ? std::numeric_limits<double>::infinity()
                          : static_cast<double>(end_position) / start_rate;
  if (held < 0.5) return 0;
  const double early = *std::max_element(envelope.begin(), envelope.begin() + 12);
  // A sound still at or below half its peak in the first 12 windows grows louder later, so it is
  // not judged for decay.
  if (early <= 0.5 * peak) return 0;
  double late = 0.0;
  for (std::size_t i = 20; i <= 31; ++i) late += envelope[i];
  late /= 12.0;
  // With an early level of 0.5, a late mean below 0.08 is plucky, above 0.31 sustained, and
  // anything between gets neither tag.
  if (late < 0.16 * early) return kSoundTagPlucky;
  if (late > 0.62 * early) return kSoundTagSustained;
  return 0;
}

std::uint8_t spectrum(std::span<const float> samples, double peak, std::uint32_t start_rate) {
  // Must match the decimation the capture used, or the bin frequencies below would be wrong.
  const std::uint32_t factor = std::max<std::uint32_t>(start_rate / kCaptureOutputRate, 1);
  const double rate = static_cast<double>(start_rate) / factor;
  std::array<double, kWindow> window{};
  for (std::size_t s = 0; s < kWindow; ++s) {
    window[s] = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * static_cast<double>(s) / kWindow);
  }
  double total_power = 0.0;
  double weighted = 0.0;
  double flatness_sum = 0.0;
  std::size_t used = 0;
  for (std::size_t start = 0; start + kWindow <= samples.size(); start += kFrameStep) {
    const auto frame = samples.subspan(start, kWindow);
    if (root_mean_square(frame) <= 0.12 * peak) continue;
    ++used;
    double frame_power = 0.0;
    double log_sum = 0.0;
    for (std::size_t n = 1; n <= kBins; ++n) {
      double re = 0.0;
      double im = 0.0;
      for (std::size_t s = 0; s < kWindow; ++s) {
        const double x = static_cast<double>(frame[s]) * window[s];
        const double angle = 2.0 * std::numbers::pi * static_cast<double>(s * n) / kWindow;
        re += x * std::sin(angle);
        im += x * std::cos(angle);
      }
      // The floor keeps the logarithm finite for an empty bin.
      const double power = std::max(re * re + im * im, 1e-15);
      frame_power += power;
      log_sum += std::log(power);
      weighted += power * static_cast<double>(n) * rate / kWindow;
    }
    total_power += frame_power;
    // Geometric over arithmetic mean of the bin powers: 1 for an even spectrum, near 0 when one
    // bin dominates. Each used frame counts equally here, while the centroid weights frames by
    // power.
    flatness_sum += std::exp(log_sum / kBins) / (frame_power / kBins);
  }
  if (used < 2 || total_power <= 0.0) return 0;
  std::uint8_t tags = 0;
  const double centroid = weighted / total_power;
  if (centroid > 2200.0) {
    tags |= kSoundTagBright;
  } else if (centroid < 650.0) {
    tags |= kSoundTagDark;
  }
  const double flatness = flatness_sum / static_cast<double>(used);
  if (flatness > 0.3) {
    tags |= kSoundTagNoisy;
  } else if (flatness < 0.035) {
    tags |= kSoundTagTonal;
  }
  return tags;
}

}  // namespace

// A run that gives out its result resets the request to 0, so a second call with the same token
// returns an empty one.
PresetAuditionAnalysis preset_audition_analyse(PresetCaptureState& state, std::uint64_t token) {
  if (token == 0 || state.requested_token() != token || state.completed_token() != token) return {};
  const auto buffer = state.samples_of(token);
  if (!buffer) return {};
  const std::vector<float> samples(buffer->begin(), buffer->end());
  std::vector<double> envelope;
  envelope.reserve(samples.size() / kWindow);
  for (std::size_t start = 0; start + kWindow <= samples.size(); start += kWindow) {
    envelope.push_back(root_mean_square(std::span(samples).subspan(start, kWindow)));
  }
  const double peak = std::max(0.0, *std::max_element(envelope.begin(), envelope.end()));
  const auto loud = std::count_if(envelope.begin(), envelope.end(), [peak](double value) { return value > 0.1 * peak; });
  std::uint8_t tags = 0;
  // Near silence or a brief click gets no tags, but the token is still used up below.
  if (peak >= 0.002 && loud >= 4) {
    tags = level_shape(envelope, peak, state.end_position(), state.start_rate());
    tags |= spectrum(samples, peak, state.start_rate());
  }
  std::uint64_t expected = token;
  // A preset change while the samples were analysed withdrew the token: the tags may describe a
  // sound that is no longer the preset's, so they are not given out.
  if (!state.requested_.compare_exchange_strong(expected, 0, std::memory_order_acq_rel)) return {};
  return {tags != 0, tags};
}

}  // namespace brindlex::plugin_host::presets
