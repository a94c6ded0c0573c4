// The processor's side of the MIDI station service: the audition station is opened for the
// hosted synth and reopened when the synth changes, and each timer tick runs the controller,
// whose range answer the block path hands to the engine.
#include "brindlex/processor/brindlex_processor.hpp"

namespace brindlex::processor {

void BrindlexAudioProcessor::serviceAuditionStation() {
  NestedPluginAdapter* primary = nested.adapter();
  NestedStateRole* state = primary != nullptr ? primary->stateRole() : nullptr;
  const juce::String identity = state != nullptr ? state->auditionIdentity() : juce::String();
  const bool changed = stationGeneration != sourceGeneration;
  // Only a synth with an audition identity can have a station: retrying without one would stop
  // the audio for an engine reset on every tick.
  const bool missing = auditionStation == nullptr && primary != nullptr && primary->isReady() && identity.isNotEmpty() &&
                       identity != stationIdentity;
  if (changed || missing) {
    {
      const AudioStopped stopped(getCallbackLock(), processGate);
      midiStation.engine().reset();
      stationController.forget_station();
    }
    closePrivateAudition();
    auditionStation.reset();
    stationGeneration = sourceGeneration;
    stationIdentity = identity;
    if (identity.isNotEmpty()) auditionStation = stationFactory(identity, parameters.state.getProperty(brindlexInstanceId).toString());
  }
  const uint32_t hearLocally = hearLocallyWord.load();
  uint32_t range = 0;
  if (auditionStation != nullptr) {
    range = stationController.tick(*auditionStation, transportState.load(std::memory_order_relaxed), hearLocally,
                                   juce::Time::getMillisecondCounterHiRes());
  }
  stationCommand.store((uint64_t{hearLocally} << 32) | range);
  serviceAuditionPairing();
}

}  // namespace brindlex::processor
