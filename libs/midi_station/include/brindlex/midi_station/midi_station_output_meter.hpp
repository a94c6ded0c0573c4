#pragma once
// Measures what the hosted synth plays while the station's MIDI is in use, over windows of 4096
// samples between patterns and of 60 s at 48 kHz while one plays. Written on the audio thread,
// read by the controller under the sequence counter.

#include <array>
#include <atomic>
#include <cstdint>

namespace brindlex::midi_station {

struct MidiStationOutputReading {
  uint32_t blocks = 0;
  uint32_t generation = 0;
  uint32_t pattern_note_ons = 0;
  uint32_t daw_note_ons = 0;
  uint32_t samples = 0;
  uint32_t peak_millionths = 0;
  uint32_t rms_millionths = 0;
  friend bool operator==(const MidiStationOutputReading&, const MidiStationOutputReading&) = default;
};

class MidiStationOutputMeter {
 public:
  static constexpr uint32_t kIdleWindowSamples = 4096;
  static constexpr uint32_t kPatternWindowSamples = 2880000;

  // real-time
  void measure(const float* const* channels, int32_t channel_count, int32_t block_length, uint32_t generation,
               uint32_t pattern_note_ons, uint32_t daw_note_ons) noexcept;
  void set_enabled(bool enabled) noexcept { enabled_.store(enabled ? 1 : 0, std::memory_order_release); }
  // One attempt: false when a publication overlapped the copy.
  bool read(MidiStationOutputReading& reading) const noexcept;
  // The same, with the publication counter: 0 means nothing was ever published.
  bool read(MidiStationOutputReading& reading, uint32_t& sequence) const noexcept;

 private:
  std::atomic<uint8_t> enabled_{0};
  uint8_t window_valid_ = 0;
  uint32_t generation_ = 0;
  uint32_t blocks_ = 0;
  uint32_t samples_ = 0;
  uint32_t pattern_note_ons_ = 0;
  uint32_t daw_note_ons_ = 0;
  double energy_ = 0;
  double peak_ = 0;
  std::atomic<uint32_t> sequence_{0};
  std::array<std::atomic<uint32_t>, 7> published_{};
};

}  // namespace brindlex::midi_station
