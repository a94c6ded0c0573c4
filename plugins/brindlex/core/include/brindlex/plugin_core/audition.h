/* The private audition as the processor reaches it: an audition session (a private copy of the
   hosted synth with its page, guest link, proposal and recorder) and the MIDI station (the
   processor's end of the browsers' audition requests that arrive through the daemon). Every
   function accepts a null handle and then does nothing and returns 0, null or false. Text
   arguments are NUL-terminated UTF-8 of at most 32,768 bytes; text results are copied into the
   caller's buffer, cut to it and NUL-terminated. Everything but brindlex_audition_feed_block runs
   on the processor's message thread. */
#ifndef BRINDLEX_PLUGIN_CORE_AUDITION_H
#define BRINDLEX_PLUGIN_CORE_AUDITION_H

#include <stdbool.h>
#include <stdint.h>

#include "brindlex/c_abi/block_records.h"
#include "brindlex/c_abi/owned_bytes.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The host's transport as the station is told it. */
enum {
  BRINDLEX_STATION_TRANSPORT_UNKNOWN = 0,
  BRINDLEX_STATION_TRANSPORT_PAUSED = 1,
  BRINDLEX_STATION_TRANSPORT_PLAYING = 2,
};
/* Bit of the monitor word: the host hears the synth. */
enum { BRINDLEX_STATION_MONITOR_HEARS_SYNTH = 1u << 0 };

/* The processor's replay state, as the station records it. */
enum {
  BRINDLEX_STATION_REPLAY_EMPTY = 0,
  BRINDLEX_STATION_REPLAY_CAPTURING = 1,
  BRINDLEX_STATION_REPLAY_READY = 2,
  BRINDLEX_STATION_REPLAY_PLAYING = 3,
  BRINDLEX_STATION_REPLAY_PAUSED = 4,
  BRINDLEX_STATION_REPLAY_PLAYING_PATTERN = 5, /* a composed pattern */
};

/* The replay command the station hands the processor. */
enum {
  BRINDLEX_STATION_COMMAND_NONE = 0,
  BRINDLEX_STATION_COMMAND_CAPTURE = 1,
  BRINDLEX_STATION_COMMAND_KEEP = 2,
  BRINDLEX_STATION_COMMAND_PLAY = 3,
  BRINDLEX_STATION_COMMAND_STOP = 4,
  BRINDLEX_STATION_COMMAND_CLEAR = 5,
};

/* The recording command, in the low half of brindlex_audition_station_take_record_command. */
enum {
  BRINDLEX_STATION_RECORD_START = 1,
  BRINDLEX_STATION_RECORD_FINISH = 2,
  BRINDLEX_STATION_RECORD_STOP = 3,
};

typedef struct BrindlexAuditionSession BrindlexAuditionSession;
typedef struct BrindlexAuditionRecorder BrindlexAuditionRecorder;
typedef struct BrindlexMidiStation BrindlexMidiStation;

/* The host play head and one MIDI event of a block: the processor's own records, passed as they are
   (80 and 12 bytes; offsets in block_records.h). */
typedef brindlex_block_transport BrindlexBlockTransport;
typedef brindlex_block_midi_event BrindlexBlockMidiEvent;
BRINDLEX_C_STATIC_ASSERT(sizeof(BrindlexBlockTransport) == 80 && sizeof(BrindlexBlockMidiEvent) == 12,
                         "audition block records");

/* Positions in the units of the playback clock browsers see. */
typedef struct BrindlexStationPlaybackReport {
  uint32_t lease;
  uint32_t sequence;
  uint32_t position;
  uint32_t window_start;
  uint32_t window_end;
  uint32_t tempo;
  uint32_t playing; /* a flag */
} BrindlexStationPlaybackReport;

/* The first value changes with every new sample. */
typedef struct BrindlexStationMusicSample {
  uint32_t block;
  uint32_t generation;
  uint32_t sent;
  uint32_t incoming;
  uint32_t frames;
  uint32_t peak_ppm;
  uint32_t rms_ppm;
} BrindlexStationMusicSample;

