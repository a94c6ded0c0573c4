// The audition station of this build: the core library's MIDI station through its C functions,
// each controller call matched to the function that takes the same arguments.
#include "brindlex/plugin_core/audition.h"
#include "brindlex/processor/midi_station.hpp"

#include <algorithm>
#include <memory>
#include <vector>

namespace brindlex::processor {
namespace {

// Wraps one C station handle in the interface the processor calls, and translates arguments and
// results in both directions. Small structs are built on the stack for a single call, while
// patterns arrive in one heap buffer that is reused and then copied into the caller's own type.
// The factory at the end opens the handle and passes it to the wrapper, whose destruction frees it
// through this deleter.
struct MidiStationFree {
  void operator()(BrindlexMidiStation* station) const noexcept { brindlex_audition_station_free(station); }
};

// Owns the handle from construction on and passes it to each C call without a null test, so it
// must be built with a valid station. The factory below sees to that.
class CoreAuditionStation final : public ProcessorAuditionStation {
 public:
  explicit CoreAuditionStation(BrindlexMidiStation* station) : station_(station) {}

  uint32_t host_transport(uint32_t transport, uint32_t hear_locally_word, uint32_t takeover_active) override {
    // The transport must fit in 8 bits, as 257 would arrive as 1. The second word is passed on as
    // signed, so 0xFFFFFFFF arrives as -1, and any nonzero takeover becomes 1.
    return brindlex_audition_station_host_transport(station_.get(), static_cast<uint8_t>(transport),
                                                    static_cast<int32_t>(hear_locally_word),
                                                    static_cast<uint8_t>(takeover_active != 0));
  }

  uint8_t music_status(const midi_station::MidiStationOutputReading* meter, uint32_t last_daw_note_on) override {
    // A missing meter is passed on as null instead of a sample of zeros, so the station can tell
    // no reading from a silent one. The result is reduced to 0 or 1.
    if (meter == nullptr) return brindlex_audition_station_music_status(station_.get(), nullptr, last_daw_note_on) != 0;
    // Filled by position, so the order here must follow the fields of the C struct; swapping two
    // of the same type would still compile.
    const BrindlexStationMusicSample sample{meter->blocks,  meter->generation,      meter->pattern_note_ons,
                                            meter->daw_note_ons, meter->samples, meter->peak_millionths,
                                            meter->rms_millionths};
    return brindlex_audition_station_music_status(station_.get(), &sample, last_daw_note_on) != 0;
  }

  void note_status(const midi_station::StationEngineState& state) override {
    brindlex_audition_station_note_status(station_.get(), state.output_note_ons, state.output_notes,
                                          state.captured_note_ons, state.captured_notes, state.recording ? 1 : 0,
                                          state.engine_alive ? 1 : 0, state.since_last_note_on);
  }

  void report_playback(const midi_station::StationPlayback* playback) override {
    // The call still goes out without a playback, so the station hears that there is none.
    if (playback == nullptr) return brindlex_audition_station_report_playback(station_.get(), nullptr);
    // Filled by position like the music sample, and alive only until this method returns.
    const BrindlexStationPlaybackReport report{playback->active_generation, playback->sequence,   playback->playhead,
                                               playback->window_start,      playback->window_end, playback->tempo,
                                               playback->loop ? 1u : 0u};
    brindlex_audition_station_report_playback(station_.get(), &report);
  }

  midi_station::StationLease take_pattern(midi_station::ComposedPattern* next, uint32_t active_generation,
                                          uint32_t finished_generation) override {
    // A caller with no room for a pattern still gets the lease, and the station is told so by the
    // null pointer.
    if (next == nullptr) {
      return {brindlex_audition_station_take_pattern(station_.get(), nullptr, active_generation, finished_generation),
              false};
    }
    const uint64_t lease =
        brindlex_audition_station_take_pattern(station_.get(), pattern_.get(), active_generation, finished_generation);
    // No notes means there is no pattern to hand over: next stays untouched and only the lease is
    // returned. The buffer is not cleared between calls, so the test relies on the station setting
    // the count each time.
    if (pattern_->note_count == 0) return {lease, false};
    convert(*pattern_, *next);
    return {lease, true};
  }

  uint32_t sync_replay(uint32_t snapshot_mode, const std::string& status_text) override {
    // The mode goes out and the result comes back through a signed type of the C interface; the
    // casts keep the unsigned one of the controller.
    return static_cast<uint32_t>(
        brindlex_audition_station_sync_replay(station_.get(), static_cast<int32_t>(snapshot_mode), status_text.c_str()));
  }

  uint64_t take_record_command(bool capture_request_free) override {
    return brindlex_audition_station_take_record_command(station_.get(), capture_request_free ? 1 : 0);
  }

  void deliver_recording(uint32_t export_id, std::span<const midi_station::StationCapturedEvent> events, double length,
                         double tempo, bool truncated) override {
    // The events are copied into the C layout, three data bytes each. The vector lives until the
    // call returns, and an empty recording passes a count of 0.
    std::vector<BrindlexStationRecordedEvent> recorded;
    recorded.reserve(events.size());
    for (const auto& event : events) recorded.push_back({event.position, {event.data[0], event.data[1], event.data[2]}});
    brindlex_audition_station_deliver_recording(station_.get(), export_id, recorded.data(),
                                                static_cast<uint32_t>(recorded.size()), length, tempo,
                                                truncated ? 1 : 0);
  }

  std::optional<juce::String> takePrompt() override {
    // Filled with zeros and sized for 2048 bytes including the terminator, because the text is
    // read up to its first zero byte. Any result other than 1 means no prompt, and the buffer is
    // then ignored.
    std::vector<char> prompt(2048, '\0');
    if (brindlex_audition_station_take_prompt(station_.get(), prompt.data(), prompt.size()) != 1) return std::nullopt;
    return juce::String::fromUTF8(prompt.data());
  }
  bool accept(const juce::String& ticket) override {
    return brindlex_audition_station_accept(station_.get(), ticket.toRawUTF8()) == 1;
  }
  void resolve(const juce::String& ticket, const juce::String* link, const juce::String* error) override {
    // Null pointers are passed on as null, so a missing link or error stays distinct from an empty
    // one.
    brindlex_audition_station_resolve(station_.get(), ticket.toRawUTF8(), link != nullptr ? link->toRawUTF8() : nullptr,
                                      error != nullptr ? error->toRawUTF8() : nullptr);
  }
  void cancel() override { brindlex_audition_station_cancel(station_.get()); }
  bool cancelled() override { return brindlex_audition_station_cancelled(station_.get()); }

 private:
  static void convert(const BrindlexStationPattern& taken, midi_station::ComposedPattern& next) {
    // The lease doubles as the generation of the composed pattern.
    next.generation = taken.lease;
    next.tempo = taken.tempo;
    next.steps = static_cast<int32_t>(taken.steps);
    next.loop_start = taken.window_start;
    next.loop_end = taken.window_end;
    next.loop = taken.repeat != 0;
    // Cut to what the destination array holds, and the loop runs on the cut count. With room for 4
    // notes and 6 taken, the first 4 are copied and note_count says 4. Entries beyond the count
    // keep their old contents.
    next.note_count = std::min<uint32_t>(taken.note_count, midi_station::kComposedNoteLimit);
    for (uint32_t index = 0; index < next.note_count; ++index) {
      const BrindlexStationPatternNote& note = taken.notes[index];
      next.notes[index] = midi_station::ComposedNote{note.note, note.start, note.length, note.velocity, note.channel};
    }
    // Points are cut by their own limit, independently of the notes.
    next.controller_count = std::min<uint32_t>(taken.point_count, midi_station::kComposedControllerLimit);
    for (uint32_t index = 0; index < next.controller_count; ++index) {
      const BrindlexStationPatternPoint& point = taken.points[index];
      next.controllers[index] = midi_station::ComposedController{point.step, point.channel, point.controller, point.value};
    }
  }

  // Freed through MidiStationFree when the wrapper is destroyed.
  std::unique_ptr<BrindlexMidiStation, MidiStationFree> station_;
  // On the heap: it holds 256 entries, too many for each tick's stack.
  std::unique_ptr<BrindlexStationPattern> pattern_ = std::make_unique<BrindlexStationPattern>();
};

}  // namespace

AuditionStationFactory coreAuditionStationFactory() {
  return [](const juce::String& auditionIdentity,
            const juce::String& instanceIdentity) -> std::unique_ptr<ProcessorAuditionStation> {
    // An empty instance identity is passed as null, so the station sees it as absent.
    BrindlexMidiStation* station = brindlex_audition_station_open(
        auditionIdentity.toRawUTF8(), instanceIdentity.isNotEmpty() ? instanceIdentity.toRawUTF8() : nullptr);
    // When the station cannot be opened the factory returns null, and its caller must be ready for
    // that.
    if (station == nullptr) return nullptr;
    return std::make_unique<CoreAuditionStation>(station);
  };
}

}  // namespace brindlex::processor
