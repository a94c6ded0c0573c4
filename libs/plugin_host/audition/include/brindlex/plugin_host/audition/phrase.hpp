#pragma once
// A captured MIDI phrase, and the capture that makes one: a rolling window of the last 32 beats of
// DAW MIDI with its tempo changes and the state of every channel, turned on request into a phrase
// of at most 32 beats that starts with what is needed to reproduce the window.

#include <array>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "brindlex/base/error.hpp"
#include "brindlex/plugin_host/audition/ingress.hpp"

namespace brindlex::plugin_host::audition {

inline constexpr double kPhraseMaxBeats = 32.0;
inline constexpr std::size_t kPhraseMaxEvents = 16'384;
inline constexpr std::size_t kPhraseMaxTempos = 2'048;
inline constexpr std::size_t kCaptureMaxEvents = 10'192;
inline constexpr double kCaptureBeatTolerance = 0.02;

inline constexpr char kInvalidPhrase[] = "Invalid or oversized MIDI phrase";
inline constexpr char kCaptureTempoRange[] = "Capture requires a tempo from 20 to 400 BPM";
inline constexpr char kCaptureLimit[] = "MIDI phrase event limit reached; capture stopped. Try a shorter phrase.";
inline constexpr char kNoNotesCaptured[] = "No MIDI notes captured. Enable capture and play a MIDI phrase in REAPER first.";

struct PhraseEvent {
  double beat = 0.0;
  std::uint8_t size = 3;
  std::array<std::uint8_t, 3> data{};
  friend bool operator==(const PhraseEvent&, const PhraseEvent&) = default;
};

struct PhraseTempo {
  double beat = 0.0;
  double bpm = 120.0;
  friend bool operator==(const PhraseTempo&, const PhraseTempo&) = default;
};

struct Phrase {
  std::uint32_t schema = 1;
  double length = 0.0;  // beats
  double tempo = 120.0;
  std::uint16_t numerator = 4;
  std::uint16_t denominator = 4;
  std::vector<PhraseEvent> events;  // by beat, ties allowed
  std::vector<PhraseTempo> tempos;  // beats strictly rising
  friend bool operator==(const Phrase&, const Phrase&) = default;
};

// Why a phrase was refused or none could be kept; text() is the text the page shows.
struct PhraseError {
  enum class Kind : std::uint8_t {
    invalid_phrase,      // the phrase breaks a rule of phrase_validate
    tempo_out_of_range,  // the DAW's tempo is outside 20..400 BPM while capturing
    event_limit,         // the capture passed kCaptureMaxEvents and was reset
    no_notes,            // the window holds no note
  };
  Kind kind = Kind::invalid_phrase;

  [[nodiscard]] std::string text() const;
};

// Every rule of a phrase, in order: schema 1, 0 < length <= 32, tempo 20..400, numerator 1..32,
// denominator a power of two up to 32, at most 2048 tempo points at rising beats inside the length
// with tempos 20..400, at most 16384 events at non-decreasing beats inside the length, each a channel
// message of its size. Any failure is "Invalid or oversized MIDI phrase".
[[nodiscard]] base::Result<void, PhraseError> phrase_validate(const Phrase& phrase);

// The controller's capture of DAW MIDI; lives in the controller's worker, never shared.
class PhraseCapture {
 public:
  PhraseCapture();

  // One block taken from the ingress while capture is armed and the block is of the current
  // generation. Errors: the tempo range, and the event limit (after which the capture is reset).
  [[nodiscard]] base::Result<void, PhraseError> step(const AuditionBlock& block);
  // The window as a phrase, channel state first at beat 0; the capture is left as it was.
  [[nodiscard]] base::Result<Phrase, PhraseError> keep() const;

  [[nodiscard]] bool started() const { return started_; }
  [[nodiscard]] double window_start() const { return window_start_; }
  [[nodiscard]] double current_beat() const { return current_beat_; }
  [[nodiscard]] std::size_t event_count() const { return events_.size(); }

 private:
  struct Channel {
    std::array<bool, 128> controller_set{};
    std::array<std::uint8_t, 128> controller{};
    bool program_set = false;
    std::uint8_t program = 0;
    bool pressure_set = false;
    std::uint8_t pressure = 0;
    bool bend_set = false;
    std::uint16_t bend = 8192;
    std::array<std::uint8_t, 128> held{};       // velocity, 0 when not held
    std::array<std::uint8_t, 128> sustained{};  // velocity of a released note the pedal holds
  };
  void reset(double window_start);
  void apply(const PhraseEvent& event);

  bool started_ = false;
  double expected_beat_ = 0.0;
  double window_start_ = 0.0;
  double current_beat_ = 0.0;
  double tempo_ = 120.0;
  std::uint16_t numerator_ = 4;
  std::uint16_t denominator_ = 4;
  std::deque<PhraseEvent> events_;
  std::deque<PhraseTempo> tempos_;
  std::array<Channel, 16> channels_{};
};

}  // namespace brindlex::plugin_host::audition
