/* The flat records that cross the voice engine's C interface, with their exact layouts. */
#ifndef BRINDLEX_VOICE_CORE_MURMELIN_RECORDS_H
#define BRINDLEX_VOICE_CORE_MURMELIN_RECORDS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* One MIDI event of a block. kind: 0 note on, 1 note off, 2 all notes off, 3 all sound off,
   4 control change, 5 pitch bend, 6 channel pressure, 7 polyphonic pressure. */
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
