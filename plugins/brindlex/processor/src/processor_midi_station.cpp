// The audition's MIDI station: the station is opened for the hosted synth and reopened when the
// synth changes, each tick runs the controller, whose range answer the block hands to the engine,
// and the block's MIDI goes through the engine on its way to the nested plugin.
#include "brindlex/processor/processor_audition.hpp"

#include <algorithm>

namespace brindlex::processor {

// Follows the hosted synth outside the audio callback: the station is reopened when the source
// generation changes, or when a ready synth shows an identity not yet tried. The controller's
// range answer then reaches run() through stationCommand_, and run() reports the transport back
// through transportState_. run() returns the MIDI meant for the nested plugin, and measureOutput()
// must be given that same buffer to tell whether the engine wrote it.
void ProcessorAudition::tick() {
  NestedPluginAdapter* primary = primary_.adapter();
  NestedStateRole* state = primary != nullptr ? primary->stateRole() : nullptr;
  const juce::String identity = state != nullptr ? state->auditionIdentity() : juce::String();
  const uint64_t sourceGeneration = owner_.sourceGeneration();
  const bool changed = stationGeneration_ != sourceGeneration;
  // Only a synth with an audition identity can have a station: retrying without one would stop
  // the audio for an engine reset on every tick.
  const bool missing = station_ == nullptr && primary != nullptr && primary->isReady() && identity.isNotEmpty() &&
                       identity != stationIdentity_;
  if (changed || missing) {
    {
      // The engine is reset with the audio stopped because run() calls into it. Closing and
      // opening the station wait until the block may run again.
      const AudioStopped stopped(callbackLock_, gate_);
      midiStation_.engine().reset();
      controller_.forget_station();
    }
    close();
    station_.reset();
    stationGeneration_ = sourceGeneration;
    // Stored before the open, so a factory that returns null is not asked again for this identity
    // until the source generation changes.
    stationIdentity_ = identity;
    if (identity.isNotEmpty()) station_ = stationFactory_(identity, owner_.instanceIdentity());
  }
  const uint32_t hearLocally = owner_.hearLocallyWord();
  uint32_t range = 0;
  if (station_ != nullptr) {
    range = controller_.tick(*station_, transportState_.load(std::memory_order_relaxed), hearLocally,
                             clock_->milliseconds());
  }
  // One word keeps the range with the hearLocally value it was worked out for: 2 and 5 are stored
  // as 0x0000000200000005.
  stationCommand_.store((uint64_t{hearLocally} << 32) | range);
  servePairing();
}

// real-time
juce::MidiBuffer& ProcessorAudition::run(juce::MidiBuffer& midi, int samples, uint32_t hearLocally, juce::AudioPlayHead* playHead,
                                         double sampleRate) noexcept {
  int liveCount = 0;
  bool overflowed = false;
  for (const auto metadata : midi) {
    if (metadata.numBytes < 1 || metadata.numBytes > 3 || liveCount == kBlockMidiEventCapacity) {
      overflowed = true;
      break;
    }
    BlockMidiEvent& event = liveEvents_[static_cast<size_t>(liveCount++)];
    // Offsets are held inside the block: with 256 samples, an event at 300 lands on 255.
    event = BlockMidiEvent{std::clamp(metadata.samplePosition, 0, std::max(0, samples - 1)), metadata.numBytes, {0, 0, 0}, 0};
    std::copy_n(metadata.data, metadata.numBytes, event.data);
  }
  const BlockTransport transport = plugin_kinds::blockTransportFromPlayHead(playHead);
  const bool rolling = transport.playing != 0 || transport.recording != 0;
  transportState_.store(playHead == nullptr ? 0u : rolling ? 2u : 1u, std::memory_order_relaxed);
  const uint64_t command = stationCommand_.load();
  // A range worked out for another hearLocally word, or while bit 0 is set, counts as 0.
  const uint32_t rangeAnswer =
      (hearLocally & 1u) == 0 && static_cast<uint32_t>(command >> 32) == hearLocally ? static_cast<uint32_t>(command) : 0;
  juce::MidiBuffer* chosen = &midi;
  bool engineCalled = false;
  int engineResult = -1;
  // An overflowed block still calls the engine when a range answer waits, but with no events,
  // since the list is incomplete.
  if (!(overflowed && rangeAnswer == 0)) {
    engineCalled = true;
    engineResult = midiStation_.processBlock(overflowed ? nullptr : liveEvents_.data(), overflowed ? 0 : liveCount, samples, sampleRate,
                                             transport.tempo, stationOutput_.data(), rolling, rangeAnswer);
    if (engineResult >= 0) {
      stationMidi_.clear();
      for (int index = 0; index < engineResult && index < kBlockMidiEventCapacity; ++index) {
        const BlockMidiEvent& event = stationOutput_[static_cast<size_t>(index)];
        stationMidi_.addEvent(event.data, event.length, event.offset);
      }
      chosen = &stationMidi_;
    }
  }
  if (overflowed) {
    const bool blockMidiGoesOn = !(engineCalled && engineResult >= 0 && midiStation_.replayRunning());
    if (blockMidiGoesOn) chosen = &midi;
    // Starts again from the first event, because an overflowed block handed none of them to the
    // engine.
    for (const auto metadata : midi) {
      if ((metadata.numBytes == 2 || metadata.numBytes == 3) && metadata.data[0] < 0xF0) {
        midiStation_.observeUnqueued(metadata.data, metadata.numBytes, blockMidiGoesOn);
      }
    }
  }
  return *chosen;
}

// real-time
void ProcessorAudition::measureOutput(const juce::MidiBuffer& played, const juce::AudioBuffer<float>& buffer, int channels,
                                      int samples) noexcept {
  // Compares addresses, not contents: a block whose own MIDI went on is not measured.
  if (&played != &stationMidi_) return;
  midiStation_.measureOutput(buffer.getArrayOfReadPointers(), channels, samples);
}

}  // namespace brindlex::processor
