// The VST3 kind's audio: activation, the block with its internal bus buffer, the preview capture.
#include "brindlex/plugin_kinds/vst3_adapter.hpp"

#include "vst3_adapter_detail.hpp"

namespace brindlex::plugin_kinds {

using namespace vst3_detail;

// =============================================================================================
// audio
// =============================================================================================

bool JuceVst3NestedAdapter::activate(double sampleRate, int maximumBlock, int inputChannels, int outputChannels, bool offline) {
  giveBackAudioBridge();
  if (active_) instance_->releaseResources();
  active_ = false;
  preparedBlock_ = 0;
  if (instance_ == nullptr || !(sampleRate > 0) || maximumBlock <= 0) return false;
  const auto negotiated = negotiateVst3Buses(*instance_, description_.isInstrument, effectOnly_, inputChannels, outputChannels);
  if (!negotiated) {
    lastError_ = negotiated.error().message;
    return false;
  }
  const VST3BusLayout& layout = *negotiated;
  const int busChannels = std::max(layout.totalInputs, layout.totalOutputs);
  if (busChannels < 1 || busChannels > kBusChannelLimit || maximumBlock > kBusBlockLimit ||
      int64_t{maximumBlock} * busChannels > kBusSampleLimit) {
    lastError_ = "The hosted VST3 audio layout exceeds the bounded internal bus-buffer capacity.";
    return false;
  }
  layout_ = layout;
  hostOutputs_ = outputChannels;
  // A view of 32 or more channels would have JUCE allocate its pointer table in every block; such a
  // layout goes through the bus buffer, whose table is made here.
  busBufferNeeded_ = busChannels >= 32 ||
                     !(layout.mainInputs == layout.totalInputs && layout.mainOutputs == layout.totalOutputs &&
                       layout.mainInputs == layout.mainOutputs && outputChannels == layout.mainOutputs);
  if (busBufferNeeded_) {
    busBuffer_.setSize(busChannels, maximumBlock, false, true, true);
    busBuffer_.clear();
    busBufferCleared_ = true;
  }
  // Room for a view of any host buffer this block size can bring, so no block allocates.
  viewPointers_.assign(static_cast<size_t>(busChannels), nullptr);
  flushMidi_.ensureSize(4096);
  instance_->setNonRealtime(offline);
  instance_->setRateAndBufferSizeDetails(sampleRate, maximumBlock);
  instance_->prepareToPlay(sampleRate, maximumBlock);
  if (bridge_ != nullptr) {
    BrindlexHostedAudioBridge* audio = nullptr;
    if (brindlex_hosted_bridge_take_audio(bridge_.get(), &audio) != BRINDLEX_STATUS_OK || audio == nullptr) {
      instance_->releaseResources();
      lastError_ = "The VST3 canonical parameter bridge could not activate.";
      return false;
    }
    audioBridge_.store(audio, std::memory_order_release);
  }
  generationSeen_ = stateGeneration_.load();
  preparedBlock_ = maximumBlock;
  active_ = true;
  // A bridge-creation error stays visible while there is no bridge.
  if (descriptors_.empty() || bridge_ != nullptr) lastError_.clear();
  return true;
}

void JuceVst3NestedAdapter::deactivate() {
  giveBackAudioBridge();
  if (active_) instance_->releaseResources();
  active_ = false;
  preparedBlock_ = 0;
}

// real-time
bool JuceVst3NestedAdapter::process(juce::AudioBuffer<float>& audio, juce::MidiBuffer& midi, juce::AudioPlayHead*) {
  const int samples = audio.getNumSamples();
  if (!active_ || instance_ == nullptr || parameterInfoChanged_.load() != 0 || refreshBusy_.load() != 0 || samples <= 0 ||
      samples > preparedBlock_) {
    return false;
  }
  // The preview capture sees the block's notes and whether outside audio came in.
  const bool previewing = capture_ != nullptr && brindlex_hosted_bridge_capture_armed(capture_.get()) != 0;
  if (previewing && layout_.mainInputs > 0 && !audio.hasBeenCleared()) {
    float peak = 0;
    for (int channel = 0; channel < audio.getNumChannels(); ++channel) peak = std::max(peak, audio.getMagnitude(channel, 0, samples));
    // The instrument is not playing alone: what it recorded is not its preview.
    if (peak > kPreviewSilence) brindlex_hosted_bridge_capture_cancel(capture_.get());
  }
  // Before the plugin runs: it may leave its own MIDI output in the buffer.
  const PreviewNotes notes = previewing ? scanPreviewNotes(midi) : PreviewNotes{};
  static_cast<void>(drainHostChanges());
  // From here on a value set elsewhere may miss this block: it asks for a flush of its own.
  valuesForProcessor_.store(false, std::memory_order_release);
  const int hostChannels = audio.getNumChannels();
  const int busChannels = std::max(layout_.totalInputs, layout_.totalOutputs);
  if (busBufferNeeded_) {
    juce::AudioBuffer<float>& bus = busBuffer_;
    if (bus.getNumSamples() != samples) {
      // Re-laid out within the storage sized at activation: no allocation, content undefined.
      bus.setSize(bus.getNumChannels(), samples, false, false, true);
      busBufferCleared_ = false;
    }
    if (!busBufferCleared_) {
      bus.clear();
      busBufferCleared_ = true;
    }
    const int copiedIn = std::min(layout_.mainInputs, hostChannels);
    if (!audio.hasBeenCleared()) {
      for (int channel = 0; channel < copiedIn; ++channel) {
        bus.copyFrom(channel, 0, audio, channel, 0, samples);
        busBufferCleared_ = false;
      }
    }
    instance_->processBlock(bus, midi);
    busBufferCleared_ = false;
    const int copiedOut = std::min(layout_.mainOutputs, hostChannels);
    for (int channel = 0; channel < copiedOut; ++channel) audio.copyFrom(channel, 0, bus, channel, 0, samples);
    if (layout_.mainOutputs == 1 && hostOutputs_ == 2 && hostChannels > 1) audio.copyFrom(1, 0, bus, 0, 0, samples);
  } else if (hostChannels == busChannels) {
    instance_->processBlock(audio, midi);
  } else if (hostChannels < busChannels) {
    return false;
  } else {
    // The pointer table was sized at activation.
    for (int channel = 0; channel < busChannels; ++channel) viewPointers_[static_cast<size_t>(channel)] = audio.getWritePointer(channel);
    juce::AudioBuffer<float> view(viewPointers_.data(), busChannels, samples);
    instance_->processBlock(view, midi);
  }
  if (previewing) capturePreview(audio, notes);
  programSetWhileActive_.store(false);
  return true;
}

// real-time
JuceVst3NestedAdapter::PreviewNotes JuceVst3NestedAdapter::scanPreviewNotes(const juce::MidiBuffer& midi) noexcept {
  PreviewNotes notes;
  int events = 0;
  for (const auto metadata : midi) {
    if (++events > kPreviewMidiScanLimit) {
      notes.tooDense = true;
      return notes;
    }
    if (metadata.numBytes != 3 || metadata.samplePosition < 0) continue;
    const uint8_t status = metadata.data[0] & 0xF0;
    const auto offset = static_cast<uint32_t>(metadata.samplePosition);
    if (status == 0x90 && metadata.data[2] > 0) {
      if (notes.firstNoteOn == PreviewNotes::kNone) notes.firstNoteOn = offset;
    } else if (status == 0x80 || status == 0x90) {
      if (notes.firstNoteOff == PreviewNotes::kNone) notes.firstNoteOff = offset;
    }
  }
  return notes;
}

// real-time
void JuceVst3NestedAdapter::capturePreview(const juce::AudioBuffer<float>& audio, const PreviewNotes& notes) noexcept {
  BrindlexHostedCapture* capture = capture_.get();
  const uint64_t generation = stateGeneration_.load();
  const bool samePreset = generation == generationSeen_;
  generationSeen_ = generation;
  // Too many events to read, or a program or state change during the block: not one sound's preview.
  if (notes.tooDense || !samePreset) {
    brindlex_hosted_bridge_capture_cancel(capture);
    return;
  }
  const int channels = audio.getNumChannels();
  if (channels <= 0) return;
  const float* left = audio.getReadPointer(0);
  const float* right = layout_.mainOutputs >= 2 && channels >= 2 ? audio.getReadPointer(1) : left;
  brindlex_hosted_bridge_capture_push(capture, static_cast<int>(instance_->getSampleRate()), left, right,
                                      static_cast<uint64_t>(audio.getNumSamples()), notes.firstNoteOn, notes.firstNoteOff);
}

// real-time
bool JuceVst3NestedAdapter::flushParameters() {
  if (!active_ || instance_ == nullptr || parameterInfoChanged_.load() != 0 || refreshBusy_.load() != 0) return true;
  const bool drained = drainHostChanges();
  if (!valuesForProcessor_.exchange(false, std::memory_order_acq_rel) && !drained) return true;
  const int busChannels = std::max(layout_.totalInputs, layout_.totalOutputs);
  if (busBufferNeeded_) {
    // Within the storage sized at activation; the next block lays it out again.
    busBuffer_.setSize(busBuffer_.getNumChannels(), 1, false, false, true);
    busBuffer_.clear();
    busBufferCleared_ = true;
    processSilentFrame(busBuffer_);
  } else {
    for (int channel = 0; channel < busChannels; ++channel) viewPointers_[static_cast<size_t>(channel)] = flushSilence_.data();
    juce::AudioBuffer<float> frame(viewPointers_.data(), busChannels, 1);
    processSilentFrame(frame);
  }
  return true;
}

// real-time
void JuceVst3NestedAdapter::processSilentFrame(juce::AudioBuffer<float>& frame) noexcept {
  // A plugin need not read the parameter changes of a call without frames (zam-plugins' do not).
  flushMidi_.clear();
  frame.clear();
  instance_->processBlock(frame, flushMidi_);
  flushMidi_.clear();
}

bool JuceVst3NestedAdapter::flushInactive() {
  if (active_ || instance_ == nullptr || parameterInfoChanged_.load() != 0 || refreshBusy_.load() != 0) return true;
  const bool drained = drainHostChanges();
  if (!valuesForProcessor_.exchange(false, std::memory_order_acq_rel) && !drained) return true;
  // The plugin's processor takes values only inside a process call: it is switched on for one frame
  // of silence and off again, so that a state saved next holds them.
  const double rate = instance_->getSampleRate() > 0 ? instance_->getSampleRate() : 48000.0;
  const int block = std::max(instance_->getBlockSize(), 1);
  instance_->setRateAndBufferSizeDetails(rate, block);
  instance_->prepareToPlay(rate, block);
  const int channels = std::max({instance_->getTotalNumInputChannels(), instance_->getTotalNumOutputChannels(), 1});
  std::vector<float*> silence(static_cast<size_t>(channels), flushSilence_.data());
  juce::AudioBuffer<float> frame(silence.data(), channels, 1);
  flushMidi_.ensureSize(4096);
  processSilentFrame(frame);
  instance_->releaseResources();
  return true;
}

// real-time
void JuceVst3NestedAdapter::reset() {
  if (instance_ != nullptr) instance_->reset();
}

int JuceVst3NestedAdapter::latencySamples() const { return std::max(0, instance_->getLatencySamples()); }

uint32_t JuceVst3NestedAdapter::tailSamples() const {
  const double rate = instance_->getSampleRate();
  if (!(rate > 0)) return 0;
  const double tail = instance_->getTailLengthSeconds() * rate;
  if (!std::isfinite(tail) || tail <= 0) return 0;
  return tail >= 4294967295.0 ? 4294967295u : static_cast<uint32_t>(tail);
}

}  // namespace brindlex::plugin_kinds
