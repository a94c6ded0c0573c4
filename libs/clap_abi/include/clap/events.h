/* Events that travel with a block (notes, parameter changes, transport, MIDI) and their lists. */
#pragma once
#include "fixedpoint.h"
#include "id.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Each event struct below starts with this header, so a reader is handed a header pointer, checks
   space_id and type, and only then casts to the full struct. */
typedef struct clap_event_header {
   uint32_t size;     /* of the whole event, header included */
   uint32_t time;     /* frame offset inside the block */
   uint16_t space_id; /* CLAP_CORE_EVENT_SPACE_ID for the events below */
   /* Has a meaning only inside its space_id: the same number in another space is a different
      event. */
   uint16_t type;
   uint32_t flags;    /* clap_event_flags */
} clap_event_header_t;

static const CLAP_CONSTEXPR uint16_t CLAP_CORE_EVENT_SPACE_ID = 0;

/* Single bits that combine: a live event that must not be recorded carries 1 | 2 = 3. */
enum clap_event_flags {
   CLAP_EVENT_IS_LIVE = 1 << 0,
   CLAP_EVENT_DONT_RECORD = 1 << 1,
};

/* The four NOTE types from ON to END share clap_event_note. NOTE_END goes from plugin to host, to
   say that a voice has finished sounding. */
enum {
   CLAP_EVENT_NOTE_ON = 0,
   CLAP_EVENT_NOTE_OFF = 1,
   CLAP_EVENT_NOTE_CHOKE = 2,
   CLAP_EVENT_NOTE_END = 3,
   CLAP_EVENT_NOTE_EXPRESSION = 4,
   CLAP_EVENT_PARAM_VALUE = 5,
   CLAP_EVENT_PARAM_MOD = 6,
   CLAP_EVENT_PARAM_GESTURE_BEGIN = 7,
   CLAP_EVENT_PARAM_GESTURE_END = 8,
   CLAP_EVENT_TRANSPORT = 9,
   CLAP_EVENT_MIDI = 10,
   CLAP_EVENT_MIDI_SYSEX = 11,
   CLAP_EVENT_MIDI2 = 12,
};

/* note_id, port_index, channel and key use -1 as a wildcard. */
typedef struct clap_event_note {
   clap_event_header_t header;
   int32_t note_id;
   int16_t port_index;
   int16_t channel;
   int16_t key;
   double  velocity;
} clap_event_note_t;

enum {
   CLAP_NOTE_EXPRESSION_VOLUME = 0,
   CLAP_NOTE_EXPRESSION_PAN = 1,
   CLAP_NOTE_EXPRESSION_TUNING = 2,
   CLAP_NOTE_EXPRESSION_VIBRATO = 3,
   CLAP_NOTE_EXPRESSION_EXPRESSION = 4,
   CLAP_NOTE_EXPRESSION_BRIGHTNESS = 5,
   CLAP_NOTE_EXPRESSION_PRESSURE = 6,
};
typedef int32_t clap_note_expression;

/* The unit of value follows expression_id: tuning counts semitones, while pan runs from 0 (left)
   through 0.5 (centre) to 1 (right). */
typedef struct clap_event_note_expression {
   clap_event_header_t header;
   clap_note_expression expression_id;
   int32_t note_id;
   int16_t port_index;
   int16_t channel;
   int16_t key;
   double  value;
} clap_event_note_expression_t;

/* value is in the parameter's own range, not normalized. cookie is the pointer the plugin gave in
   clap_param_info, which spares it a lookup; when it is null the plugin finds the parameter by
   param_id. */
typedef struct clap_event_param_value {
   clap_event_header_t header;
   clap_id param_id;
   void   *cookie;
   int32_t note_id;
   int16_t port_index;
   int16_t channel;
   int16_t key;
   double  value;
} clap_event_param_value_t;

/* amount is an offset on top of the parameter's value and does not replace it: a value of 0.5 with
   an amount of 0.2 sounds as 0.7, and the stored value stays 0.5. */
typedef struct clap_event_param_mod {
   clap_event_header_t header;
   clap_id param_id;
   void   *cookie;
   int32_t note_id;
   int16_t port_index;
   int16_t channel;
   int16_t key;
   double  amount;
} clap_event_param_mod_t;

/* Carries no value: a BEGIN and an END of this form enclose the PARAM_VALUE events of one user
   adjustment. */
typedef struct clap_event_param_gesture {
   clap_event_header_t header;
   clap_id param_id;
} clap_event_param_gesture_t;

/* The HAS_ bits tell which fields of clap_event_transport are valid; without HAS_TEMPO, for one,
   tempo must not be read. */
enum clap_transport_flags {
   CLAP_TRANSPORT_HAS_TEMPO = 1 << 0,
   CLAP_TRANSPORT_HAS_BEATS_TIMELINE = 1 << 1,
   CLAP_TRANSPORT_HAS_SECONDS_TIMELINE = 1 << 2,
   CLAP_TRANSPORT_HAS_TIME_SIGNATURE = 1 << 3,
   CLAP_TRANSPORT_IS_PLAYING = 1 << 4,
   CLAP_TRANSPORT_IS_RECORDING = 1 << 5,
   CLAP_TRANSPORT_IS_LOOP_ACTIVE = 1 << 6,
   CLAP_TRANSPORT_IS_WITHIN_PRE_ROLL = 1 << 7,
};

typedef struct clap_event_transport {
   clap_event_header_t header;
   uint32_t flags; /* clap_transport_flags */
   clap_beattime song_pos_beats;
   clap_sectime  song_pos_seconds;
   double tempo;     /* beats per minute */
   double tempo_inc; /* tempo change per frame */
   clap_beattime loop_start_beats;
   clap_beattime loop_end_beats;
   clap_sectime  loop_start_seconds;
   clap_sectime  loop_end_seconds;
   clap_beattime bar_start;
   int32_t  bar_number; /* the first bar is 0 */
   uint16_t tsig_num;
   uint16_t tsig_denom;
} clap_event_transport_t;

typedef struct clap_event_midi {
   clap_event_header_t header;
   uint16_t port_index;
   uint8_t  data[3];
} clap_event_midi_t;

/* header.size covers this struct only, while size counts the bytes at buffer. Copying the event
   copies the pointer, so a receiver that keeps the message must copy the bytes too. */
typedef struct clap_event_midi_sysex {
   clap_event_header_t header;
   uint16_t port_index;
   const uint8_t *buffer;
   uint32_t size;
} clap_event_midi_sysex_t;

typedef struct clap_event_midi2 {
   clap_event_header_t header;
   uint16_t port_index;
   uint32_t data[4];
} clap_event_midi2_t;

/* Input events of a block, sorted by time; owned by the host. */
typedef struct clap_input_events {
   void *ctx;
   uint32_t(CLAP_ABI *size)(const struct clap_input_events *list);
   const clap_event_header_t *(CLAP_ABI *get)(const struct clap_input_events *list, uint32_t index);
} clap_input_events_t;

/* The receiver copies the event; false means it could not be queued. */
typedef struct clap_output_events {
   void *ctx;
   bool(CLAP_ABI *try_push)(const struct clap_output_events *list, const clap_event_header_t *event);
} clap_output_events_t;

#ifdef __cplusplus
}
#endif
