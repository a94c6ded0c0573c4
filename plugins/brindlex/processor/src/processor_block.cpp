// The processor's block, as a few small stages: the dry copy, the wet level, the nested plugin
// behind the MIDI station, the rack, the output stage, the outbound feed and the monitor fade.
// Everything here runs on the audio thread: it never allocates, locks or waits.
#include "brindlex/processor/brindlex_processor.hpp"

#include <algorithm>

namespace brindlex::processor {

// real-time
void BrindlexAudioProcessor::processBlock(juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) {
  const juce::ScopedNoDenormals noDenormals;
  noteHostTurn(true);
  const GateEntry gate(processGate);
  if (!gate.entered() || restoring.load()) {
    buffer.clear();
    return;
  }
  const Block block = readBlock(buffer);
  // The private audition hears the DAW's block as it came, before anything here changes it.
  audition.feed(buffer, midi, getPlayHead(), getSampleRate());
  if (block.dry > 0 && !captureDry(buffer, block)) return fail(buffer, ProcessStatus::too_large);
  alignDry(buffer, block);
  applyWet(buffer, block);
  if (NestedAudioRole* audio = nested.activeAudio()) return processNested(*audio, buffer, midi, block);
  if (nested.isAssigned()) return fail(buffer, ProcessStatus::not_running);
  processWithoutNested(buffer, block);
}

// real-time
BrindlexAudioProcessor::Block BrindlexAudioProcessor::readBlock(const juce::AudioBuffer<float>& buffer) const {
  return Block{buffer.getNumSamples(),
               buffer.getNumChannels(),
               getTotalNumOutputChannels(),
               mainInputChannels(),
               dry != nullptr ? std::clamp(dry->get() / 100.0f, 0.0f, 1.0f) : 0.0f,
               wet != nullptr ? std::clamp(wet->get() / 100.0f, 0.0f, 1.0f) : 1.0f,
               hearLocallyWord.load()};
}

// real-time
void BrindlexAudioProcessor::fail(juce::AudioBuffer<float>& buffer, ProcessStatus status) {
  processStatusValue.store(status);
  buffer.clear();
}

// real-time: false when the block is longer or wider than the prepared dry copy.
bool BrindlexAudioProcessor::captureDry(const juce::AudioBuffer<float>& buffer, const Block& block) {
  if (dryBuffer.getNumSamples() < block.samples || dryBuffer.getNumChannels() < block.totalOutputs) return false;
  for (int channel = 0; channel < block.totalOutputs; ++channel) {
    if (channel < block.mainInputs && channel < block.bufferChannels && !buffer.hasBeenCleared()) {
      dryBuffer.copyFrom(channel, 0, buffer, channel, 0, block.samples);
    } else {
      dryBuffer.clear(channel, 0, block.samples);
    }
  }
  return true;
}

// real-time: delays the dry copy by the rack's latency.
void BrindlexAudioProcessor::alignDry(juce::AudioBuffer<float>& buffer, const Block& block) {
  const int dryDelay = rack.inserts().dryDelaySamples();
  if (dryDelay >= 1 && dryDelay <= InsertRack::kDryDelayLimit && block.totalOutputs == 2 && dryBuffer.getNumChannels() >= 2 &&
      dryBuffer.getNumSamples() >= block.samples) {
    rack.inserts().delayDry(buffer, dryBuffer, std::min(block.bufferChannels, block.mainInputs), block.samples);
  }
}

// real-time
void BrindlexAudioProcessor::applyWet(juce::AudioBuffer<float>& buffer, const Block& block) {
  if (block.wet >= 1 || buffer.hasBeenCleared()) return;
  for (int channel = 0; channel < block.mainInputs && channel < block.bufferChannels; ++channel) {
    buffer.applyGain(channel, 0, block.samples, block.wet);
  }
}

// real-time
void BrindlexAudioProcessor::processNested(NestedAudioRole& audio, juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi,
                                           const Block& block) {
  juce::MidiBuffer& chosen = audition.run(midi, block.samples, block.hearLocally, getPlayHead(), getSampleRate());
  if (!audio.process(buffer, chosen, getPlayHead()) || (rack.inserts().insertCount() > 0 && !rack.inserts().processInserts(buffer, getPlayHead()))) {
    return fail(buffer, ProcessStatus::hosted_failed);
  }
  const ProcessStatus status = applyOutputStage(buffer, block);
  if (!isNonRealtime() && status == ProcessStatus::ok) {
    audition.measureOutput(chosen, buffer, std::min(block.bufferChannels, block.totalOutputs), block.samples);
  }
  publish(buffer, block, &audio);
  applyMonitorFade(buffer, block);
}

// real-time
void BrindlexAudioProcessor::processWithoutNested(juce::AudioBuffer<float>& buffer, const Block& block) {
  const int totalInputs = getTotalNumInputChannels();
  if (!buffer.hasBeenCleared()) {
    for (int channel = totalInputs; channel < block.totalOutputs && channel < block.bufferChannels; ++channel) {
      buffer.clear(channel, 0, block.samples);
    }
  }
  applyOutputStage(buffer, block);
  publish(buffer, block, nullptr);
}

// real-time: the dry copy mixed in, then the smoothed output gain; a failure silences the block.
ProcessStatus BrindlexAudioProcessor::applyOutputStage(juce::AudioBuffer<float>& buffer, const Block& block) {
  const int channels = std::min(block.totalOutputs, buffer.getNumChannels());
  if (block.dry > 0 && block.samples > 0 && !dryBuffer.hasBeenCleared()) {
    // A buffer marked clear holds zeros, so adding overwrites it with the scaled copy.
    for (int channel = 0; channel < channels; ++channel) buffer.addFrom(channel, 0, dryBuffer, channel, 0, block.samples, block.dry);
  }
  ProcessStatus status = ProcessStatus::ok;
  if (channels == 0) {
    status = ProcessStatus::ok;
  } else if (broadcastStage == nullptr || gain == nullptr) {
    status = ProcessStatus::refused;
  } else if (const int32_t target = brindlex_gain_set_target(broadcastStage.get(), gain->get()); target != 0) {
    status = processStatusFromStage(target);
  } else {
    float* const* pointers = buffer.getArrayOfWritePointers();  // also drops the clear mark
    status = processStatusFromStage(brindlex_gain_apply(broadcastStage.get(), const_cast<float**>(pointers),
                                                        static_cast<uint32_t>(channels), static_cast<uint32_t>(block.samples)));
  }
  processStatusValue.store(status);
  if (status != ProcessStatus::ok) buffer.clear();
  return status;
}

// real-time: the processed block to the outbound feed (live rendering only).
void BrindlexAudioProcessor::publish(juce::AudioBuffer<float>& buffer, const Block& block, NestedAudioRole* audio) {
  if (isNonRealtime()) return;
  if (audio != nullptr) audio->publishOutput(buffer, block.totalOutputs);
  brindlex_broadcast_push(broadcastStage.get(), const_cast<float**>(buffer.getArrayOfWritePointers()),
                          static_cast<uint32_t>(block.totalOutputs), static_cast<uint32_t>(block.samples));
}

// real-time: hearing locally switched off or on fades over one block.
void BrindlexAudioProcessor::applyMonitorFade(juce::AudioBuffer<float>& buffer, const Block& block) {
  const float target = (block.hearLocally & 1u) != 0 ? 1.0f : 0.0f;
  if (!buffer.hasBeenCleared() && block.samples > 0) {
    for (int channel = 0; channel < std::min(block.bufferChannels, block.totalOutputs); ++channel) {
      float* data = buffer.getWritePointer(channel);
      for (int i = 0; i < block.samples; ++i) {
        data[i] *= monitorGain + static_cast<float>(i) * (target - monitorGain) / static_cast<float>(block.samples);
      }
    }
  }
  monitorGain = target;
}

// real-time
void BrindlexAudioProcessor::processBlockBypassed(juce::AudioBuffer<float>& buffer, juce::MidiBuffer&) {
  noteHostTurn(true);
  const GateEntry gate(processGate);
  if (!gate.entered() || restoring.load()) {
    buffer.clear();
    return;
  }
  NestedAudioRole* audio = nested.activeAudio();
  if (audio != nullptr) audio->reset();
  rack.inserts().resetActive();
  const Block block = readBlock(buffer);
  const int dryDelay = rack.inserts().dryDelaySamples();
  if (dryDelay >= 1 && dryDelay <= InsertRack::kDryDelayLimit && block.totalOutputs == 2 && block.bufferChannels >= 2 &&
      dryBuffer.getNumChannels() >= 2 && dryBuffer.getNumSamples() >= block.samples) {
    rack.inserts().delayDry(buffer, dryBuffer, std::min(block.bufferChannels, block.mainInputs), block.samples);
    for (int channel = 0; channel < 2; ++channel) {
      if (dryBuffer.hasBeenCleared()) {
        buffer.clear(channel, 0, block.samples);
      } else {
        buffer.copyFrom(channel, 0, dryBuffer, channel, 0, block.samples);
      }
    }
  } else {
    for (int channel = block.mainInputs; channel < block.totalOutputs && channel < block.bufferChannels; ++channel) {
      buffer.clear(channel, 0, block.samples);
    }
  }
  publish(buffer, block, audio);
}

}  // namespace brindlex::processor
