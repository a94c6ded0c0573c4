#pragma once
// The MIDI station: where browsers' audition requests (from the daemon, through the provider
// connection) meet the processor's timer. Browsers are told apart only by their request ticket.
// One mutex guards the whole state: the provider thread holds it while it answers one request, the
// processor's timer for each host operation. Every refusal is an "unavailable" answer, never a
// failure of the connection.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "brindlex/base/monotonic_clock.hpp"
#include "brindlex/plugin_bridge/audition.hpp"
#include "brindlex/plugin_bridge/midi_pattern.hpp"
#include "brindlex/plugin_host/audition/recording_pattern.hpp"

namespace brindlex::plugin_host::audition {

using StationTime = base::MonotonicInstant;

// The records the processor exchanges with the station (the C interface's layouts).
struct StationPlaybackReport {
  std::uint32_t lease = 0;
  std::uint32_t sequence = 0;
  std::uint32_t position = 0;
  std::uint32_t window_start = 0;
  std::uint32_t window_end = 0;
  std::uint32_t tempo = 0;
  std::uint32_t playing = 0;
};

struct StationMusicSample {
  std::uint32_t block = 0;  // changes with every new sample
  std::uint32_t generation = 0;
  std::uint32_t sent = 0;
  std::uint32_t incoming = 0;
  std::uint32_t frames = 0;
  std::uint32_t peak_ppm = 0;
  std::uint32_t rms_ppm = 0;
};

inline constexpr std::size_t kStationPatternNotes = 128;
inline constexpr std::size_t kStationPatternPoints = 128;
inline constexpr std::uint8_t kStationPitchBendController = 128;

struct StationPatternNote {
  std::uint8_t note = 0;
  std::uint8_t velocity = 0;
  std::uint8_t channel = 1;  // 1..16
  std::uint8_t reserved = 0;
  double start = 0.0;   // steps
  double length = 0.0;  // steps
};

struct StationPatternPoint {
  double step = 0.0;
  std::uint16_t value = 0;
  std::uint8_t channel = 1;
  std::uint8_t controller = 0;  // kStationPitchBendController for pitch bend
};

struct StationPattern {
  std::uint32_t tempo = 0;
  std::uint32_t note_count = 0;
  std::uint32_t lease = 0;
  std::uint32_t steps = 0;
  std::uint32_t point_count = 0;
  std::uint32_t repeat = 1;
  double window_start = 0.0;
  double window_end = 0.0;
  StationPatternNote notes[kStationPatternNotes];
  StationPatternPoint points[kStationPatternPoints];
};

// The station's whole state; every member starts empty, zero or false.
struct MidiStationState {
  struct Participant {
    std::string ticket;
    std::string name;
    bool capture = false;
    std::string state;  // "pending", "starting", "ready", "declined", "cancelled"
    std::optional<std::string> link;
    std::optional<std::string> error;
    bool prompt_shown = false;
  };
  struct Lease {
    std::string owner;
    std::optional<plugin_bridge::MidiPattern> pending;
    std::optional<plugin_bridge::PlaybackWindow> window;
    bool pattern_only = false;
    std::int32_t monitor_at_start = 0;
    StationTime deadline{};
    std::uint32_t generation = 0;
  };
  struct Recorded {
    StationTime at{};
  };
  struct Transport {
    StationTime at{};
    std::uint8_t state = 0;  // 0 none, 1 paused, 2 playing
    std::int32_t monitor = 0;
    std::uint8_t flag = 0;
  };
  struct Recording {
    std::string owner;
    // Pending (nothing yet), an error text, or the pattern.
    std::variant<std::monostate, std::string, plugin_bridge::MidiPattern> result;
    StationTime deadline{};
    std::uint32_t id = 0;
    bool finishing = false;
  };

