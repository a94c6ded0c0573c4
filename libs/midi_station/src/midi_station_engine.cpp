/*
 * Plays a staged pattern or a captured phrase into the MIDI block together with the live events,
 * and records live events for replay and export. The controller posts commands, leases and
 * patterns into atomic slots; processBlock takes them first, then captures and filters live MIDI,
 * settles notes left over from earlier playback, plays what is due and publishes a snapshot.
 * live_held_ and replay_held_ count the notes each source holds, so that a note-off from one does
 * not cut a note the other still holds.
 */
#include "brindlex/midi_station/midi_station_engine.hpp"

#include <algorithm>
#include <cmath>

namespace brindlex::midi_station {
namespace {

// Marks an empty lease slot. Zero would not do, since a lease of 0 ms for generation 0 is a real
// message.
constexpr uint64_t kNothingNew = ~uint64_t{0};
constexpr uint32_t kSaturatedNoteOns = 0x0ffffffe;

bool is_note_on(const BlockMidiEvent& event) noexcept {
  return event.length == 3 && (event.data[0] & 0xf0) == 0x90 && event.data[2] > 0;
}
bool is_note_off(const BlockMidiEvent& event) noexcept {
  // By MIDI convention a note-on with velocity 0 is a note-off.
  return event.length == 3 && ((event.data[0] & 0xf0) == 0x80 || ((event.data[0] & 0xf0) == 0x90 && event.data[2] == 0));
}
// Channel 1, note 60 gives slot 1 * 128 + 60 = 188; dividing by 128 gives the channel back and the
// remainder the note.
size_t note_slot(const BlockMidiEvent& event) noexcept { return (event.data[0] & 0x0fu) * 128u + (event.data[1] & 0x7fu); }
// The newest note goes into the low byte and a ninth pushes out the oldest. One is added so that
// note 0 differs from an empty byte: 60 and then 64 give 0x3d41.
uint64_t shift_note(uint64_t notes, uint8_t note) noexcept { return (notes << 8) | static_cast<uint64_t>((note & 0x7f) + 1); }
BlockMidiEvent three(uint8_t status, uint8_t data1, uint8_t data2) noexcept { return BlockMidiEvent{0, 3, {status, data1, data2}, 0}; }
int32_t clamp_offset(double samples, int32_t block_length) noexcept {
  const long rounded = std::lround(samples);
  // Rounding can land one past the block: 255.6 in a block of 256 becomes 256, which is moved back
  // to 255.
  return static_cast<int32_t>(std::clamp<long>(rounded, 0, block_length - 1));
}
// Beats are published in units of 1/4096, so 1.5 beats becomes 6144. Clamping before the cast
// keeps a negative value from reaching an unsigned type.
uint32_t beats_word(double beats) noexcept { return static_cast<uint32_t>(std::clamp(beats, 0.0, kCaptureBeatLimit) * 4096 + 0.5); }

// Runs on the audio thread before a pattern becomes active. The order of events is not checked:
// whoever stages a pattern must sort it, because replay stops looking at the first event that is
// not yet due.
bool pattern_is_sound(const MidiPattern& pattern) noexcept {
  if (pattern.event_count > kPatternCapacity) return false;
  if (!std::isfinite(pattern.length) || pattern.length <= 0 || !std::isfinite(pattern.tempo) || pattern.tempo <= 0 ||
      !std::isfinite(pattern.window_start)) {
    return false;
  }
  for (uint32_t index = 0; index < pattern.event_count; ++index) {
    const CapturedMidiEvent& entry = pattern.events[index];
    if (!std::isfinite(entry.position) || entry.event.length < 1 || entry.event.length > 3 || entry.event.data[0] < 0x80) return false;
    for (int32_t byte = 1; byte < entry.event.length; ++byte) {
      if (entry.event.data[byte] > 0x7f) return false;
    }
  }
  return true;
}

}  // namespace

std::string PatternEventError::text() const {
  switch (kind) {
    case Kind::position_not_finite: return "Pattern event position is not a finite number.";
    case Kind::channel_out_of_range: return "MIDI channel " + std::to_string(value) + " is outside 0 to 15.";
    case Kind::key_out_of_range: return "MIDI key or controller " + std::to_string(value) + " is outside 0 to 127.";
    case Kind::value_out_of_range: return "MIDI value " + std::to_string(value) + " is outside its range.";
  }
  return "Pattern event refused.";
}

// Builds one pattern event, or returns the first check that failed together with the refused
// value. The sample offset stays 0 because it is known only when the event is played.
base::Result<CapturedMidiEvent, PatternEventError> make_pattern_event(double position, PatternMessage message, int32_t channel,
                                                                     int32_t key, int32_t value) {
  using Kind = PatternEventError::Kind;
  if (!std::isfinite(position)) return std::unexpected(PatternEventError{Kind::position_not_finite, 0});
  if (channel < 0 || channel > 15) return std::unexpected(PatternEventError{Kind::channel_out_of_range, channel});
  // Pitch bend, channel pressure and program change use value alone; key is ignored for them and
  // may hold anything.
  const bool keyed = message != PatternMessage::pitch_bend && message != PatternMessage::channel_pressure &&
                     message != PatternMessage::program_change;
  if (keyed && (key < 0 || key > 127)) return std::unexpected(PatternEventError{Kind::key_out_of_range, key});
  const int32_t highest = message == PatternMessage::pitch_bend ? 16383 : 127;
  if (value < 0 || value > highest) return std::unexpected(PatternEventError{Kind::value_out_of_range, value});
  // Indexed by the numeric value of PatternMessage, so the table must follow the order of that
  // enum.
  static constexpr uint8_t kStatus[] = {0x80, 0x90, 0xa0, 0xb0, 0xc0, 0xd0, 0xe0};
  const auto status = static_cast<uint8_t>(kStatus[static_cast<size_t>(message)] + channel);
  CapturedMidiEvent entry{position, BlockMidiEvent{0, 3, {status, 0, 0}, 0}};
  if (message == PatternMessage::pitch_bend) {
    // The 14-bit bend is split into 7-bit halves, low half first: 8192 becomes 0 and 64.
    entry.event.data[1] = static_cast<uint8_t>(value & 0x7f);
    entry.event.data[2] = static_cast<uint8_t>(value >> 7);
  } else if (keyed) {
    entry.event.data[1] = static_cast<uint8_t>(key);
    entry.event.data[2] = static_cast<uint8_t>(value);
  } else {
    entry.event.length = 2;
    entry.event.data[1] = static_cast<uint8_t>(value);
  }
  return entry;
}

MidiStationEngine::MidiStationEngine() noexcept {
  // Until a live bend arrives, releasing a pattern's bend must go back to the centre and not to 0,
  // which is fully down.
  live_pitch_bend_.fill(kPitchBendCentre);
  publish_status();
}

// ---- controller side ----

bool MidiStationEngine::post_command(MidiStationCommand command) noexcept {
  // The slot holds one command and 0 means empty. An unread command is never overwritten; the
  // caller gets false and must try again.
  uint32_t expected = 0;
  return command_.compare_exchange_strong(expected, static_cast<uint32_t>(command), std::memory_order_acq_rel);
}

bool MidiStationEngine::post_capture_request(uint32_t export_id, uint32_t kind) noexcept {
  uint64_t expected = 0;
  return capture_request_.compare_exchange_strong(expected, (uint64_t{export_id} << 32) | kind, std::memory_order_acq_rel);
}

void MidiStationEngine::grant_lease(uint32_t generation, uint32_t milliseconds) noexcept {
  // Unlike a command, a lease replaces an unread one, because only the latest grant counts.
  lease_word_.store((uint64_t{generation} << 32) | milliseconds, std::memory_order_release);
}

bool MidiStationEngine::stage_pattern(const MidiPattern& pattern) noexcept {
  uint32_t expected = 0;
  // staging_state_ goes from 0 (free) to 1 (being written) to 2 (ready), and the audio thread
  // moves it to 3 (being read) and back to 0. staged_ is plain memory, so each side may touch it
  // only in its own state. The release store of 2 pairs with the acquire in accept_staged and
  // makes the copy visible there.
  if (!staging_state_.compare_exchange_strong(expected, 1, std::memory_order_acquire)) return false;
  staged_ = pattern;
  staging_state_.store(2, std::memory_order_release);
  return true;
}

bool MidiStationEngine::take_export(MidiExportRecord& record) noexcept {
  uint32_t expected = 2;
  // The same hand-over in the other direction: the audio thread fills export_ and sets 2, and
  // storing 0 here lets it write the next record.
  if (!export_state_.compare_exchange_strong(expected, 3, std::memory_order_acquire)) return false;
  record = export_;
  export_state_.store(0, std::memory_order_release);
  return true;
}

bool MidiStationEngine::read_snapshot(MidiStationSnapshot& snapshot) const noexcept {
  uint32_t sequence = 0;
  return read_snapshot(snapshot, sequence);
}

bool MidiStationEngine::read_snapshot(MidiStationSnapshot& snapshot, uint32_t& sequence) const noexcept {
  const uint32_t before = snapshot_sequence_.load(std::memory_order_acquire);
  // The counter is odd while publish_status writes. The words are copied to a local array first
  // and used only if the counter has not moved, so the caller never gets a mix of two blocks.
  if ((before & 1u) != 0) return false;
  std::array<uint64_t, 13> words{};
  for (size_t index = 0; index < words.size(); ++index) words[index] = snapshot_words_[index].load(std::memory_order_relaxed);
  // Keeps the word loads ahead of the second look at the counter; without it the check could pass
  // on words that changed meanwhile.
  std::atomic_thread_fence(std::memory_order_acquire);
  if (snapshot_sequence_.load(std::memory_order_relaxed) != before) return false;
  snapshot = MidiStationSnapshot{static_cast<uint32_t>(words[0]),  static_cast<uint32_t>(words[1]),  static_cast<uint32_t>(words[2]),
                                 static_cast<uint32_t>(words[3]),  static_cast<uint32_t>(words[4]),  static_cast<uint32_t>(words[5]),
                                 static_cast<uint32_t>(words[6]),  static_cast<uint32_t>(words[7]),  words[8],
                                 static_cast<uint32_t>(words[9]),  static_cast<uint32_t>(words[10]), words[11],
                                 static_cast<uint32_t>(words[12])};
  sequence = before;
  return true;
}

// Returns to the state before the first block and discards what was posted but not yet taken, an
// unread export included. It writes plain fields that processBlock uses, so the two must not run
// at the same time. block_counter_ is left alone, so the controller's liveness check is not
// disturbed.
void MidiStationEngine::reset() noexcept {
  filter_.clear();
  capture_tracker_.clear();
  finished_generation_.store(0);
  transition_pending_ = 0;
  takeover_active_.store(0, std::memory_order_relaxed);
  pattern_note_ons_ = 0;
  daw_note_ons_ = 0;
  last_daw_note_on_.store(0, std::memory_order_relaxed);
  replay_ = 0;
  release_pending_ = 0;
  recording_ = 0;
  transport_takeover_ = 0;
  captured_events_ = 0;
  event_index_ = 0;
  captured_note_ons_ = 0;
  captured_notes_ = 0;
  capture_position_ = 0;
  captured_length_ = 0;
  output_note_ons_ = 0;
  output_notes_ = 0;
  playhead_ = 0;
  command_.store(0);
  capture_request_.store(0);
  export_state_.store(0);
  export_id_ = 0;
  exported_ = 0;
  staging_state_.store(0);
  playing_ = 0;
  lease_word_.store(kNothingNew);
  lease_remaining_ = 0;
  lease_generation_ = 0;
  active_.event_count = 0;
  active_.generation = 0;
  status_.store(0);
  live_held_.fill(0);
  replay_held_.fill(0);
  live_sustain_.fill(0);
  sustain_changed_.fill(0);
  pitch_changed_.fill(0);
  live_pitch_bend_.fill(kPitchBendCentre);
  // 60000 ms is the ceiling of this clock, so a fresh engine reads as silent for at least a
  // minute.
  since_last_note_on_ = 60000;
  publish_status();
}

// ---- audio thread ----

// real-time
void MidiStationEngine::observe_unqueued(const uint8_t* data, int length, bool block_midi_goes_on) noexcept {
  // Handles live messages that do not pass through processBlock, so that a later chase still knows
  // the true live state. System messages, from 0xf0 up, carry no channel and are skipped.
  if (length < 2 || length > 3 || data[0] >= 0xf0) return;
  filter_.live_state().apply(data, length);
  if (block_midi_goes_on && (recording_ != 0 || replay_ != 0)) capture_tracker_.apply(data, length);
}

// real-time
void MidiStationEngine::stop_pattern() noexcept {
  playing_ = 0;
  // The note-offs are not sent here: the flag makes release_replay_notes send them once there is
  // an output list to write to.
  release_pending_ = 1;
}

// real-time
void MidiStationEngine::stop_recording() noexcept {
  if (recording_ == 0) return;
  recording_ = 0;
  // The length has a floor because a phrase of almost no length would reach its end many times in
  // one block and run into the pass limit.
  captured_length_ = std::max(kMinimumCapturedLength, capture_position_);
}

// real-time
void MidiStationEngine::stop_everything(MidiStationStatus status) noexcept {
  // Ends replay and pattern alike and leaves the reason in status_, where the controller reads it
  // for its status text.
  replay_ = 0;
  playing_ = 0;
  release_pending_ = 1;
  status_.store(static_cast<uint32_t>(status), std::memory_order_release);
}

// real-time
void MidiStationEngine::accept_staged() noexcept {
  uint32_t expected = 2;
  if (!staging_state_.compare_exchange_strong(expected, 3, std::memory_order_acquire)) return;
  // A pattern needs a running lease for its own generation and must not be the one that just
  // finished, or it would start over. Recording and replay take precedence over it.
  const bool acceptable = lease_remaining_ > 0 && lease_generation_ == staged_.generation &&
                          staged_.generation != finished_generation_.load(std::memory_order_relaxed) && recording_ == 0 &&
                          replay_ == 0 && pattern_is_sound(staged_);
  if (acceptable) {
    // The same generation staged again is a new version of what is playing, so it carries on from
    // its place instead of starting over.
    const bool continuing = playing_ != 0 && active_.generation == staged_.generation;
    // Taken before active_ is overwritten, because it needs the old window. A window start of 4
    // and a playhead of 1.5 give beat 5.5; in a new window of 2 to 10 the playhead becomes 3.5. A
    // beat outside the new window starts at 0.
    const double absolute = active_.window_start + playhead_;
    active_ = staged_;
    playing_ = 1;
    playhead_ = continuing && absolute >= active_.window_start && absolute < active_.window_start + active_.length
                    ? absolute - active_.window_start
                    : 0;
    event_index_ = 0;
    // A new version is chased, so notes common to both keep sounding; another pattern first
    // releases whatever replay still holds.
    transition_pending_ = continuing ? 1 : 0;
    if (continuing) {
      // chased_ remembers which controllers this transition has already sent, since it may take
      // several blocks.
      for (auto& channel : chased_) channel.fill(0);
    }
    release_pending_ = continuing ? 0 : 1;
    status_.store(0, std::memory_order_release);
    finished_generation_.store(0, std::memory_order_release);
  } else {
    status_.store(static_cast<uint32_t>(MidiStationStatus::pattern_refused), std::memory_order_release);
  }
  // The slot is freed after a refusal too; otherwise no later pattern could be staged.
  staging_state_.store(0, std::memory_order_release);
}

// real-time
void MidiStationEngine::run_commands(double daw_tempo) noexcept {
  // Reading and emptying happen in one exchange, so a command posted in between is not lost.
  uint32_t command = command_.exchange(0, std::memory_order_acq_rel);
  const uint64_t request = capture_request_.exchange(0, std::memory_order_acq_rel);
  if (request != 0) {
    const auto id = static_cast<uint32_t>(request >> 32);
    const auto kind = static_cast<uint32_t>(request);
    // Kind 1 starts a take that will be exported under this id, with the tempo noted at its start.
    // Other kinds stop the take, but only if the id matches; kind 3 also gives up its export by
    // clearing the id.
    if (kind == 1) {
      capture_tempo_ = daw_tempo;
      export_id_ = id;
      exported_ = 0;
      command = 1;
    } else if (id == export_id_) {
      command = 2;
      if (kind == 3) {
        export_id_ = 0;
        exported_ = 1;
      }
    }
  } else if (command == 1) {
    // Recording started by a plain command has no export id, so its phrase is kept for replay but
    // not exported.
    export_id_ = 0;
  }
  if (command < 1 || command > 5) return;
  // A pattern and a replay share playhead_ and event_index_, so the pattern is stopped and both
  // are rewound before the command acts.
  if (playing_ != 0) {
    stop_pattern();
    playhead_ = 0;
    event_index_ = 0;
  }
  switch (command) {
    case 1:
      replay_ = 0;
      release_pending_ = 1;
      recording_ = 1;
      captured_events_ = 0;
      event_index_ = 0;
      captured_note_ons_ = 0;
      captured_notes_ = 0;
      playhead_ = 0;
      captured_length_ = 0;
      capture_position_ = 0;
      capture_tracker_.clear();
      status_.store(0, std::memory_order_release);
      break;
    case 2:
    case 3:
      // Command 2 only ends a recording and leaves a running replay alone; command 3 goes on to
      // replay the phrase if there is one.
      stop_recording();
      if (command == 3) {
        if (captured_events_ > 0 && captured_length_ > 0) {
          replay_ = 1;
          release_pending_ = 1;
          event_index_ = 0;
          playhead_ = 0;
        } else {
          status_.store(static_cast<uint32_t>(MidiStationStatus::nothing_captured), std::memory_order_release);
        }
      }
      break;
    default:
      // Commands 4 and 5 both stop replay and recording; 5 also forgets the captured phrase.
      replay_ = 0;
      release_pending_ = 1;
      stop_recording();
      if (command == 5) {
        captured_events_ = 0;
        event_index_ = 0;
        captured_note_ons_ = 0;
        captured_notes_ = 0;
        captured_length_ = 0;
        capture_position_ = 0;
        playhead_ = 0;
      }
      break;
  }
}

// real-time
void MidiStationEngine::forward_live_event(const BlockMidiEvent& event) noexcept {
  if (event.length == 3) {
    const size_t slot = note_slot(event);
    const uint8_t kind = event.data[0] & 0xf0;
    const size_t channel = event.data[0] & 0x0fu;
    if (is_note_on(event)) {
      if (live_held_[slot] < 65535) ++live_held_[slot];
    } else if (is_note_off(event)) {
      if (live_held_[slot] > 0) --live_held_[slot];
      // The key is up but replay still holds the same note, so the note-off is swallowed. Replay's
      // own note-off or release will end the note.
      if (replay_held_[slot] != 0) return;
    } else if (kind == 0xb0 && event.data[1] == 64) {
      // Pedal and bend are remembered so that release can return the synth to the player's
      // settings.
      live_sustain_[channel] = event.data[2];
    } else if (kind == 0xe0) {
      live_pitch_bend_[channel] = event.data[2] * 128u + event.data[1];
    } else if (kind == 0xb0 && (event.data[1] == 120 || event.data[1] == 123)) {
      // These messages silence the whole channel, replayed notes included, so both counts start
      // again from zero.
      std::fill_n(live_held_.begin() + static_cast<long>(channel * 128), 128, 0u);
      std::fill_n(replay_held_.begin() + static_cast<long>(channel * 128), 128, 0u);
    } else if (kind == 0xb0 && event.data[1] == 121) {
      live_sustain_[channel] = 0;
      // The reset has already put the pedal up, so nothing is left to restore.
      sustain_changed_[channel] = 0;
    }
  }
  if (out_count_ < kBlockMidiEventCapacity) out_[out_count_++] = event;
}

// real-time
void MidiStationEngine::forward_live_up_to(int32_t offset) noexcept {
  while (live_index_ < live_count_ && live_list_[live_index_].offset <= offset) forward_live_event(live_list_[live_index_++]);
}

// real-time: capacity was checked by the caller; false when the rules drop the entry.
bool MidiStationEngine::emit_generated(const BlockMidiEvent& source, int32_t offset) noexcept {
  BlockMidiEvent event = source;
  event.offset = offset;
  const uint8_t kind = event.data[0] & 0xf0;
  const size_t channel = event.data[0] & 0x0fu;
  if (event.length == 3) {
    const size_t slot = note_slot(event);
    if (is_note_on(event)) {
      // Counted before any drop rule applies, so the later note-off finds a matching count.
      if (replay_held_[slot] < 65535) ++replay_held_[slot];
      if (playing_ != 0) ++pattern_note_ons_;
    } else if (is_note_off(event)) {
      if (replay_held_[slot] > 0) --replay_held_[slot];
      // A live key still holds this note. Replay's count goes down but the note-off is not sent;
      // the live note-off will end the note.
      if (live_held_[slot] != 0) return false;
    } else if (kind == 0xb0) {
      if (event.data[1] == 64) {
        // Marks the pedal as moved by playback, which makes release send the live value again.
        sustain_changed_[channel] = 1;
      } else if (event.data[1] >= 120) {
        // Channel mode messages act on the whole channel and would also stop or reset the live
        // player's notes.
        return false;
      }
    } else if (kind == 0xe0) {
      pitch_changed_[channel] = 1;
    }
  } else if (kind == 0xb0 && event.length == 2 && event.data[1] >= 120) {
    return false;
  }
  out_[out_count_++] = event;
  --capacity_;
  return true;
}

// real-time
void MidiStationEngine::release_replay_notes(int32_t offset) noexcept {
  // Live events up to this offset go out first, so that live_held_ is current and the output stays
  // in offset order.
  forward_live_up_to(offset);
  bool left = false;
  for (size_t slot = 0; slot < replay_held_.size(); ++slot) {
    if (replay_held_[slot] == 0) continue;
    // Where a live key holds the note, only replay's claim is dropped. Elsewhere one note-off
    // clears the whole count: slot 188 becomes 0x81, note 60.
    if (live_held_[slot] != 0) {
      replay_held_[slot] = 0;
    } else if (capacity_ > 0) {
      out_[out_count_++] = BlockMidiEvent{offset, 3, {static_cast<uint8_t>(0x80 + slot / 128), static_cast<uint8_t>(slot % 128), 0}, 0};
      --capacity_;
      replay_held_[slot] = 0;
    } else {
      left = true;
    }
  }
  for (size_t channel = 0; channel < 16; ++channel) {
    if (sustain_changed_[channel] != 0) {
      if (capacity_ == 0) {
        left = true;
      } else {
        // The pedal returns to the live player's last value, so one that is held down stays down.
        out_[out_count_++] = BlockMidiEvent{offset, 3, {static_cast<uint8_t>(0xb0 + channel), 64, static_cast<uint8_t>(live_sustain_[channel] & 0x7f)}, 0};
        --capacity_;
        sustain_changed_[channel] = 0;
      }
    }
    if (pitch_changed_[channel] != 0) {
      if (capacity_ == 0) {
        left = true;
      } else {
        const uint32_t bend = live_pitch_bend_[channel];
        out_[out_count_++] = BlockMidiEvent{offset, 3, {static_cast<uint8_t>(0xe0 + channel), static_cast<uint8_t>(bend & 0x7f), static_cast<uint8_t>((bend >> 7) & 0x7f)}, 0};
        --capacity_;
        pitch_changed_[channel] = 0;
      }
    }
  }
  // What did not fit stays marked and is tried again at the start of the next block. Replay waits
  // until the flag is clear.
  release_pending_ = left ? 1 : 0;
}

// real-time: brings the synth to where a new version of the playing pattern stands at the playhead.
void MidiStationEngine::chase_transition() noexcept {
  while (live_index_ < live_count_ && live_list_[live_index_].offset == 0) forward_live_event(live_list_[live_index_++]);
  uint32_t reached = 0;
  while (reached < active_.event_count && active_.events[reached].position <= playhead_) ++reached;
  // Replay resumes with the first event after the playhead; the loop below works out what the
  // earlier ones add up to.
  event_index_ = reached;
  chase_velocity_.fill(0);
  // Each channel has 129 places, 0 to 127 for controllers and 128 for bend, so channel 1,
  // controller 7 is 136. The value -1 means the new version has not touched it by this point.
  chase_last_entry_.fill(-1);
  for (uint32_t index = 0; index < reached; ++index) {
    const BlockMidiEvent& event = active_.events[index].event;
    if (event.length != 3) continue;
    const uint8_t kind = event.data[0] & 0xf0;
    const size_t channel = event.data[0] & 0x0fu;
    if (is_note_on(event)) {
      // The last event wins, so after the walk a velocity above 0 means the note should be
      // sounding at the playhead.
      chase_velocity_[note_slot(event)] = event.data[2];
    } else if (is_note_off(event)) {
      chase_velocity_[note_slot(event)] = 0;
    } else if (kind == 0xb0 && event.data[1] < 120) {
      chase_last_entry_[channel * 129 + event.data[1]] = static_cast<int32_t>(index);
    } else if (kind == 0xe0) {
      chase_last_entry_[channel * 129 + 128] = static_cast<int32_t>(index);
    }
  }
  bool incomplete = false;
  for (size_t slot = 0; slot < replay_held_.size(); ++slot) {
    const uint8_t velocity = chase_velocity_[slot];
    // A note that both versions hold here is left to sound without a new attack, even if its
    // velocity differs.
    if ((replay_held_[slot] != 0) == (velocity != 0)) continue;
    if (velocity == 0 && live_held_[slot] != 0) {
      replay_held_[slot] = 0;
    } else if (capacity_ > 0) {
      const auto channel = static_cast<uint8_t>(slot / 128);
      const auto note = static_cast<uint8_t>(slot % 128);
      out_[out_count_++] = velocity != 0 ? three(static_cast<uint8_t>(0x90 + channel), note, velocity) : three(static_cast<uint8_t>(0x80 + channel), note, 0);
      --capacity_;
      replay_held_[slot] = velocity != 0 ? 1 : 0;
      if (velocity != 0) ++pattern_note_ons_;
    } else {
      incomplete = true;
    }
  }
  // Controllers wait until every note change has fitted into a block.
  if (!incomplete) {
    for (uint32_t index = 0; index < reached && !incomplete; ++index) {
      const BlockMidiEvent& event = active_.events[index].event;
      if (event.length != 3) continue;
      const uint8_t kind = event.data[0] & 0xf0;
      const size_t channel = event.data[0] & 0x0fu;
      const size_t controller = kind == 0xe0 ? 128 : event.data[1];
      // Only the last value of each controller before the playhead is sent, not the steps that led
      // to it.
      if ((kind != 0xb0 && kind != 0xe0) || chase_last_entry_[channel * 129 + controller] != static_cast<int32_t>(index)) continue;
      if (chased_[channel][controller] != 0) continue;
      if (capacity_ == 0) {
        incomplete = true;
        break;
      }
      out_[out_count_++] = BlockMidiEvent{0, 3, {event.data[0], event.data[1], event.data[2]}, 0};
      --capacity_;
      chased_[channel][controller] = 1;
      if (controller == 64) sustain_changed_[channel] = 1;
      if (controller == 128) pitch_changed_[channel] = 1;
    }
    for (size_t channel = 0; channel < 16 && !incomplete; ++channel) {
      // The old version moved the pedal and the new one has not set it by this point, so it
      // returns to the live value. Bend is handled the same way below.
      if (sustain_changed_[channel] != 0 && chase_last_entry_[channel * 129 + 64] < 0) {
        if (capacity_ == 0) {
          incomplete = true;
          break;
        }
        out_[out_count_++] = three(static_cast<uint8_t>(0xb0 + channel), 64, static_cast<uint8_t>(live_sustain_[channel] & 0x7f));
        --capacity_;
        sustain_changed_[channel] = 0;
      }
      if (pitch_changed_[channel] != 0 && chase_last_entry_[channel * 129 + 128] < 0) {
        if (capacity_ == 0) {
          incomplete = true;
          break;
        }
        const uint32_t bend = live_pitch_bend_[channel];
        out_[out_count_++] = three(static_cast<uint8_t>(0xe0 + channel), static_cast<uint8_t>(bend & 0x7f), static_cast<uint8_t>((bend >> 7) & 0x7f));
        --capacity_;
        pitch_changed_[channel] = 0;
      }
    }
  }
  // While this is set, replay and its playhead stand still. The next block works out the targets
  // anew, and what was already sent now matches and is skipped.
  transition_pending_ = incomplete ? 1 : 0;
}

// real-time
int32_t MidiStationEngine::processBlock(const BlockMidiEvent* live, uint32_t count, int32_t block_length, double sample_rate,
                                        double daw_tempo, BlockMidiEvent* output, bool transport_running,
                                        uint32_t range_answer) noexcept {
  // Cleared before the arguments are checked, so that a refused block reports no notes.
  pattern_note_ons_ = 0;
  daw_note_ons_ = 0;
  if (count > kBlockMidiEventCapacity || block_length < 1 || !std::isfinite(sample_rate) || sample_rate <= 0 ||
      (count > 0 && live == nullptr) || output == nullptr) {
    return -1;
  }
  block_counter_.fetch_add(1, std::memory_order_relaxed);
  // An unusable host tempo becomes 120, since the beat positions and lengths below depend on it.
  if (!std::isfinite(daw_tempo) || daw_tempo < 20 || daw_tempo > 400) daw_tempo = 120;
  // At 120 beats per minute and 48 kHz this is 120 / 2880000, or one beat every 24000 samples.
  const double daw_beats_per_sample = daw_tempo / (sample_rate * 60);
  out_ = output;
  out_count_ = 0;

  // Commands and lease come first, so muting and playback below act on this block's state. Capture
  // comes before the filter and so sees the live events as they arrived.
  take_lease_and_commands(daw_tempo);
  follow_transport_takeover(transport_running);
  capture_live(live, count, block_length, daw_beats_per_sample);
  filter_live(live, count, range_answer);
  if (transition_pending_ != 0 && playing_ != 0) {
    chase_transition();
  } else {
    transition_pending_ = 0;
  }
  if (release_pending_ != 0) release_replay_notes(0);
  replay_block(block_length, sample_rate, daw_beats_per_sample);
  // Sends the live events that playback did not already let through. The loop after it takes those
  // with an offset beyond the block, so none is held over.
  forward_live_up_to(block_length);
  while (live_index_ < live_count_) forward_live_event(live_list_[live_index_++]);

  // The lease runs in audio time: 512 samples at 48 kHz use up about 10.7 ms. If the controller
  // stops renewing it, the pattern ends by itself.
  lease_remaining_ = std::max(0.0, lease_remaining_ - block_length * 1000.0 / sample_rate);
  advance_capture(block_length * daw_beats_per_sample);
  count_output_notes(block_length * 1000.0 / sample_rate);
  publish_status();
  return static_cast<int32_t>(out_count_);
}

// real-time
void MidiStationEngine::take_lease_and_commands(double daw_tempo) noexcept {
  const uint64_t lease = lease_word_.exchange(kNothingNew, std::memory_order_acq_rel);
  // With no new word, the current lease simply goes on running down.
  if (lease != kNothingNew) {
    lease_generation_ = static_cast<uint32_t>(lease >> 32);
    lease_remaining_ = static_cast<uint32_t>(lease);
  }
  // Must follow the lease update, because a pattern is accepted only under its own lease. Commands
  // run last, so one that arrives in the same block overrides the pattern.
  accept_staged();
  if (playing_ != 0 && (lease_remaining_ <= 0 || lease_generation_ != active_.generation)) stop_pattern();
  run_commands(daw_tempo);
}

// real-time
void MidiStationEngine::follow_transport_takeover(bool transport_running) noexcept {
  // Replay of the captured phrase is held while the host's transport runs. Both the start and the
  // end of the hold release its notes and rewind, so it begins again from the top once the
  // transport stops.
  const uint8_t takeover = replay_ != 0 && transport_running ? 1 : 0;
  if (takeover != transport_takeover_) {
    release_pending_ = 1;
    playhead_ = 0;
    event_index_ = 0;
  }
  transport_takeover_ = takeover;
}

// real-time
void MidiStationEngine::capture_live(const BlockMidiEvent* live, uint32_t count, int32_t block_length,
                                     double daw_beats_per_sample) noexcept {
  for (uint32_t index = 0; index < count; ++index) {
    const BlockMidiEvent& event = live[index];
    if (is_note_on(event)) {
      ++daw_note_ons_;
      // The top bit pattern is never zero, so 0 can mean no note yet. Channel 0, note 60, velocity
      // 100 gives 0x01003c64.
      last_daw_note_on_.store(0x01000000u + (event.data[0] & 0x0fu) * 0x10000u + (event.data[1] & 0x7fu) * 0x100u + (event.data[2] & 0x7fu),
                              std::memory_order_relaxed);
    }
    if (recording_ == 0 || event.length < 2 || event.length > 3 || event.data[0] < 0x80 || event.data[0] > 0xef) continue;
    // Events beyond the beat limit are skipped here; advance_capture ends the recording when the
    // block is done.
    if (event.offset * daw_beats_per_sample + capture_position_ >= kCaptureBeatLimit) continue;
    if (captured_events_ == kCaptureCapacity) {
      // A full store ends the recording but keeps what it holds, with a length that reaches the
      // end of this block.
      recording_ = 0;
      captured_length_ = capture_position_ + block_length * daw_beats_per_sample;
      status_.store(static_cast<uint32_t>(MidiStationStatus::capture_limit), std::memory_order_release);
      continue;
    }
    const int32_t offset = std::clamp(event.offset, 0, block_length - 1);
    // Positions are kept in beats, so a replay follows the host's tempo at that time, not the one
    // the phrase was recorded at.
    capture_[captured_events_++] = CapturedMidiEvent{offset * daw_beats_per_sample + capture_position_, event};
    if (is_note_on(event)) {
      ++captured_note_ons_;
      captured_notes_ = shift_note(captured_notes_, event.data[1]);
    }
  }
}

// real-time
void MidiStationEngine::filter_live(const BlockMidiEvent* live, uint32_t count, uint32_t range_answer) noexcept {
  // Muting needs an answer that names the pattern now playing, so a late answer meant for an
  // earlier one has no effect.
  const bool muted = playing_ != 0 && range_answer != 0 && range_answer == active_.generation;
  live_list_ = live;
  // The filter may point live_list_ at its own buffer, so only live_list_ and live_count_ are used
  // from here on, not the arguments.
  live_count_ = filter_.process(live_list_, count, muted);
  live_index_ = 0;
  takeover_active_.store(muted ? 1 : 0, std::memory_order_relaxed);
  // Generated events get what the live ones leave over, which reserves room for each live event
  // still to be forwarded.
  capacity_ = kBlockMidiEventCapacity - live_count_;
}

// real-time
void MidiStationEngine::replay_block(int32_t block_length, double sample_rate, double daw_beats_per_sample) noexcept {
  if ((replay_ == 0 && playing_ == 0) || transport_takeover_ != 0 || release_pending_ != 0 || transition_pending_ != 0) {
    return;
  }
  const bool pattern = playing_ != 0;
  const CapturedMidiEvent* entries = pattern ? active_.events.data() : capture_.data();
  const uint32_t entry_count = pattern ? active_.event_count : captured_events_;
  const double length = pattern ? active_.length : captured_length_;
  // A pattern runs at its own tempo, a captured phrase at the host's.
  const double beats_per_sample = pattern ? active_.tempo / (sample_rate * 60) : daw_beats_per_sample;
  const double block_beats = block_length * beats_per_sample;

  uint32_t reached = 0;
  uint32_t passes = 0;
  double consumed = 0;
  while ((replay_ != 0 || playing_ != 0) && consumed < block_beats) {
    // Each turn ends at the loop end or the block end, whichever is nearer. With length 4,
    // playhead 3.9 and a block of 0.2 beats, the first turn covers 0.1 and the second plays 0.1
    // from the start.
    const double span = std::min(length - playhead_, block_beats - consumed);
    while (event_index_ < entry_count && entries[event_index_].position < playhead_ + span) {
      if (++reached > kBlockMidiEventCapacity) {
        stop_everything(MidiStationStatus::block_capacity);
        return;
      }
      const CapturedMidiEvent& entry = entries[event_index_];
      // Beats already played in this block are added to the distance from the playhead. After a
      // wrap at 0.1, an event at 0.05 lies 0.15 beats into the block, or 3600 samples at 24000 a
      // beat.
      const int32_t offset = clamp_offset((entry.position + consumed - playhead_) / beats_per_sample, block_length);
      forward_live_up_to(offset);
      // The entry is not consumed, so unless the pass ends first, the next block finds it behind
      // the playhead and sends it at offset 0.
      if (capacity_ == 0) break;
      (void)emit_generated(entry.event, offset);  // dropped entries are consumed all the same
      ++event_index_;
    }
    playhead_ += span;
    consumed += span;
    if (playhead_ >= length) {
      // A very short loop could wrap again and again within one block; the limit bounds the work
      // on the audio thread.
      if (++passes > kBlockPassLimit) {
        stop_everything(MidiStationStatus::block_capacity);
        return;
      }
      if (playing_ != 0 && active_.loop == 0) {
        // Tells the controller that this pattern ended and keeps accept_staged from starting the
        // same generation again.
        finished_generation_.store(active_.generation, std::memory_order_release);
        playing_ = 0;
      }
      playhead_ = 0;
      event_index_ = 0;
      // Notes still held at the end of a pass are released, so none hangs over into the next. If
      // the end falls on the block's edge, the release runs at the start of the next block.
      release_pending_ = 1;
      if (consumed < block_beats) release_replay_notes(clamp_offset(consumed / beats_per_sample, block_length));
    }
    if (release_pending_ != 0) return;
  }
}

// real-time
void MidiStationEngine::advance_capture(double daw_block_beats) noexcept {
  if (recording_ != 0) {
    capture_position_ += daw_block_beats;
    if (capture_position_ >= kCaptureBeatLimit) {
      recording_ = 0;
      captured_length_ = kCaptureBeatLimit;
    }
  }
  uint32_t expected_export = 0;
  // Runs once per take, after recording has ended. If the controller has not yet collected the
  // previous export, the state is not 0 and the attempt repeats in the next block.
  if (export_id_ != 0 && recording_ == 0 && exported_ == 0 &&
      export_state_.compare_exchange_strong(expected_export, 1, std::memory_order_acquire)) {
    export_.id = export_id_;
    export_.event_count = std::min(captured_events_, kPatternCapacity);
    export_.length = captured_length_;
    export_.tempo = capture_tempo_;
    // Marked when the record holds less than was played: either the phrase exceeds its room or the
    // capture store itself filled up.
    export_.truncated = captured_events_ > kPatternCapacity || status() == MidiStationStatus::capture_limit ? 1 : 0;
    std::copy_n(capture_.begin(), export_.event_count, export_.events.begin());
    exported_ = 1;
    export_state_.store(2, std::memory_order_release);
  }
}

// real-time
void MidiStationEngine::count_output_notes(double block_milliseconds) noexcept {
  since_last_note_on_ = std::min(60000.0, since_last_note_on_ + block_milliseconds);
  for (uint32_t index = 0; index < out_count_; ++index) {
    if (!is_note_on(out_[index])) continue;
    // The count stops at its ceiling instead of wrapping to a small number.
    if (output_note_ons_ < kSaturatedNoteOns) ++output_note_ons_;
    since_last_note_on_ = 0;
    output_notes_ = shift_note(output_notes_, out_[index].data[1]);
  }
}

// real-time
void MidiStationEngine::publish_status() noexcept {
  // Mode 0 is idle with nothing captured, 2 idle with a phrase, 3 replaying, and 4 a replay held
  // back by the host's transport.
  uint32_t mode = 0;
  if (playing_ != 0) {
    mode = 5;
  } else if (recording_ != 0) {
    mode = 1;
  } else if (replay_ != 0) {
    mode = transport_takeover_ != 0 ? 4 : 3;
  } else if (captured_events_ > 0) {
    mode = 2;
  }
  const bool pattern = playing_ != 0;
  const double beats = std::min(kCaptureBeatLimit, recording_ != 0 ? capture_position_ : captured_length_);
  // The order must match the fields read_snapshot builds. The sixth word drops the tempo's
  // fraction to make room for the loop bit: 120.7 with loop gives 241.
  const std::array<uint64_t, 13> words{
      mode,
      pattern ? active_.generation : 0u,
      pattern ? beats_word(active_.window_start + playhead_) : 0u,
      pattern ? beats_word(active_.window_start) : 0u,
      pattern ? beats_word(active_.window_start + active_.length) : 0u,
      pattern ? 2u * static_cast<uint32_t>(std::clamp(active_.tempo, 0.0, 1e6)) + (active_.loop != 0 ? 1u : 0u) : 0u,
      captured_events_,
      captured_note_ons_,
      captured_notes_,
      static_cast<uint32_t>(std::max(0.0, beats) * 100),
      output_note_ons_,
      output_notes_,
      static_cast<uint32_t>(since_last_note_on_)};
  // Makes the counter odd, and the fence keeps the word stores from appearing before that. The
  // last add makes it even again and releases the words to readers.
  snapshot_sequence_.fetch_add(1, std::memory_order_acq_rel);
  std::atomic_thread_fence(std::memory_order_release);
  for (size_t index = 0; index < words.size(); ++index) snapshot_words_[index].store(words[index], std::memory_order_relaxed);
  snapshot_sequence_.fetch_add(1, std::memory_order_release);
}

}  // namespace brindlex::midi_station
