#pragma once
// A composed pattern as the station hands it over, in steps (a quarter of a beat each), and its
// conversion into the engine's staged pattern.

#include "brindlex/midi_station/midi_station_engine.hpp"

#include <array>
#include <cstdint>

namespace brindlex::midi_station {

inline constexpr uint32_t kComposedNoteLimit = 128;
inline constexpr uint32_t kComposedControllerLimit = 128;
inline constexpr int32_t kComposedPitchBend = 128;  // the controller number that means pitch bend

struct ComposedNote {
  int32_t key = 0;
  double start = 0;     // steps
  double duration = 0;  // steps
  int32_t velocity = 0;
  int32_t channel = 1;  // 1..16
};

struct ComposedController {
  double time = 0;  // steps
  int32_t channel = 1;
  int32_t number = 0;  // below 120, or kComposedPitchBend
  int32_t value = 0;   // 0..127, 0..16383 for pitch bend
};

struct ComposedPattern {
  uint32_t generation = 0;
  double tempo = 120;  // beats per minute
  int32_t steps = 16;
  double loop_start = 0;
  double loop_end = 0;  // 0: the pattern's end
  bool loop = true;
  uint32_t note_count = 0;
  std::array<ComposedNote, kComposedNoteLimit> notes{};
  uint32_t controller_count = 0;
  std::array<ComposedController, kComposedControllerLimit> controllers{};
};

// Checks the pattern and stages it in the engine; false (and nothing staged) for a pattern that
// breaks a rule or while the engine's staging area is taken.
bool load_composed_pattern(MidiStationEngine& engine, const ComposedPattern& pattern) noexcept;

}  // namespace brindlex::midi_station
