/*
 * Runs the controller's side of the station: each tick reads what the audio thread published,
 * reports it to the audition station, and carries the station's commands, leases and patterns back
 * to the engine. Nothing here waits for the audio thread; a read that fails or a slot that is
 * taken is left for a later tick. The lease is granted before the pattern is staged, because the
 * engine refuses a pattern whose generation holds no running lease.
 */
#include "brindlex/midi_station/midi_station_controller.hpp"

#include <algorithm>
#include <array>
#include <charconv>

namespace brindlex::midi_station {
namespace {

// A read fails when the audio thread publishes during the copy. After three failures the tick goes
// on without a new reading.
constexpr int kReadAttempts = 3;
// These two must match the mode numbers the engine writes in publish_status.
constexpr uint32_t kRecordingMode = 1;
constexpr uint32_t kPatternMode = 5;

std::string one_decimal(double value) {
  std::array<char, 32> text{};
  const auto written = std::to_chars(text.data(), text.data() + text.size(), value, std::chars_format::fixed, 1);
  return std::string(text.data(), written.ptr);
}

std::string note_name(uint32_t note) {
  static constexpr std::array<const char*, 12> kNames{"C", "C#", "D", "D#", "E", "F", "F#", "G", "G#", "A", "A#", "B"};
  // Note 60 gives 60 % 12 = 0 and 60 / 12 - 1 = 4, so C4. The cast to int comes before the
  // subtraction because notes 0 to 11 are in octave -1.
  return std::string(kNames[note % 12]) + std::to_string(static_cast<int>(note / 12) - 1);
}

}  // namespace

std::string station_status_text(const MidiStationSnapshot& snapshot, MidiStationStatus status, bool engine_alive) {
  // This comes first because a stopped engine's last status and snapshot are out of date.
  if (!engine_alive) return kWaitingForEngineText;
  switch (status) {
    case MidiStationStatus::nothing_captured: return "Capture a phrase before playing replay.";
    case MidiStationStatus::capture_limit: return "Capture event limit reached; phrase retained.";
    case MidiStationStatus::block_capacity: return "Replay stopped: MIDI block capacity reached. Live MIDI retained.";
    case MidiStationStatus::pattern_refused: return "MIDI station playback expired or capture/replay was busy.";
    case MidiStationStatus::none: break;
  }
  if (snapshot.mode == kPatternMode) return "Playing composed MIDI pattern on this synth.";
  // captured_beats counts hundredths of a beat: 1650 is shown as 16.5 beats.
  std::string text = std::to_string(snapshot.captured_note_ons) + " notes / " + std::to_string(snapshot.captured_events) +
                     " events, " + one_decimal(snapshot.captured_beats / 100.0) + " beats";
  if (snapshot.captured_notes != 0) {
    text += " | ";
    // The word holds up to eight notes with the newest in the low byte, so counting down from byte
    // 7 prints the oldest first. Each byte is the note plus 1, and 0 is an empty place: 61 prints
    // as C4.
    for (int byte = 7; byte >= 0; --byte) {
      const auto value = static_cast<uint32_t>((snapshot.captured_notes >> (byte * 8)) & 0xffu);
      if (value != 0) text += note_name(value - 1) + " ";
    }
  } else if (snapshot.mode == kRecordingMode) {
    text += " | Waiting for incoming DAW MIDI";
  }
  return text;
}

// Drops a command that still waits here; one already posted to the engine will run.
void MidiStationController::forget_station() noexcept { pending_command_ = 0; }

bool MidiStationController::read_snapshot(MidiStationSnapshot& snapshot, uint32_t& sequence) const {
  for (int attempt = 0; attempt < kReadAttempts; ++attempt) {
    if (engine_.read_snapshot(snapshot, sequence)) return true;
  }
  return false;
}

void MidiStationController::offer_pending_command() {
  // The command is forgotten only once the engine's slot took it; otherwise it stays for the next
  // tick.
  if (pending_command_ != 0 && engine_.post_command(static_cast<MidiStationCommand>(pending_command_))) pending_command_ = 0;
}

uint32_t MidiStationController::tick(AuditionStation& station, uint32_t transport, uint32_t hear_locally_word, double now) {
  // Liveness: the audio thread counts its blocks; a counter that stood still for 1.5 s means no
  // audio engine runs us (a stopped device, or a host that stops calling when the transport stops).
  const uint64_t counter = engine_.block_counter();
  if (counter != last_block_counter_) {
    last_block_counter_ = counter;
    block_counter_changed_at_ = now;
  }
  // A counter of 0 means that no block was ever processed, which does not count as alive however
  // recent the change time is.
  engine_alive_ = counter != 0 && now - block_counter_changed_at_ <= kEngineAliveMilliseconds;

  const uint32_t range =
      station.host_transport(engine_alive_ ? transport : 0, hear_locally_word, engine_.takeover_active() ? 1u : 0u);

  MidiStationOutputReading reading{};
  bool readable = false;
  for (int attempt = 0; attempt < kReadAttempts && !readable; ++attempt) {
    uint32_t meter_sequence = 0;
    readable = meter_.read(reading, meter_sequence) && meter_sequence != 0;  // 0: never published
  }
  // The station's answer decides whether the meter goes on measuring. It gets a null reading when
  // nothing was published or no attempt gave a steady copy.
  meter_.set_enabled(station.music_status(readable ? &reading : nullptr, engine_.last_daw_note_on()) != 0);

  MidiStationSnapshot snapshot{};
  uint32_t sequence = 0;
  if (read_snapshot(snapshot, sequence)) {
    // When the read fails, snapshot_ keeps the previous tick's values, and the status text and
    // take_pattern below work from those.
    snapshot_ = snapshot;
    station.note_status(StationEngineState{snapshot.output_note_ons, snapshot.output_notes, snapshot.captured_note_ons,
                                         snapshot.captured_notes, snapshot.mode == kRecordingMode, engine_alive_,
                                         snapshot.since_last_note_on});
  }
  status_text_ = station_status_text(snapshot_, engine_.status(), engine_alive_);

  // Read again: the position must be as fresh as the tick allows, not the configure's copy.
  if (read_snapshot(snapshot, sequence) && snapshot.active_generation != 0) {
    // tempo_and_loop is twice the whole tempo plus the loop bit: 241 means tempo 120, looping.
    const StationPlayback playback{snapshot.active_generation, sequence, snapshot.playhead, snapshot.window_start,
                                   snapshot.window_end, snapshot.tempo_and_loop / 2, (snapshot.tempo_and_loop & 1u) != 0};
    station.report_playback(&playback);
  } else {
    station.report_playback(nullptr);
  }

  // next_pattern_ is offered for filling only while the engine could take a new pattern.
  const StationLease lease = station.take_pattern(engine_.staging_free() ? &next_pattern_ : nullptr,
                                                  snapshot_.active_generation, engine_.finished_generation());

  if (pending_command_ != 0) {
    offer_pending_command();
  } else {
    // A new command is asked for only when none is waiting, so an unposted one is not overwritten.
    pending_command_ = station.sync_replay(snapshot_.mode, status_text_);
    offer_pending_command();
  }
  if (const uint64_t request = station.take_record_command(engine_.capture_request_free()); request != 0) {
    static_cast<void>(engine_.post_capture_request(static_cast<uint32_t>(request >> 32), static_cast<uint32_t>(request)));
  }

  if (engine_.take_export(export_)) {
    std::array<StationCapturedEvent, kPatternCapacity> events{};
    size_t count = 0;
    for (uint32_t index = 0; index < std::min(export_.event_count, kPatternCapacity); ++index) {
      const CapturedMidiEvent& entry = export_.events[index];
      // StationCapturedEvent has three data bytes, so two-byte messages such as program change and
      // channel pressure are left out.
      if (entry.event.length != 3) continue;
      events[count++] = StationCapturedEvent{entry.position, {entry.event.data[0], entry.event.data[1], entry.event.data[2]}};
    }
    station.deliver_recording(export_.id, std::span<const StationCapturedEvent>(events.data(), count), export_.length, export_.tempo,
                    export_.truncated != 0);
  }

  const auto generation = static_cast<uint32_t>(lease.lease >> 32);
  // The lease word holds the generation in its upper half and the milliseconds in its lower half.
  // Granting 0 ms makes the engine stop its pattern at the next block.
  const auto milliseconds = std::min(static_cast<uint32_t>(lease.lease), kStationLeaseLimitMilliseconds);
  engine_.grant_lease(generation, milliseconds);

  if (lease.pattern_delivered && engine_.staging_free()) static_cast<void>(load_composed_pattern(engine_, next_pattern_));
  return range;
}

}  // namespace brindlex::midi_station