typedef struct BrindlexStationRecordedEvent {
  double beat;
  uint8_t data[3];
} BrindlexStationRecordedEvent;

typedef struct BrindlexStationPatternNote {
  uint8_t note;
  uint8_t velocity;
  uint8_t channel; /* 1..16 */
  uint8_t reserved; /* always 0 */
  double start;  /* steps, four to a beat */
  double length; /* steps */
} BrindlexStationPatternNote;

typedef struct BrindlexStationPatternPoint {
  double step;
  uint16_t value;
  uint8_t channel;
  uint8_t controller; /* 128 for pitch bend */
} BrindlexStationPatternPoint;

typedef struct BrindlexStationPattern {
  uint32_t tempo;
  uint32_t note_count; /* at most 128 */
  uint32_t lease;
  uint32_t steps;
  uint32_t point_count; /* at most 128 */
  uint32_t repeat;      /* 1 without a playback window */
  double window_start;  /* 0 without a window */
  double window_end;    /* the pattern length without a window */
  BrindlexStationPatternNote notes[128];
  BrindlexStationPatternPoint points[128];
} BrindlexStationPattern;

/* ---- the audition session ---- */

/* A new audition of the plugin at this path with this id and state (1..8,388,608 bytes), its
   library in BRINDLEX_AUDITION_DIRECTORY or else in "Brindlex/library" under the per-user data
   folder. The recorder pointer (which must not be null) is set to null first and receives the
   recorder on success. Null on failure, with the reason in the error buffer. */
BrindlexAuditionSession* brindlex_audition_open(const char* plugin_path, const char* plugin_id, const uint8_t* state,
                                                uint64_t state_length, BrindlexAuditionRecorder** recorder,
                                                char* error, uint64_t error_length) BRINDLEX_C_NOEXCEPT;
/* real-time: one DAW block. More than 256 events count as a dropped block. */
void brindlex_audition_feed_block(BrindlexAuditionRecorder* recorder, double sample_rate, int32_t frames,
                                  const BrindlexBlockTransport* transport, const BrindlexBlockMidiEvent* events,
                                  uint32_t event_count) BRINDLEX_C_NOEXCEPT;
void brindlex_audition_recorder_free(BrindlexAuditionRecorder* recorder) BRINDLEX_C_NOEXCEPT;
void brindlex_audition_session_free(BrindlexAuditionSession* session) BRINDLEX_C_NOEXCEPT;
/* The live synth was replaced or unloaded. */
void brindlex_audition_source_retired(BrindlexAuditionSession* session) BRINDLEX_C_NOEXCEPT;
/* A new guest token (the older one stops working) and the guest's page link into a buffer of at
   least 1,024 bytes; 1 on success, 0 (nothing written) otherwise. */
int32_t brindlex_audition_issue_guest_link(BrindlexAuditionSession* session, int32_t allow_daw_midi, char* link,
                                           uint64_t link_length) BRINDLEX_C_NOEXCEPT;
/* 1 while the session is alive and a guest token is issued. */
int32_t brindlex_audition_is_active(BrindlexAuditionSession* session) BRINDLEX_C_NOEXCEPT;
/* 0 once the owner stopped the audition or it failed. */
int32_t brindlex_audition_is_alive(BrindlexAuditionSession* session) BRINDLEX_C_NOEXCEPT;
/* The owner's page address with the owner token. */
void brindlex_audition_page_url(BrindlexAuditionSession* session, char* url, uint64_t url_length) BRINDLEX_C_NOEXCEPT;
/* The proposal that waits for the host's answer, 0 when none. */
uint64_t brindlex_audition_pending_proposal(BrindlexAuditionSession* session) BRINDLEX_C_NOEXCEPT;
/* A copy of the proposed plugin state when the id is the pending one, else null. */
brindlex_owned_bytes* brindlex_audition_take_state(BrindlexAuditionSession* session, uint64_t proposal) BRINDLEX_C_NOEXCEPT;
/* Closes the pending proposal of this id with the detail (null: the applied text). */
void brindlex_audition_reply(BrindlexAuditionSession* session, uint64_t proposal, const char* detail) BRINDLEX_C_NOEXCEPT;

