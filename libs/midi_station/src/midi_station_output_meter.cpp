/*
 * Gathers blocks of audio into a peak, an RMS level and note-on counts over a window, and hands
 * them from the real-time thread to readers without a lock. measure adds to running totals and
 * republishes seven words after a block it has taken in full. read copies those words between two
 * looks at sequence_, which is odd while a publication is under way. That scheme needs a single
 * thread calling measure.
 */
#include "brindlex/midi_station/midi_station_output_meter.hpp"

#include <algorithm>
#include <cmath>

namespace brindlex::midi_station {

// real-time
void MidiStationOutputMeter::measure(const float* const* channels, int32_t channel_count, int32_t block_length, uint32_t generation,
                                     uint32_t pattern_note_ons, uint32_t daw_note_ons) noexcept {
  if (enabled_.load(std::memory_order_acquire) == 0) {
    window_valid_ = 0;
    return;
  }
  if (channels == nullptr || channel_count < 1 || block_length < 1 || block_length > 32768) return;
  const int32_t used = std::min(channel_count, 2);
  const uint32_t window = generation == 0 ? kIdleWindowSamples : kPatternWindowSamples;
  // The length is tested before the block is added, so a window may overrun its limit by part of a
  // block.
  if (window_valid_ == 0 || generation != generation_ || samples_ >= window) {
    generation_ = generation;
    samples_ = 0;
    pattern_note_ons_ = 0;
    daw_note_ons_ = 0;
    energy_ = 0;
    peak_ = 0;
    window_valid_ = 1;
  }
  for (int32_t channel = 0; channel < used; ++channel) {
    if (channels[channel] == nullptr) return;
    double sum = 0;
    for (int32_t index = 0; index < block_length; ++index) {
      const double sample = channels[channel][index];
      if (!std::isfinite(sample)) {
        window_valid_ = 0;
        return;
      }
      const double magnitude = std::min(std::abs(sample), 8.0);
      peak_ = std::max(peak_, magnitude);
      sum += magnitude * magnitude;
    }
    // Averages the channels: a steady 0.5 on both adds 0.25 per sample, giving an RMS of 0.5,
    // published as 500000.
    energy_ += sum / used;
  }
  pattern_note_ons_ += pattern_note_ons;
  daw_note_ons_ += daw_note_ons;
  samples_ += static_cast<uint32_t>(block_length);
  ++blocks_;
  const std::array<uint32_t, 7> values{blocks_, generation_, pattern_note_ons_, daw_note_ons_, samples_,
                                       static_cast<uint32_t>(peak_ * 1000000),
                                       static_cast<uint32_t>(std::sqrt(energy_ / samples_) * 1000000)};
  // Makes the counter odd before the first store; the second increment makes it even again.
  sequence_.fetch_add(1, std::memory_order_acq_rel);
  std::atomic_thread_fence(std::memory_order_release);
  for (size_t index = 0; index < values.size(); ++index) published_[index].store(values[index], std::memory_order_relaxed);
  sequence_.fetch_add(1, std::memory_order_release);
}

bool MidiStationOutputMeter::read(MidiStationOutputReading& reading) const noexcept {
  uint32_t sequence = 0;
  return read(reading, sequence);
}

bool MidiStationOutputMeter::read(MidiStationOutputReading& reading, uint32_t& sequence) const noexcept {
  const uint32_t before = sequence_.load(std::memory_order_acquire);
  if ((before & 1u) != 0) return false;
  std::array<uint32_t, 7> values{};
  for (size_t index = 0; index < values.size(); ++index) values[index] = published_[index].load(std::memory_order_relaxed);
  std::atomic_thread_fence(std::memory_order_acquire);
  // A changed counter means the copy may mix two publications. On false both outputs stay
  // untouched and the caller may try again.
  if (sequence_.load(std::memory_order_relaxed) != before) return false;
  reading = MidiStationOutputReading{values[0], values[1], values[2], values[3], values[4], values[5], values[6]};
  sequence = before;
  return true;
}

}  // namespace brindlex::midi_station