  std::string status_text;
  std::optional<Participant> participant;
  bool held_after_cancel = false;
  std::optional<plugin_bridge::NotePreview> note_status;
  std::optional<Lease> lease;
  std::optional<std::string> ended_lease_ticket;
  std::optional<std::pair<StationTime, StationPlaybackReport>> playback_report;
  std::optional<StationTime> music_window;
  std::optional<std::pair<StationTime, StationMusicSample>> music_sample;
  std::optional<Transport> host_transport;
  std::optional<Recording> recording;
  std::uint64_t record_command = 0;  // (recording id << 32) + 1 start, 2 finish, 3 stop
  std::uint32_t replay_command = 0;  // 1 capture, 2 keep, 3 play, 4 stop, 5 clear
  std::uint32_t replay_state = 0;    // 0 empty, 1 capturing, 2 ready, 3 playing, 4 paused, 5 pattern
  std::uint32_t playing_lease = 0;
  std::uint32_t own_generation = 0;
  std::uint32_t generation_counter = 0;  // exhausted at its largest value
};

// Answers one checked request other than "listen"; the caller holds the station's mutex.
[[nodiscard]] plugin_bridge::AuditionResponse midi_station_handle_request(MidiStationState& state,
                                                                         const plugin_bridge::AuditionRequest& request,
                                                                         StationTime now);

// The participant's prompt as the host sees it.
struct StationPrompt {
  std::string ticket;
  std::string name;
  bool capture = false;
};
// {"capture":…,"name":…,"ticket":…}
[[nodiscard]] std::string station_prompt_to_json(const StationPrompt& prompt);

// Each packed value holds up to eight notes, one a byte as note + 1 (0 is empty), from the most
// significant byte down.
[[nodiscard]] std::vector<std::uint8_t> decode_held_notes(std::uint64_t packed);

[[nodiscard]] bool station_playback_report_valid(const StationPlaybackReport& report, std::uint32_t age_ms);

inline constexpr std::uint32_t kStationLeaseMilliseconds = 3000;
inline constexpr std::size_t kStationRecordedEventLimit = 384;
inline constexpr char kStationRecordingCapacity[] =
    "Recording exceeds the editor's event capacity; capture a shorter phrase.";

// The station state under its one mutex, with the host operations the processor's timer calls.
class MidiStation {
 public:
  explicit MidiStation(std::shared_ptr<const base::MonotonicClock> clock = base::steady_clock())
      : clock_(std::move(clock)) {}

  // For the provider thread: the mutex and the state it guards.
  [[nodiscard]] std::mutex& mutex() { return mutex_; }
  [[nodiscard]] MidiStationState& state_locked() { return state_; }
  [[nodiscard]] StationTime now() const { return clock_->now(); }
  [[nodiscard]] plugin_bridge::AuditionResponse handle(const plugin_bridge::AuditionRequest& request);

  [[nodiscard]] std::optional<StationPrompt> take_prompt();
  [[nodiscard]] bool accept(std::string_view ticket);
  // An error declines; otherwise the link makes the request ready.
  void resolve(std::string_view ticket, std::optional<std::string_view> link, std::optional<std::string_view> error);
  void cancel();
  [[nodiscard]] bool cancelled();
  [[nodiscard]] std::uint32_t host_transport(std::uint8_t transport, std::int32_t monitor, std::uint8_t flag);
  [[nodiscard]] bool music_status(const StationMusicSample* sample, std::uint32_t own_generation);
  void note_status(const plugin_bridge::NotePreview& preview);
  [[nodiscard]] std::uint32_t sync_replay(std::int32_t replay_state, std::string status_text);
  [[nodiscard]] std::uint64_t take_pattern(StationPattern* output, std::uint32_t playing_lease,
                                           std::uint32_t ended_lease);
  void report_playback(const StationPlaybackReport* report);
  [[nodiscard]] std::uint64_t take_record_command(bool take);
  // The recording as the processor captured it, or the capacity error (null events, more than
  // 384 or an overflow).
  void deliver_recording(std::uint32_t record_id, std::span<const StationRecordedEvent> events, bool capacity_exceeded,
                         double length_beats, double tempo_bpm);

 private:
  std::shared_ptr<const base::MonotonicClock> clock_;
  std::mutex mutex_;
  MidiStationState state_;
};

}  // namespace brindlex::plugin_host::audition
