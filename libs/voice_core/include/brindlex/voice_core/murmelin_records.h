/* The flat records that cross the voice engine's C interface, with their exact layouts. */
#ifndef BRINDLEX_VOICE_CORE_MURMELIN_RECORDS_H
#define BRINDLEX_VOICE_CORE_MURMELIN_RECORDS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* What a block's MIDI event is (MurmelinMidiEvent.kind); larger kinds are ignored. */
enum {
  MURMELIN_MIDI_NOTE_ON = 0,
  MURMELIN_MIDI_NOTE_OFF = 1,
  MURMELIN_MIDI_ALL_NOTES_OFF = 2,
  MURMELIN_MIDI_ALL_SOUND_OFF = 3,
  MURMELIN_MIDI_CONTROL_CHANGE = 4,
  MURMELIN_MIDI_PITCH_BEND = 5,
  MURMELIN_MIDI_CHANNEL_PRESSURE = 6,
  MURMELIN_MIDI_POLYPHONIC_PRESSURE = 7,
};

/* One MIDI event of a block, of a MURMELIN_MIDI_ kind. */
typedef struct MurmelinMidiEvent {
  uint32_t offset;
  uint32_t kind;
  uint8_t data1;
  uint8_t data2;
  uint8_t channel;
  uint8_t all_channels;
} MurmelinMidiEvent;

/* The bank's own per-key record, copied out unchanged. */
typedef struct KeySummary {
  uint8_t key;
  uint8_t source_note;
  uint8_t take_count;
  uint8_t layer_count;
  float best_score;
  uint8_t has_loop;
  uint8_t has_recorded;
  uint8_t low_quality;
  uint8_t enabled_count;
} KeySummary;

#ifdef __cplusplus
}
#endif

#endif
