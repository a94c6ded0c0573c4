#pragma once
// The audio-thread half of the MIDI station: captures a phrase of the live MIDI, replays it in a
// loop while the transport is stopped, and plays composed patterns for as long as the controller
// keeps renewing a lease. The controller reaches it only through the atomic words, the staging
// and export areas and the snapshot below. It is large: create it on the heap, once.

#include "brindlex/base/error.hpp"
#include "brindlex/c_abi/block_records.h"
#include "brindlex/midi_station/live_midi_filter.hpp"

#include <array>
#include <atomic>
#include <cstdint>
#include <string>

namespace brindlex::midi_station {

struct CapturedMidiEvent {
  double position = 0;  // beats
  BlockMidiEvent event{};
};

inline constexpr uint32_t kCaptureCapacity = 16384;
inline constexpr double kCaptureBeatLimit = 32;
inline constexpr double kMinimumCapturedLength = 0.015625;
inline constexpr uint32_t kPatternCapacity = 384;
inline constexpr uint32_t kBlockPassLimit = 256;

// A composed pattern; positions are relative to the window start, sorted, and at equal positions
// note-offs come first, then other messages, then note-ons.
struct MidiPattern {
  uint32_t generation = 0;
  uint32_t event_count = 0;
  double tempo = 120;
  double length = 4;
  double window_start = 0;
  uint8_t loop = 1;
  std::array<CapturedMidiEvent, kPatternCapacity> events{};
};

enum class PatternMessage : uint8_t { note_off, note_on, poly_pressure, controller, program_change, channel_pressure, pitch_bend };

struct PatternEventError {
  enum class Kind : uint8_t { position_not_finite, channel_out_of_range, key_out_of_range, value_out_of_range };
  Kind kind;
  int32_t value;
  [[nodiscard]] std::string text() const;
};

// A pattern entry whose data bytes are all 0-127: a key or controller number of 128 or more would
// write a byte that a synth reads as a status byte. Pitch bend takes 0-16383 in `value`.
[[nodiscard]] base::Result<CapturedMidiEvent, PatternEventError> make_pattern_event(double position, PatternMessage message,
                                                                                    int32_t channel, int32_t key, int32_t value);

struct MidiExportRecord {
  uint32_t id = 0;
  uint32_t event_count = 0;
  double length = 0;
  double tempo = 0;
  uint8_t truncated = 0;
  std::array<CapturedMidiEvent, kPatternCapacity> events{};
};

enum class MidiStationStatus : uint32_t {
  none = 0,
  nothing_captured = 1,
  capture_limit = 2,
  block_capacity = 3,
  pattern_refused = 4,
};

enum class MidiStationCommand : uint32_t { start_capture = 1, stop_capture = 2, stop_capture_and_replay = 3, stop_replay = 4, stop_and_clear = 5 };

struct MidiStationSnapshot {
  uint32_t mode = 0;
  uint32_t active_generation = 0;
  uint32_t playhead = 0;
  uint32_t window_start = 0;
  uint32_t window_end = 0;
  uint32_t tempo_and_loop = 0;
  uint32_t captured_events = 0;
  uint32_t captured_note_ons = 0;
  uint64_t captured_notes = 0;
  uint32_t captured_beats = 0;
  uint32_t output_note_ons = 0;
  uint64_t output_notes = 0;
  uint32_t since_last_note_on = 0;
  friend bool operator==(const MidiStationSnapshot&, const MidiStationSnapshot&) = default;
};

class MidiStationEngine {
 public:
  MidiStationEngine() noexcept;

  // real-time: the number of events written to `output` (room for 256), or -1 for a refused block.
  int32_t processBlock(const BlockMidiEvent* live, uint32_t count, int32_t block_length, double sample_rate, double daw_tempo,
                       BlockMidiEvent* output, bool transport_running, uint32_t range_answer) noexcept;
  // Only with the process gate closed: no block may run meanwhile.
  void reset() noexcept;

  // Controller side. Each returns false when the word or area is busy.
  bool post_command(MidiStationCommand command) noexcept;
  bool post_capture_request(uint32_t export_id, uint32_t kind) noexcept;
  void grant_lease(uint32_t generation, uint32_t milliseconds) noexcept;
  bool stage_pattern(const MidiPattern& pattern) noexcept;
  bool take_export(MidiExportRecord& record) noexcept;
  // One attempt: false when a publication overlapped the copy. `sequence` is the publication's
  // counter, which the station uses to tell a fresh playback position from a repeated one.
  bool read_snapshot(MidiStationSnapshot& snapshot) const noexcept;
  bool read_snapshot(MidiStationSnapshot& snapshot, uint32_t& sequence) const noexcept;
  bool staging_free() const noexcept { return staging_state_.load(std::memory_order_acquire) == 0; }
  bool capture_request_free() const noexcept { return capture_request_.load(std::memory_order_acquire) == 0; }
  MidiStationStatus status() const noexcept { return static_cast<MidiStationStatus>(status_.load(std::memory_order_acquire)); }
  uint32_t finished_generation() const noexcept { return finished_generation_.load(std::memory_order_acquire); }

