/*
 * Keeps the held notes and the last controller, bend and pressure values of 16 channels by
 * applying one MIDI message at a time. Values are stored one above the real ones, so that 0 can
 * mean never seen.
 */
#include "brindlex/midi_station/midi_state_tracker.hpp"

namespace brindlex::midi_station {

// real-time
void MidiStateTracker::apply(const BlockMidiEvent& event) noexcept { apply(event.data, event.length); }

// real-time
void MidiStateTracker::apply(const uint8_t* data, int length) noexcept {
  if (length < 2) return;
  const uint8_t status = data[0];
  TrackedChannel& channel = channels[status & 0x0f];
  const uint8_t data1 = data[1] & 0x7f;
  const uint8_t kind = status & 0xf0;
  if (kind == 0xd0) {
    channel.pressure = static_cast<uint16_t>(data1 + 1);
    return;
  }
  if (length < 3) return;
  const uint8_t data2 = data[2] & 0x7f;
  if (kind == 0x90 && data2 > 0) {
    TrackedNote& note = channel.notes[data1];
    // The count stops at 65535 instead of wrapping to 0, which would read as released.
    if (note.held != 0xffff) ++note.held;
    note.velocity = data2;
  } else if (kind == 0x80 || kind == 0x90) {
    TrackedNote& note = channel.notes[data1];
    if (note.held != 0) --note.held;
  } else if (kind == 0xe0) {
    // The centre, bytes 0 and 64, gives 64 * 128 + 0 + 1 = 8193.
    channel.pitch_bend = static_cast<uint16_t>(data2 * 128 + data1 + 1);
  } else if (kind == 0xb0) {
    if (data1 < 120) {
      channel.controllers[data1] = static_cast<uint16_t>(data2 + 1);
    } else if (data1 == 120 || data1 == 123) {
      channel.notes = {};
    } else if (data1 == 121) {
      channel.controllers = {};
      channel.pressure = 0;
      // Reset leaves most controllers unknown, but the pedals are known to be up: 1 stands for
      // value 0, so a later chase can send it.
      for (int controller : {64, 66, 69}) channel.controllers[static_cast<std::size_t>(controller)] = 1;
      channel.pitch_bend = kPitchBendCentre + 1;
    }
  }
}

}  // namespace brindlex::midi_station
