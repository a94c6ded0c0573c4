#pragma once
// The message-thread half of the MIDI station: once per processor timer tick it keeps the audition
// station and the audio thread's engine in step, in a fixed order (what the station is told first
// decides what it answers next). The station sits behind an interface so that the order can be
// held to with a station of any kind.

#include "brindlex/midi_station/composed_pattern.hpp"
#include "brindlex/midi_station/midi_station_engine.hpp"
#include "brindlex/midi_station/midi_station_output_meter.hpp"

#include <cstdint>
#include <span>
#include <string>

namespace brindlex::midi_station {

struct StationEngineState {
  uint32_t output_note_ons = 0;
  uint64_t output_notes = 0;
  uint32_t captured_note_ons = 0;
  uint64_t captured_notes = 0;
  bool recording = false;
  bool engine_alive = false;
  uint32_t since_last_note_on = 0;  // milliseconds
};

struct StationPlayback {
  uint32_t active_generation = 0;
  uint32_t sequence = 0;
  uint32_t playhead = 0;  // 1/4096 beat
  uint32_t window_start = 0;
  uint32_t window_end = 0;
  uint32_t tempo = 0;
  bool loop = false;
};

struct StationCapturedEvent {
  double position = 0;  // beats
  uint8_t data[3]{};
};

struct StationLease {
  uint64_t lease = 0;  // generation << 32 | milliseconds
  bool pattern_delivered = false;
};

// The audition station as the controller drives it.
class AuditionStation {
 public:
  virtual ~AuditionStation() = default;
  // transport: 0 none (or the engine is not alive), 1 stopped, 2 playing or recording.
  virtual uint32_t host_transport(uint32_t transport, uint32_t hear_locally_word, uint32_t takeover_active) = 0;
  // The meter's values, or null when they could not be read; the answer enables the meter.
  virtual uint8_t music_status(const MidiStationOutputReading* meter, uint32_t last_daw_note_on) = 0;
  virtual void note_status(const StationEngineState& state) = 0;
  virtual void report_playback(const StationPlayback* playback) = 0;
  // `next` (null while the engine's staging area is taken) receives a composed pattern to stage.
  virtual StationLease take_pattern(ComposedPattern* next, uint32_t active_generation, uint32_t finished_generation) = 0;
  // A command for the engine, 0 for none.
  virtual uint32_t sync_replay(uint32_t snapshot_mode, const std::string& status_text) = 0;
  // A capture request for the engine (export id << 32 | kind), 0 for none.
  virtual uint64_t take_record_command(bool capture_request_free) = 0;
  virtual void deliver_recording(uint32_t export_id, std::span<const StationCapturedEvent> events, double length, double tempo,
                       bool truncated) = 0;
};

inline constexpr uint32_t kStationLeaseLimitMilliseconds = 3000;
inline constexpr double kEngineAliveMilliseconds = 1500;
inline constexpr const char* kWaitingForEngineText =
    "Waiting for DAW audio engine. Transport may be stopped; the audio device must remain active.";

// The status line that the station shows, from the engine's snapshot and status.
std::string station_status_text(const MidiStationSnapshot& snapshot, MidiStationStatus status, bool engine_alive);

class MidiStationController {
 public:
  MidiStationController(MidiStationEngine& engine, MidiStationOutputMeter& meter) : engine_(engine), meter_(meter) {}

  // One tick (message thread). `transport` as for host_transport; `now` in milliseconds of a monotonic
  // clock. The result is the station's range answer for the audio thread.
  uint32_t tick(AuditionStation& station, uint32_t transport, uint32_t hear_locally_word, double now);

  // A command for the engine (from the editor); offered at the next tick until the engine takes it.
  // The word holds the station's number for it, as sync_replay hands one over too.
  void set_pending_command(MidiStationCommand command) noexcept { pending_command_ = static_cast<uint32_t>(command); }
  uint32_t pending_command() const noexcept { return pending_command_; }
  // The station was reopened: what it asked for no longer stands.
  void forget_station() noexcept;
  bool engine_alive() const noexcept { return engine_alive_; }
  const std::string& status_text() const noexcept { return status_text_; }

 private:
  bool read_snapshot(MidiStationSnapshot& snapshot, uint32_t& sequence) const;
  void offer_pending_command();

  MidiStationEngine& engine_;
  MidiStationOutputMeter& meter_;
  uint64_t last_block_counter_ = 0;
  double block_counter_changed_at_ = 0;
  bool engine_alive_ = false;
  uint32_t pending_command_ = 0;
  MidiStationSnapshot snapshot_{};
  std::string status_text_;
  ComposedPattern next_pattern_{};
  MidiExportRecord export_{};
};

}  // namespace brindlex::midi_station