  // Audio thread: values the block path and the meter read.
  bool replay_running() const noexcept { return replay_ != 0; }
  // The playing pattern's generation, 0 when none plays (as the snapshot shows it).
  uint32_t active_generation() const noexcept { return playing_ != 0 ? active_.generation : 0; }
  bool playing() const noexcept { return playing_ != 0; }
  bool recording() const noexcept { return recording_ != 0; }
  // These three are also read by the controller, so they are atomic (relaxed: each is one value).
  bool takeover_active() const noexcept { return takeover_active_.load(std::memory_order_relaxed) != 0; }
  uint32_t pattern_note_ons() const noexcept { return pattern_note_ons_; }
  uint32_t daw_note_ons() const noexcept { return daw_note_ons_; }
  uint32_t last_daw_note_on() const noexcept { return last_daw_note_on_.load(std::memory_order_relaxed); }
  uint64_t block_counter() const noexcept { return block_counter_.load(std::memory_order_relaxed); }
  uint32_t captured_events() const noexcept { return captured_events_; }
  double captured_length() const noexcept { return captured_length_; }
  double capture_position() const noexcept { return capture_position_; }
  const CapturedMidiEvent& captured(uint32_t index) const noexcept { return capture_[index]; }
  double lease_remaining() const noexcept { return lease_remaining_; }
  // real-time: the trackers see a block whose MIDI did not go through the engine.
  void observe_unqueued(const uint8_t* data, int length, bool block_midi_goes_on) noexcept;
  const MidiStateTracker& live_tracker() const noexcept { return filter_.live_state(); }
  const MidiStateTracker& capture_tracker() const noexcept { return capture_tracker_; }

 private:
  // real-time helpers of processBlock
  // The steps of a block, in order.
  void take_lease_and_commands(double daw_tempo) noexcept;
  void follow_transport_takeover(bool transport_running) noexcept;
  void capture_live(const BlockMidiEvent* live, uint32_t count, int32_t block_length, double daw_beats_per_sample) noexcept;
  void filter_live(const BlockMidiEvent* live, uint32_t count, uint32_t range_answer) noexcept;
  void replay_block(int32_t block_length, double sample_rate, double daw_beats_per_sample) noexcept;
  void advance_capture(double daw_block_beats) noexcept;
  void count_output_notes(double block_milliseconds) noexcept;

  void accept_staged() noexcept;
  void run_commands(double daw_tempo) noexcept;
  void stop_pattern() noexcept;
  void stop_recording() noexcept;
  void stop_everything(MidiStationStatus status) noexcept;
  void forward_live_event(const BlockMidiEvent& event) noexcept;
  void forward_live_up_to(int32_t offset) noexcept;
  bool emit_generated(const BlockMidiEvent& event, int32_t offset) noexcept;
  void release_replay_notes(int32_t offset) noexcept;
  void chase_transition() noexcept;
  void publish_status() noexcept;

  // per block
  uint32_t pattern_note_ons_ = 0;
  uint32_t daw_note_ons_ = 0;
  BlockMidiEvent* out_ = nullptr;
  uint32_t out_count_ = 0;
  uint32_t capacity_ = 0;
  const BlockMidiEvent* live_list_ = nullptr;
  uint32_t live_count_ = 0;
  uint32_t live_index_ = 0;

  std::atomic<uint32_t> last_daw_note_on_{0};
  std::atomic<uint8_t> takeover_active_{0};
  std::atomic<uint64_t> block_counter_{0};

  std::array<CapturedMidiEvent, kCaptureCapacity> capture_{};
  uint32_t captured_events_ = 0;
  uint32_t captured_note_ons_ = 0;
  uint64_t captured_notes_ = 0;
  uint8_t recording_ = 0;
  double capture_position_ = 0;
  double captured_length_ = 0;
  uint32_t export_id_ = 0;
  uint8_t exported_ = 0;
  double capture_tempo_ = 120;

  uint8_t replay_ = 0;
  uint8_t transport_takeover_ = 0;
  uint8_t playing_ = 0;
  uint8_t release_pending_ = 0;
  uint8_t transition_pending_ = 0;
  double playhead_ = 0;
  uint32_t event_index_ = 0;
  MidiPattern active_{};
  MidiPattern staged_{};
  std::atomic<uint32_t> staging_state_{0};
  std::array<std::array<uint8_t, 129>, 16> chased_{};
  std::atomic<uint32_t> finished_generation_{0};
  std::atomic<uint64_t> lease_word_{~uint64_t{0}};
  uint32_t lease_generation_ = 0;
  double lease_remaining_ = 0;

  std::array<uint32_t, 16 * 128> live_held_{};
  std::array<uint32_t, 16 * 128> replay_held_{};
  std::array<uint32_t, 16> live_sustain_{};
  std::array<uint32_t, 16> live_pitch_bend_{};
  std::array<uint8_t, 16> sustain_changed_{};
  std::array<uint8_t, 16> pitch_changed_{};
  LiveMidiFilter filter_;
  MidiStateTracker capture_tracker_;

  std::atomic<uint32_t> command_{0};
  std::atomic<uint64_t> capture_request_{0};
  std::atomic<uint32_t> export_state_{0};
  MidiExportRecord export_{};
  std::atomic<uint32_t> status_{0};
  uint32_t output_note_ons_ = 0;
  uint64_t output_notes_ = 0;
  double since_last_note_on_ = 60000;

  // Scratch of the transition chase, kept here so that the audio thread's stack stays small.
  std::array<uint8_t, 16 * 128> chase_velocity_{};
  std::array<int32_t, 16 * 129> chase_last_entry_{};

  std::atomic<uint32_t> snapshot_sequence_{0};
  std::array<std::atomic<uint64_t>, 13> snapshot_words_{};
};

}  // namespace brindlex::midi_station