/* ---- the MIDI station ---- */

/* A station for this instance (32 lower-case hexadecimal digits) and track audio identity (null
   for none), with its connection to the daemon; null without a runtime directory or for
   unreadable or malformed identities. */
BrindlexMidiStation* brindlex_audition_station_open(const char* instance_identity, const char* track_audio_identity) BRINDLEX_C_NOEXCEPT;
void brindlex_audition_station_free(BrindlexMidiStation* station) BRINDLEX_C_NOEXCEPT;
/* Once per pending request, into a buffer of at least 2,048 bytes:
   {"capture":…,"name":…,"ticket":…}. */
int32_t brindlex_audition_station_take_prompt(BrindlexMidiStation* station, char* prompt, uint64_t prompt_length) BRINDLEX_C_NOEXCEPT;
int32_t brindlex_audition_station_accept(BrindlexMidiStation* station, const char* ticket) BRINDLEX_C_NOEXCEPT;
/* An error (or an unreadable link) declines the request; a link makes it ready. */
void brindlex_audition_station_resolve(BrindlexMidiStation* station, const char* ticket, const char* link,
                                       const char* error) BRINDLEX_C_NOEXCEPT;
void brindlex_audition_station_cancel(BrindlexMidiStation* station) BRINDLEX_C_NOEXCEPT;
bool brindlex_audition_station_cancelled(BrindlexMidiStation* station) BRINDLEX_C_NOEXCEPT;
/* transport: BRINDLEX_STATION_TRANSPORT_; monitor: BRINDLEX_STATION_MONITOR_ bits. The lease of a
   pattern-only playback that may take the synth, else 0. */
uint32_t brindlex_audition_station_host_transport(BrindlexMidiStation* station, uint8_t transport, int32_t monitor,
                                                  uint8_t flag) BRINDLEX_C_NOEXCEPT;
/* 1 while a browser wants music samples (the sample is then recorded when new). */
int32_t brindlex_audition_station_music_status(BrindlexMidiStation* station, const BrindlexStationMusicSample* sample,
                                               uint32_t own_generation) BRINDLEX_C_NOEXCEPT;
/* Packed notes: up to eight, one a byte as note + 1, from the most significant byte down. */
void brindlex_audition_station_note_status(BrindlexMidiStation* station, uint32_t received, uint64_t live_notes,
                                           uint32_t captured, uint64_t phrase_notes, uint8_t capturing, uint8_t fresh,
                                           uint32_t age_ms) BRINDLEX_C_NOEXCEPT;
/* Records the replay state (BRINDLEX_STATION_REPLAY_) and text; the replay command that waited
   (BRINDLEX_STATION_COMMAND_). */
int32_t brindlex_audition_station_sync_replay(BrindlexMidiStation* station, int32_t replay_state,
                                              const char* status_text) BRINDLEX_C_NOEXCEPT;
/* (lease << 32) | milliseconds left (at most 3,000), 0 without a pattern; with an output record
   the pending pattern is taken into it. */
uint64_t brindlex_audition_station_take_pattern(BrindlexMidiStation* station, BrindlexStationPattern* output,
                                                uint32_t playing_lease, uint32_t ended_lease) BRINDLEX_C_NOEXCEPT;
void brindlex_audition_station_report_playback(BrindlexMidiStation* station,
                                               const BrindlexStationPlaybackReport* report) BRINDLEX_C_NOEXCEPT;
/* (record id << 32) | BRINDLEX_STATION_RECORD_; 0 when none or when take is 0. */
uint64_t brindlex_audition_station_take_record_command(BrindlexMidiStation* station, int32_t take) BRINDLEX_C_NOEXCEPT;
void brindlex_audition_station_deliver_recording(BrindlexMidiStation* station, uint32_t record_id,
                                                 const BrindlexStationRecordedEvent* events, uint32_t event_count,
                                                 double length_beats, double tempo, uint8_t overflow) BRINDLEX_C_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif
