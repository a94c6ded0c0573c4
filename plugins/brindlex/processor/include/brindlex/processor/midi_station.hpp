#pragma once
// The MIDI station engine with the meter of what the synth played from it, as the block path calls
// them: the engine lives on the heap (it holds the whole capture list) and is made once, with the
// processor.

#include "brindlex/midi_station/midi_station_controller.hpp"
#include "brindlex/midi_station/midi_station_engine.hpp"
#include "brindlex/midi_station/midi_station_output_meter.hpp"
#include "brindlex/plugin_kinds/block_transport.hpp"
#include "brindlex/processor/plugin_kinds.hpp"

#include <juce_core/juce_core.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace brindlex::processor {

// The audition station as the processor drives it: the controller's calls, and the admission of
// the participant whose request the host user allows or declines.
class ProcessorAuditionStation : public midi_station::AuditionStation {
 public:
  // Once per pending request: its JSON text with "capture", "name" and "ticket".
  virtual std::optional<juce::String> takePrompt() = 0;
  virtual bool accept(const juce::String& ticket) = 0;
  // With an error the request is declined, else it is ready with the link.
  virtual void resolve(const juce::String& ticket, const juce::String* link, const juce::String* error) = 0;
  virtual void cancel() = 0;
  virtual bool cancelled() = 0;
};

// Opens the audition station for a hosted synth (its audition identity) in this instance (its
// instance identity); null when there is none to open.
using AuditionStationFactory = std::function<std::unique_ptr<ProcessorAuditionStation>(
    const juce::String& auditionIdentity, const juce::String& instanceIdentity)>;

// The factory of this build: the core library's MIDI station for the hosted instance (its audition
// identity, 32 hexadecimal digits), with this processor's instance identity as the track audio
// identity that the DAW audio mirror advertises. Null when the core refuses to open one.
AuditionStationFactory coreAuditionStationFactory();

class MeteredMidiStation {
 public:
  MeteredMidiStation() : engine_(std::make_unique<midi_station::MidiStationEngine>()) {}

  // real-time: a non-negative count of output events replaces the block's MIDI; negative keeps it.
  int processBlock(const BlockMidiEvent* live, int count, int blockLength, double sampleRate, double tempo, BlockMidiEvent* output,
                   bool transportRunning, uint32_t rangeAnswer) noexcept {
    if (count < 0) return -1;
    return engine_->processBlock(live, static_cast<uint32_t>(count), blockLength, sampleRate, tempo, output, transportRunning,
                                 rangeAnswer);
  }
  bool replayRunning() const noexcept { return engine_->replay_running(); }
  // real-time: the live and capture trackers see an event the engine did not get.
  void observeUnqueued(const uint8_t* data, int length, bool blockMidiGoesOn) noexcept {
    engine_->observe_unqueued(data, length, blockMidiGoesOn);
  }
  // real-time: what the synth played in a block that used the station's MIDI.
  void measureOutput(const float* const* channels, int channelCount, int blockLength) noexcept {
    meter_.measure(channels, channelCount, blockLength, engine_->active_generation(), engine_->pattern_note_ons(),
                   engine_->daw_note_ons());
  }

  midi_station::MidiStationEngine& engine() noexcept { return *engine_; }
  midi_station::MidiStationOutputMeter& meter() noexcept { return meter_; }

 private:
  std::unique_ptr<midi_station::MidiStationEngine> engine_;
  midi_station::MidiStationOutputMeter meter_;
};

}  // namespace brindlex::processor
