/*
 * Passes live MIDI on to the synth or holds it back while muted, and brings the synth back in line
 * when muting starts or ends. live_ follows what came in and forwarded_ what was sent on; chase
 * emits the difference between them, across several blocks if it does not fit in one. In plain
 * pass-through the caller's own event array is returned and forwarded_ is not kept up to date, so
 * it must be copied from live_ when muting begins.
 */
#include "brindlex/midi_station/live_midi_filter.hpp"

#include <algorithm>

namespace brindlex::midi_station {

// real-time
void LiveMidiFilter::clear() noexcept {
  live_.clear();
  forwarded_.clear();
  muted_ = 0;
  chase_pending_ = 0;
}

// real-time
bool LiveMidiFilter::emit(uint32_t& used, uint32_t capacity, uint8_t status, uint8_t data1, uint8_t data2,
                          int32_t length) noexcept {
  // A refused event leaves forwarded_ unchanged, so the next chase still sees the difference and
  // sends it then.
  if (used >= capacity) return false;
  BlockMidiEvent& event = output_[used++];
  // Offset 0 puts chase events at the start of the block, ahead of the live events.
  event = BlockMidiEvent{0, length, {status, data1, length == 3 ? data2 : uint8_t{0}}, 0};
  forwarded_.apply(event);
  return true;
}

// real-time
bool LiveMidiFilter::chase(uint32_t& used, uint32_t capacity, bool muted) noexcept {
  for (uint8_t channel = 0; channel < 16; ++channel) {
    TrackedChannel& forwarded = forwarded_.channels[channel];
    const TrackedChannel& live = live_.channels[channel];
    // Controllers 0-119, then pitch bend (120) and channel pressure (121).
    for (int index = 0; index < 122; ++index) {
      const uint16_t current = index < 120 ? forwarded.controllers[static_cast<std::size_t>(index)]
                               : index == 120 ? forwarded.pitch_bend
                                              : forwarded.pressure;
      uint16_t target = 0;
      if (muted) {
        // Muting only lets go of what would keep sounding: pedals, bend and pressure.
        const bool released = index == 64 || index == 66 || index == 69 || index == 120 || index == 121;
        if (!released || current == 0) continue;
        target = index == 120 ? kPitchBendCentre + 1 : 1;
      } else {
        target = index < 120 ? live.controllers[static_cast<std::size_t>(index)] : index == 120 ? live.pitch_bend : live.pressure;
      }
      // Stored values are one above the real ones and 0 means never seen, so an unknown target is
      // skipped. With 65 forwarded and 101 live, the synth is sent 100.
      if (target == 0 || target == current) continue;
      const auto value = static_cast<uint16_t>(target - 1);
      bool fitted = false;
      if (index < 120) {
        fitted = emit(used, capacity, static_cast<uint8_t>(0xb0 + channel), static_cast<uint8_t>(index), static_cast<uint8_t>(value), 3);
      } else if (index == 120) {
        fitted = emit(used, capacity, static_cast<uint8_t>(0xe0 + channel), static_cast<uint8_t>(value & 0x7f),
                      static_cast<uint8_t>(value >> 7), 3);
      } else {
        fitted = emit(used, capacity, static_cast<uint8_t>(0xd0 + channel), static_cast<uint8_t>(value), 0, 2);
      }
      if (!fitted) return false;
    }
    for (uint8_t note = 0; note < 128; ++note) {
      const uint16_t want = muted ? 0 : live.notes[note].held;
      // Each emit changes the held count through forwarded_.apply, which is what ends these loops.
      // A note held twice gets two note-offs. The note-on loop relies on a held note having a
      // velocity of at least 1, since velocity 0 would count as a note-off.
      while (forwarded.notes[note].held > want) {
        if (!emit(used, capacity, static_cast<uint8_t>(0x80 + channel), note, 0, 3)) return false;
      }
      while (forwarded.notes[note].held < want) {
        if (!emit(used, capacity, static_cast<uint8_t>(0x90 + channel), note, live.notes[note].velocity, 3)) return false;
      }
    }
  }
  return true;
}

// real-time
uint32_t LiveMidiFilter::process(const BlockMidiEvent*& events, uint32_t count, bool muted) noexcept {
  const uint8_t mutedNow = muted ? 1 : 0;
  if (mutedNow != muted_) {
    // After pass-through forwarded_ is stale and live_ is what the synth got. While a chase is
    // pending, forwarded_ already holds what really went out, and overwriting it would lose the
    // events still owed.
    if (muted && chase_pending_ == 0) forwarded_ = live_;
    muted_ = mutedNow;
    chase_pending_ = 1;
  }
  if (!muted && chase_pending_ == 0) {
    for (uint32_t index = 0; index < count; ++index) live_.apply(events[index]);
    return count;
  }
  // While muted the live events are dropped, so the chase may fill the whole buffer. Otherwise it
  // must leave room for the count live events that follow.
  const uint32_t capacity = muted ? kBlockMidiEventCapacity : kBlockMidiEventCapacity - std::min<uint32_t>(count, kBlockMidiEventCapacity);
  uint32_t used = 0;
  if (chase_pending_ != 0) {
    chase_pending_ = 0;
    if (!chase(used, capacity, muted)) chase_pending_ = 1;
  }
  for (uint32_t index = 0; index < count; ++index) {
    // Live state is tracked even while muted, so that the chase after unmuting knows which keys
    // are still down.
    live_.apply(events[index]);
    if (!muted && used < kBlockMidiEventCapacity) {
      forwarded_.apply(events[index]);
      output_[used++] = events[index];
    }
  }
  // The caller's pointer now refers to this filter's buffer, which the next chase or muted block
  // overwrites.
  events = output_.data();
  return used;
}

}  // namespace brindlex::midi_station
