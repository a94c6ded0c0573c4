#pragma once
// What a MIDI stream has left standing on each of its 16 channels: held notes, controllers 0-119,
// pitch bend and channel pressure. Stored values are value + 1, so 0 means "never seen".

#include "brindlex/c_abi/block_records.h"

#include <array>
#include <cstddef>
#include <cstdint>

namespace brindlex::midi_station {

struct TrackedNote {
  uint16_t held = 0;
  uint8_t velocity = 0;
  friend bool operator==(const TrackedNote&, const TrackedNote&) = default;
};

struct TrackedChannel {
  std::array<TrackedNote, 128> notes{};
  std::array<uint16_t, 120> controllers{};
  uint16_t pitch_bend = 0;
  uint16_t pressure = 0;
  friend bool operator==(const TrackedChannel&, const TrackedChannel&) = default;
};

inline constexpr uint16_t kPitchBendCentre = 8192;

class MidiStateTracker {
 public:
  // real-time
  void apply(const BlockMidiEvent& event) noexcept;
  // real-time: the same from raw bytes (length 1 to 3).
  void apply(const uint8_t* data, int length) noexcept;
  // real-time
  void clear() noexcept { channels = {}; }

  std::array<TrackedChannel, 16> channels{};
  friend bool operator==(const MidiStateTracker&, const MidiStateTracker&) = default;
};

}  // namespace brindlex::midi_station
