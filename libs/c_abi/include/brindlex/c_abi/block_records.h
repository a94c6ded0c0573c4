/* What one audio block carries besides its samples, as every room passes it on: the block's MIDI
   as fixed 12-byte entries and the host's play head. One form from the processor down to the nested
   plugin, the audition and the native host's mapping, so that no boundary copies it field by field.
   Both are plain C records of natural alignment; C++ sees the defaults of an unknown play head. */
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
#define BRINDLEX_C_DEFAULT(value) = value
#define BRINDLEX_C_STATIC_ASSERT(condition, text) static_assert(condition, text)
#else
#define BRINDLEX_C_DEFAULT(value)
#define BRINDLEX_C_STATIC_ASSERT(condition, text) _Static_assert(condition, text)
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* One short MIDI message: the sample offset within the block, the length (1 to 3) and the data
   bytes (the unused ones 0). */
typedef struct brindlex_block_midi_event {
  int32_t offset;
  int32_t length;
  uint8_t data[3];
  uint8_t zero;
} brindlex_block_midi_event;

/* The most events one block carries in or out. */
enum { BRINDLEX_BLOCK_MIDI_EVENT_CAPACITY = 256 };

/* The host's play head for one block; positions in quarter notes. Flags are 0 or 1; valid is 1 when
   the host gave a position. Unknown: tempo 120 and 4/4, everything else 0. */
typedef struct brindlex_block_transport {
  int32_t valid BRINDLEX_C_DEFAULT(0);
  int32_t playing BRINDLEX_C_DEFAULT(0);
  int32_t recording BRINDLEX_C_DEFAULT(0);
  int32_t looping BRINDLEX_C_DEFAULT(0);
  double tempo BRINDLEX_C_DEFAULT(120.0);
  double position_quarter_notes BRINDLEX_C_DEFAULT(0.0);
  double time_seconds BRINDLEX_C_DEFAULT(0.0);
  double loop_start_quarter_notes BRINDLEX_C_DEFAULT(0.0);
  double loop_end_quarter_notes BRINDLEX_C_DEFAULT(0.0);
  double last_bar_start_quarter_notes BRINDLEX_C_DEFAULT(0.0);
  int32_t bar_count BRINDLEX_C_DEFAULT(0);
  int32_t time_signature_numerator BRINDLEX_C_DEFAULT(4);
  int32_t time_signature_denominator BRINDLEX_C_DEFAULT(4);
} brindlex_block_transport;

/* The layout every side relies on: natural alignment, these offsets. */
BRINDLEX_C_STATIC_ASSERT(sizeof(brindlex_block_midi_event) == 12 && offsetof(brindlex_block_midi_event, length) == 4 &&
                             offsetof(brindlex_block_midi_event, data) == 8 && offsetof(brindlex_block_midi_event, zero) == 11,
                         "block MIDI event layout");
BRINDLEX_C_STATIC_ASSERT(sizeof(brindlex_block_transport) == 80 && offsetof(brindlex_block_transport, looping) == 12 &&
                             offsetof(brindlex_block_transport, tempo) == 16 &&
                             offsetof(brindlex_block_transport, position_quarter_notes) == 24 &&
                             offsetof(brindlex_block_transport, time_seconds) == 32 &&
                             offsetof(brindlex_block_transport, loop_start_quarter_notes) == 40 &&
                             offsetof(brindlex_block_transport, loop_end_quarter_notes) == 48 &&
                             offsetof(brindlex_block_transport, last_bar_start_quarter_notes) == 56 &&
                             offsetof(brindlex_block_transport, bar_count) == 64 &&
                             offsetof(brindlex_block_transport, time_signature_numerator) == 68 &&
                             offsetof(brindlex_block_transport, time_signature_denominator) == 72,
                         "block transport layout");

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
namespace brindlex {

using BlockMidiEvent = brindlex_block_midi_event;
using BlockTransport = brindlex_block_transport;
inline constexpr int kBlockMidiEventCapacity = BRINDLEX_BLOCK_MIDI_EVENT_CAPACITY;

}  // namespace brindlex
#endif
