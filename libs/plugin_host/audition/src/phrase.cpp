/*
 * Captures the MIDI and tempo of a playing transport as a rolling window, and turns that window
 * into a phrase whose beats start at zero. PhraseCapture::step() takes one block at a time and
 * appends its events; those that fall behind the window go through apply(), which folds them into
 * per-channel state. keep() writes that state as events at beat 0, adds the windowed events after
 * it, and returns the result only if phrase_validate() accepts it and it holds a note. Blocks must
 * arrive in playing order, because a position away from the expected beat starts a new window.
 */
#include <algorithm>
#include <cmath>

#include "brindlex/plugin_host/audition/phrase.hpp"

namespace brindlex::plugin_host::audition {

namespace {

std::unexpected<PhraseError> refuse(PhraseError::Kind kind) { return std::unexpected(PhraseError{kind}); }

bool tempo_in_range(double bpm) { return std::isfinite(bpm) && bpm >= 20.0 && bpm <= 400.0; }

// Expects a channel status: 0xC5 masks to 0xC0 and gives 2, while 0x93 masks to 0x90 and gives 3.
std::uint8_t message_size(std::uint8_t status) {
  const std::uint8_t kind = status & 0xF0;
  return kind == 0xC0 || kind == 0xD0 ? 2 : 3;
}

// The end is exclusive: in a phrase of length 4, beat 4.0 is already outside.
bool inside(double beat, double length) { return std::isfinite(beat) && beat >= 0.0 && beat < length; }

}  // namespace

std::string PhraseError::text() const {
  switch (kind) {
    case Kind::invalid_phrase: return kInvalidPhrase;
    case Kind::tempo_out_of_range: return kCaptureTempoRange;
    case Kind::event_limit: return kCaptureLimit;
    case Kind::no_notes: return kNoNotesCaptured;
  }
  return kInvalidPhrase;
}

// Empty event and tempo lists pass, so a caller that needs notes must check for them itself, as
// keep() does.
base::Result<void, PhraseError> phrase_validate(const Phrase& phrase) {
  if (phrase.schema != 1) return refuse(PhraseError::Kind::invalid_phrase);
  if (!std::isfinite(phrase.length) || !(phrase.length > 0.0) || phrase.length > kPhraseMaxBeats) return refuse(PhraseError::Kind::invalid_phrase);
  if (!tempo_in_range(phrase.tempo)) return refuse(PhraseError::Kind::invalid_phrase);
  if (phrase.numerator < 1 || phrase.numerator > 32) return refuse(PhraseError::Kind::invalid_phrase);
  constexpr std::array<std::uint16_t, 6> kDenominators{1, 2, 4, 8, 16, 32};
  if (std::ranges::find(kDenominators, phrase.denominator) == kDenominators.end()) return refuse(PhraseError::Kind::invalid_phrase);
  if (phrase.tempos.size() > kPhraseMaxTempos) return refuse(PhraseError::Kind::invalid_phrase);
  for (std::size_t i = 1; i < phrase.tempos.size(); ++i) {
    // Tempo beats must strictly rise; the negated comparison also refuses NaN.
    if (!(phrase.tempos[i].beat > phrase.tempos[i - 1].beat)) return refuse(PhraseError::Kind::invalid_phrase);
  }
  for (const PhraseTempo& point : phrase.tempos) {
    if (!inside(point.beat, phrase.length) || !tempo_in_range(point.bpm)) return refuse(PhraseError::Kind::invalid_phrase);
  }
  if (phrase.events.size() > kPhraseMaxEvents) return refuse(PhraseError::Kind::invalid_phrase);
  for (std::size_t i = 1; i < phrase.events.size(); ++i) {
    // Events may share a beat, so chords are fine. NaN slips past this comparison and is caught by
    // inside() below.
    if (phrase.events[i].beat < phrase.events[i - 1].beat) return refuse(PhraseError::Kind::invalid_phrase);
  }
  for (const PhraseEvent& event : phrase.events) {
    const std::uint8_t status = event.data[0];
    if (!inside(event.beat, phrase.length)) return refuse(PhraseError::Kind::invalid_phrase);
    if (status < 0x80 || status > 0xEF || event.size != message_size(status)) return refuse(PhraseError::Kind::invalid_phrase);
    if (event.data[1] >= 0x80 || (event.size == 3 && event.data[2] >= 0x80)) return refuse(PhraseError::Kind::invalid_phrase);
  }
  return {};
}

PhraseCapture::PhraseCapture() { reset(0.0); }

// Leaves started_ and expected_beat_ alone; when step() restarts a window it sets both straight
// afterwards.
void PhraseCapture::reset(double window_start) {
  events_.clear();
  tempos_.clear();
  channels_ = {};
  tempo_ = 120.0;
  numerator_ = 4;
  denominator_ = 4;
  window_start_ = window_start;
  current_beat_ = 0.0;
}

base::Result<void, PhraseError> PhraseCapture::step(const AuditionBlock& block) {
  const BlockTransport& transport = block.transport;
  if (transport.playing == 0) {
    // Captured data survives a stop, so keep() still works; the next playing block starts afresh.
    started_ = false;
    return {};
  }
  // Refused before any state changes, so the window captured so far stays intact.
  if (!tempo_in_range(transport.tempo)) return refuse(PhraseError::Kind::tempo_out_of_range);
  if (!started_ || std::fabs(transport.position_quarter_notes - expected_beat_) > kCaptureBeatTolerance) reset(transport.position_quarter_notes);
  // A beat that moved back within the tolerance neither adds a point before the last one nor
  // places events before those already kept.
  if (tempos_.empty()) {
    tempos_.push_back({transport.position_quarter_notes, transport.tempo});
  } else if (tempos_.back().bpm != transport.tempo) {
    // Rewriting the last point when the beat has not advanced keeps tempo beats strictly rising,
    // as phrase_validate() demands.
    if (transport.position_quarter_notes > tempos_.back().beat) {
      tempos_.push_back({transport.position_quarter_notes, transport.tempo});
    } else {
      tempos_.back().bpm = transport.tempo;
    }
  }
  tempo_ = transport.tempo;
  numerator_ = static_cast<std::uint16_t>(transport.time_signature_numerator);
  denominator_ = static_cast<std::uint16_t>(transport.time_signature_denominator);
  // At 120 bpm and 48000 Hz this is 2 / 48000, so a block of 480 frames spans 0.02 beats.
  const double beats_per_frame = transport.tempo / 60.0 / block.sample_rate;
  current_beat_ = expected_beat_ = transport.position_quarter_notes + block.frames * beats_per_frame;
  started_ = true;
  for (const BlockMidiEvent& event : block.used_events()) {
    double beat = transport.position_quarter_notes + event.offset * beats_per_frame;
    if (!events_.empty()) beat = std::max(beat, events_.back().beat);
    events_.push_back({beat, static_cast<std::uint8_t>(event.length), {event.data[0], event.data[1], event.data[2]}});
  }
  // The start only moves forward here. A tempo point is dropped once its successor reaches the
  // start, so the front point is still the tempo in force there: with points at 0, 4 and 9 and a
  // start of 5, only the one at 0 goes.
  window_start_ = std::max(window_start_, current_beat_ - kPhraseMaxBeats);
  while (tempos_.size() >= 2 && tempos_[1].beat <= window_start_) tempos_.pop_front();
  // Oldest first, because apply() depends on message order. An event exactly on the start stays in
  // the window.
  while (!events_.empty() && events_.front().beat < window_start_) {
    apply(events_.front());
    events_.pop_front();
  }
  // Counted after trimming, so only what is still in the window matters. On overflow the channel
  // state is dropped too.
  if (events_.size() > kCaptureMaxEvents || tempos_.size() > kPhraseMaxTempos) {
    reset(0.0);
    return refuse(PhraseError::Kind::event_limit);
  }
  return {};
}

void PhraseCapture::apply(const PhraseEvent& event) {
  Channel& channel = channels_[event.data[0] & 0x0F];
  const std::uint8_t kind = event.data[0] & 0xF0;
  const std::uint8_t first = event.data[1] & 0x7F;
  const std::uint8_t second = event.data[2];
  const bool pedal_down = channel.controller_set[64] && channel.controller[64] > 63;
  switch (kind) {
    case 0x90:
      // A note-on with velocity 0 counts as a note-off and falls through.
      if (second > 0) {
        channel.held[first] = second;
        channel.sustained[first] = 0;
        break;
      }
      [[fallthrough]];
    case 0x80:
      // A released note keeps its velocity in sustained while the pedal is down. The check for
      // zero stops a repeated note-off from wiping that velocity.
      if (pedal_down && channel.held[first] != 0) channel.sustained[first] = channel.held[first];
      channel.held[first] = 0;
      break;
    case 0xB0:
      channel.controller_set[first] = true;
      channel.controller[first] = second;
      if (first == 64 && second < 64) channel.sustained = {};
      if (first == 120) channel.held = channel.sustained = {};
      // All notes off acts like a note-off for each held note, so the pedal still sustains them,
      // unlike controller 120 above.
      if (first == 123) {
        for (std::size_t note = 0; note < 128; ++note) {
          if (pedal_down && channel.held[note] != 0) channel.sustained[note] = channel.held[note];
          channel.held[note] = 0;
        }
      }
      // Controllers are forgotten, but bend_set and pressure_set stay, so keep() writes the
      // centred bend and zero pressure if either was ever set.
      if (first == 121) {
        channel.controller_set = {};
        channel.controller = {};
        channel.sustained = {};
        channel.bend = 8192;
        channel.pressure = 0;
      }
      break;
    case 0xC0:
      channel.program_set = true;
      channel.program = first;
      break;
    case 0xD0:
      channel.pressure_set = true;
      channel.pressure = first;
      break;
    case 0xE0:
      channel.bend_set = true;
      // Low seven bits come first: bytes 0x00 and 0x40 give 0x40 << 7 = 8192, the centre.
      channel.bend = static_cast<std::uint16_t>(first | ((second & 0x7F) << 7));
      break;
    default:
      break;
  }
}

base::Result<Phrase, PhraseError> PhraseCapture::keep() const {
  Phrase phrase;
  for (std::uint8_t index = 0; index < 16; ++index) {
    const Channel& channel = channels_[index];
    // Controllers precede the notes so that the pedal is already down when they sound, and a
    // stored 120 or 123 cannot cut them off.
    for (std::uint8_t controller = 0; controller < 128; ++controller) {
      if (channel.controller_set[controller]) {
        phrase.events.push_back({0.0, 3, {static_cast<std::uint8_t>(0xB0 + index), controller, channel.controller[controller]}});
      }
    }
    if (channel.program_set) phrase.events.push_back({0.0, 2, {static_cast<std::uint8_t>(0xC0 + index), channel.program, 0}});
    if (channel.pressure_set) phrase.events.push_back({0.0, 2, {static_cast<std::uint8_t>(0xD0 + index), channel.pressure, 0}});
    if (channel.bend_set) {
      phrase.events.push_back({0.0, 3,
                               {static_cast<std::uint8_t>(0xE0 + index), static_cast<std::uint8_t>(channel.bend & 0x7F),
                                static_cast<std::uint8_t>((channel.bend >> 7) & 0x7F)}});
    }
    for (std::uint8_t note = 0; note < 128; ++note) {
      if (channel.held[note] != 0) phrase.events.push_back({0.0, 3, {static_cast<std::uint8_t>(0x90 + index), note, channel.held[note]}});
    }
    // The immediate note-off leaves the note ringing on the pedal alone, so a later pedal release
    // in the window ends it.
    for (std::uint8_t note = 0; note < 128; ++note) {
      if (channel.sustained[note] != 0) {
        phrase.events.push_back({0.0, 3, {static_cast<std::uint8_t>(0x90 + index), note, channel.sustained[note]}});
        phrase.events.push_back({0.0, 3, {static_cast<std::uint8_t>(0x80 + index), note, 0}});
      }
    }
  }
  // Without any captured block this is 0, which phrase_validate() refuses.
  phrase.length = std::min(current_beat_ - window_start_, kPhraseMaxBeats);
  // Beats stay inside the phrase even where the DAW's position moved back a little.
  const double last_inside = std::nextafter(phrase.length, 0.0);
  for (const PhraseEvent& event : events_) {
    PhraseEvent reduced = event;
    // With a start of 8 and a current beat of 12, an event at 10.5 lands on 2.5, and one at 12.01
    // is pulled to just under 4.
    reduced.beat = std::min(event.beat - window_start_, last_inside);
    phrase.events.push_back(reduced);
  }
  for (const PhraseTempo& point : tempos_) {
    // The front point may predate the window: with a start of 5, points at 4 and 9 become 0 and 4.
    const double beat = std::min(std::max(point.beat - window_start_, 0.0), last_inside);
    if (!phrase.tempos.empty() && beat <= phrase.tempos.back().beat) {
      phrase.tempos.back().bpm = point.bpm;  // pressed against the end: the later tempo holds
    } else {
      phrase.tempos.push_back({beat, point.bpm});
    }
  }
  phrase.schema = 1;
  phrase.tempo = tempo_;
  phrase.numerator = numerator_;
  phrase.denominator = denominator_;
  // step() stores the time signature unchecked, so a denominator such as 3 is refused only here.
  // The event limit here also counts the events added at beat 0.
  if (auto valid = phrase_validate(phrase); !valid) return std::unexpected(valid.error());
  // Notes restored at beat 0 count too, so a phrase with just a held note is kept.
  const bool has_note = std::ranges::any_of(phrase.events, [](const PhraseEvent& event) {
    return (event.data[0] & 0xF0) == 0x90 && event.data[2] > 0;
  });
  if (!has_note) return refuse(PhraseError::Kind::no_notes);
  return phrase;
}

}  // namespace brindlex::plugin_host::audition
