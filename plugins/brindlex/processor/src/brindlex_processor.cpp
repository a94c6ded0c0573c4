#include "brindlex/processor/brindlex_processor.hpp"

#include "brindlex/plugin_core/build.h"
#include "brindlex/processor/brindlex_editor.hpp"
#include "brindlex/processor/ui_timing_log.hpp"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <set>

namespace brindlex::processor {
namespace {

constexpr int kProjectStateSchema = 2;

// The processor whose gain change is being applied on behalf of the daemon on this thread; its own
// listener must not report that change back.
thread_local const BrindlexAudioProcessor* t_gainEchoMarker = nullptr;

// Identities claimed by the processors of this process: a copied track must not share one.
struct InstanceRegistry {
  std::mutex mutex;
  std::set<juce::String> identities;
};
InstanceRegistry& instanceRegistry() {
  static InstanceRegistry registry;
  return registry;
}

juce::AudioProcessorValueTreeState::ParameterLayout makeParameterLayout() {
  using juce::AudioParameterFloat;
  using juce::AudioParameterFloatAttributes;
  using juce::NormalisableRange;
  using juce::ParameterID;
  juce::AudioProcessorValueTreeState::ParameterLayout layout;
  layout.add(std::make_unique<AudioParameterFloat>(ParameterID{"gain", 1}, "Gain", NormalisableRange<float>(-60.0f, 6.0f, 0.01f, 1.0f),
                                                   0.0f, AudioParameterFloatAttributes().withLabel("dB")));
  layout.add(std::make_unique<AudioParameterFloat>(ParameterID{"dry", 1}, "Dry", NormalisableRange<float>(0.0f, 100.0f, 0.1f, 1.0f),
                                                   0.0f, AudioParameterFloatAttributes().withLabel("%")));
  layout.add(std::make_unique<AudioParameterFloat>(ParameterID{"wet", 1}, "Wet", NormalisableRange<float>(0.0f, 100.0f, 0.1f, 1.0f),
                                                   100.0f, AudioParameterFloatAttributes().withLabel("%")));
  return layout;
}

bool isMonoOrStereo(const juce::AudioChannelSet& set) {
  return set == juce::AudioChannelSet::mono() || set == juce::AudioChannelSet::stereo();
}

}  // namespace

const juce::Identifier BrindlexAudioProcessor::brindlexInstanceId{"brindlexInstanceId"};

NestedAdapterFactory unavailableNestedAdapterFactory() {
  return [](const NestedPluginSavedState&, const juce::String&, juce::String& error) -> std::unique_ptr<NestedPluginAdapter> {
    error = "This nested plugin format is not enabled in this build.";
    return nullptr;
  };
}

// =============================================================================================
// construction and teardown
// =============================================================================================

BrindlexAudioProcessor::BrindlexAudioProcessor()
    : juce::AudioProcessor(BusesProperties()
                               .withInput("Input", juce::AudioChannelSet::stereo(), true)
                               .withInput("Sidechain", juce::AudioChannelSet::stereo(), false)
                               .withOutput("Output", juce::AudioChannelSet::stereo(), true)),
      parameters(*this, nullptr, juce::Identifier("PARAMETERS"), makeParameterLayout()) {
  broadcastStage = brindlex_broadcast_new();
  broadcastNeedsConfig = false;
  gainValue = parameters.getRawParameterValue("gain");
  dryValue = parameters.getRawParameterValue("dry");
  wetValue = parameters.getRawParameterValue("wet");
  gainParameter = parameters.getParameter("gain");
  parameters.addParameterListener("gain", this);
  parameters.state.setProperty("brindlexProjectStateSchema", kProjectStateSchema, nullptr);
  claimInstanceIdentity(false);
  broadcastNeedsConfig = true;
  restartDaemonLink();
  startTimerHz(60);
}

BrindlexAudioProcessor::~BrindlexAudioProcessor() {
  alive->store(false);
  stopTimer();
  {
    const juce::ScopedLock lock(getCallbackLock());
    processGate.suspend();
    activeAdapter.store(nullptr);
    if (nestedAdapter != nullptr) nestedAdapter->deactivate();
    nestedAdapter.reset();
    processGate.resume();
  }
  endGainGesture();
  parameters.removeParameterListener("gain", this);
  brindlex_daemon_link_free(daemonLink);
  daemonLink = nullptr;
  releaseInstanceIdentity();
  brindlex_broadcast_free(broadcastStage);
  broadcastStage = nullptr;
}

// =============================================================================================
// identity and daemon link
// =============================================================================================

bool BrindlexAudioProcessor::claimInstanceIdentity(bool forceNew) {
  const juce::String stored = parameters.state.getProperty(brindlexInstanceId).toString();
  // Only JUCE's own dashed form of a non-null identity counts; anything else is replaced.
  juce::String text;
  if (stored.isNotEmpty()) {
    const juce::Uuid parsed(stored);
    if (!parsed.isNull() && parsed.toDashedString() == stored) text = stored;
  }
  auto& registry = instanceRegistry();
  {
    const std::lock_guard lock(registry.mutex);
    if (instanceIdentityText.isNotEmpty()) registry.identities.erase(instanceIdentityText);
    identityRegenerated = forceNew || text.isEmpty() || registry.identities.count(text) != 0;
    if (identityRegenerated) {
      do {
        text = juce::Uuid().toDashedString();
      } while (registry.identities.count(text) != 0);
    }
    registry.identities.insert(text);
    instanceIdentityText = text;
  }
  if (text != stored) {
    parameters.state.setProperty(brindlexInstanceId, text, nullptr);
    return true;
  }
  return false;
}

void BrindlexAudioProcessor::releaseInstanceIdentity() {
  auto& registry = instanceRegistry();
  try {
    const std::lock_guard lock(registry.mutex);
    registry.identities.erase(instanceIdentityText);
    instanceIdentityText.clear();
  } catch (const std::system_error&) {
    // A mutex that cannot be taken skips the release.
  }
}

void BrindlexAudioProcessor::endGainGesture() {
  if (!gainGestureOpen) return;
  if (gainParameter != nullptr) gainParameter->endChangeGesture();
  gainGestureOpen = false;
}

void BrindlexAudioProcessor::restartDaemonLink() {
  broadcastNeedsConfig = true;
  endGainGesture();
  brindlex_daemon_link_free(daemonLink);
  daemonLink = nullptr;
  if (gainParameter == nullptr) return;
  const juce::String identity = parameters.state.getProperty(brindlexInstanceId).toString();
  daemonLink = brindlex_daemon_link_new(identity.toRawUTF8(), gainParameter->getValue());
}

void BrindlexAudioProcessor::parameterChanged(const juce::String& parameterID, float newValue) {
  if (parameterID != "gain" || daemonLink == nullptr || gainParameter == nullptr) return;
  if (t_gainEchoMarker == this) return;
  const float normalized = gainParameter->convertTo0to1(newValue);
  const uint32_t cause = pendingNotices.load() != 0 ? BRINDLEX_GAIN_CAUSE_PLUGIN_EDITOR : BRINDLEX_GAIN_CAUSE_HOST_AUTOMATION;
  (void)brindlex_daemon_link_observe_gain(daemonLink, normalized, cause);
}

void BrindlexAudioProcessor::serviceDaemonLink() {
  if (daemonLink == nullptr || gainParameter == nullptr) return;
  (void)brindlex_daemon_link_activate(daemonLink);
  if (brindlex_daemon_link_take_identity_conflict(daemonLink) == 1) {
    // A live instance holds our identity: take a fresh one and register again with it.
    claimInstanceIdentity(true);
    restartDaemonLink();
    return;
  }
  constexpr int kCommandsPerTick = 64;
  BrindlexDaemonLinkCommand command{};
  for (int polled = 0; polled < kCommandsPerTick && brindlex_daemon_link_poll_command(daemonLink, &command) == 1;
       ++polled) {
    if (brindlex_daemon_link_command_is_current(daemonLink, command.epoch, command.change_count) == 1) {
      applyDaemonCommand(command);
    } else {
      // Stale: a reconnect or a local change came after it; the local value stands.
      endGainGesture();
    }
    // A full queue ends the connection, and the next registration carries the value anyway.
    (void)brindlex_daemon_link_confirm(daemonLink, command.token, gainParameter->getValue());
  }
}

void BrindlexAudioProcessor::applyDaemonCommand(const BrindlexDaemonLinkCommand& command) {
  // The change comes from the daemon: it must not go back to the link as a local change.
  t_gainEchoMarker = this;
  switch (command.phase) {
    case BRINDLEX_GESTURE_BEGIN:
      if (!gainGestureOpen) {
        gainParameter->beginChangeGesture();
        gainGestureOpen = true;
      }
      if (command.has_value == 1) gainParameter->setValueNotifyingHost(command.value);
      break;
    case BRINDLEX_GESTURE_UPDATE: gainParameter->setValueNotifyingHost(command.value); break;
    case BRINDLEX_GESTURE_END:
      gainParameter->setValueNotifyingHost(command.value);
      endGainGesture();
      break;
    case BRINDLEX_GESTURE_CANCEL: endGainGesture(); break;
    default: break;
  }
  t_gainEchoMarker = nullptr;
}

// The hosted and rack parameters report here; without a nested plugin there are none.
void BrindlexAudioProcessor::parameterValueChanged(int, float) {}
void BrindlexAudioProcessor::parameterGestureChanged(int, bool) {}

// =============================================================================================
// audio configuration
// =============================================================================================

int BrindlexAudioProcessor::mainInputChannels() const {
  return getBusCount(true) > 0 ? getChannelCountOfBus(true, 0) : 0;
}

void BrindlexAudioProcessor::prepareToPlay(double sampleRate, int maximumExpectedSamplesPerBlock) {
  if (broadcastStage == nullptr) return;
  const int preparedBlock = std::max(1, maximumExpectedSamplesPerBlock);
  const int inputs = getTotalNumInputChannels();
  const int mainInputs = mainInputChannels();
  const int outputs = getTotalNumOutputChannels();
  // An offline render that prepares again with the same configuration keeps the running plugin.
  if (isRunningAsClap() && isNonRealtime() && lastNonRealtime && activeAdapter.load() != nullptr && !released &&
      !activationPending && sampleRate == storedSampleRate && preparedBlock == storedBlockSize &&
      inputs == storedInputChannels && mainInputs == storedMainInputChannels && outputs == storedOutputChannels) {
    return;
  }
  processStatusValue.store(static_cast<uint32_t>(brindlex_broadcast_prepare(
      broadcastStage, sampleRate, static_cast<uint32_t>(preparedBlock), static_cast<uint32_t>(std::max(1, outputs)))));
  storedSampleRate = sampleRate;
  brindlex_broadcast_configure(broadcastStage, instanceIdentityText.toRawUTF8(), sampleRate, isNonRealtime() ? 1 : 0);
  broadcastNeedsConfig = false;
  storedBlockSize = preparedBlock;
  storedInputChannels = inputs;
  storedMainInputChannels = mainInputs;
  storedOutputChannels = outputs;
  lastNonRealtime = isNonRealtime();
  const int dryChannels = std::max(1, getBusCount(false) > 0 ? getChannelCountOfBus(false, 0) : 0);
  if (dryBuffer.getNumChannels() != dryChannels || dryBuffer.getNumSamples() != preparedBlock) {
    dryBuffer.setSize(dryChannels, preparedBlock);
  }
  dryBuffer.clear();
  stationMidi.ensureSize(16384);
  activationPending = true;
  released = false;
  const bool onMessageThread = juce::MessageManager::existsAndIsCurrentThread();
  if (onMessageThread || (isRunningAsClap() && !isClapProcessing() && isNonRealtime())) activateNestedPlugin(false);
}

void BrindlexAudioProcessor::releaseResources() {
  const juce::ScopedLock lock(getCallbackLock());
  processGate.suspend();
  activeAdapter.store(nullptr);
  released = true;
  processGate.resume();
}

void BrindlexAudioProcessor::setNonRealtime(bool isNonRealtime) noexcept {
  juce::AudioProcessor::setNonRealtime(isNonRealtime);
  if (!isRunningAsClap() || isNonRealtime == lastNonRealtime) return;
  lastNonRealtime = isNonRealtime;
  try {
    if (!isNonRealtime && (hostedDirty || rackDirty)) updateHostDisplay(ChangeDetails{}.withParameterInfoChanged(true));
    if (storedSampleRate > 0 && !released) {
      {
        const juce::ScopedLock lock(getCallbackLock());
        processGate.suspend();
        brindlex_broadcast_configure(broadcastStage, instanceIdentityText.toRawUTF8(), storedSampleRate,
                                     isNonRealtime ? 1 : 0);
        broadcastNeedsConfig = false;
        processGate.resume();
      }
      activationPending = true;
      activateNestedPlugin(true);
    }
  } catch (...) {
    // setNonRealtime cannot fail; what did not happen is retried by the timer.
  }
}

void BrindlexAudioProcessor::activateNestedPlugin(bool) {
  const juce::ScopedLock lock(getCallbackLock());
  processGate.suspend();
  activeAdapter.store(nullptr);
  if (nestedAdapter != nullptr && !released && storedSampleRate > 0) {
    if (nestedAdapter->activate(storedSampleRate, storedBlockSize, storedMainInputChannels, storedOutputChannels,
                                isNonRealtime())) {
      activeAdapter.store(nestedAdapter.get());
      tailSamples = static_cast<int>(std::min<uint32_t>(nestedAdapter->tailSamples(), 0x7fffffff));
    } else {
      nestedError = nestedAdapter->lastError();
    }
  }
  activationPending = false;
  processGate.resume();
}

void BrindlexAudioProcessor::timerCallback() {
  static UiTimingLog log("processor-timer");
  const UiTimingScope scope(log);
  serviceDaemonLink();
  if (activationPending && storedSampleRate > 0 && !released) activateNestedPlugin(false);
  if (broadcastNeedsConfig && storedSampleRate > 0) {
    const juce::ScopedLock lock(getCallbackLock());
    processGate.suspend();
    brindlex_broadcast_configure(broadcastStage, instanceIdentityText.toRawUTF8(), storedSampleRate,
                                 isNonRealtime() ? 1 : 0);
    broadcastNeedsConfig = false;
    processGate.resume();
  }
}

// =============================================================================================
// block processing
// =============================================================================================

struct BrindlexAudioProcessor::OutputMixStage {
  int totalOutputs;
  juce::AudioBuffer<float>& buffer;
  float dry;
  BrindlexAudioProcessor& processor;
  int samples;

  // real-time
  uint32_t apply() {
    const int channels = std::min(totalOutputs, buffer.getNumChannels());
    if (dry > 0 && samples > 0 && !processor.dryBuffer.hasBeenCleared()) {
      // A buffer marked clear holds zeros, so adding overwrites it with the scaled copy.
      for (int channel = 0; channel < channels; ++channel) {
        buffer.addFrom(channel, 0, processor.dryBuffer, channel, 0, samples, dry);
      }
    }
    if (channels == 0) return 0;
    if (processor.broadcastStage == nullptr || processor.gainValue == nullptr) return 1;
    if (const int32_t status = brindlex_gain_set_target(processor.broadcastStage, processor.gainValue->load()); status != 0) {
      return static_cast<uint32_t>(status);
    }
    float* const* pointers = buffer.getArrayOfWritePointers();  // also drops the clear mark
    return static_cast<uint32_t>(brindlex_gain_apply(processor.broadcastStage, const_cast<float**>(pointers),
                                                     static_cast<uint32_t>(channels), static_cast<uint32_t>(samples)));
  }
};

// real-time
void BrindlexAudioProcessor::processBlock(juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) {
  const juce::ScopedNoDenormals noDenormals;
  const GateEntry gate(processGate);
  if (!gate.entered() || restoring.load()) {
    buffer.clear();
    return;
  }
  const int samples = buffer.getNumSamples();
  const int bufferChannels = buffer.getNumChannels();
  const int totalOutputs = getTotalNumOutputChannels();
  const int mainInputs = mainInputChannels();

  // No private audition recorder exists in this build, so the audition feed has nothing to feed.

  const float dry = dryValue != nullptr ? std::clamp(dryValue->load() / 100.0f, 0.0f, 1.0f) : 0.0f;
  const float wet = wetValue != nullptr ? std::clamp(wetValue->load() / 100.0f, 0.0f, 1.0f) : 1.0f;

  if (dry > 0) {
    if (dryBuffer.getNumSamples() < samples || dryBuffer.getNumChannels() < totalOutputs) {
      processStatusValue.store(3);
      buffer.clear();
      return;
    }
    for (int channel = 0; channel < totalOutputs; ++channel) {
      if (channel < mainInputs && channel < bufferChannels) {
        if (buffer.hasBeenCleared()) {
          dryBuffer.clear(channel, 0, samples);
        } else {
          dryBuffer.copyFrom(channel, 0, buffer, channel, 0, samples);
        }
      } else {
        dryBuffer.clear(channel, 0, samples);
      }
    }
  }
  const int dryDelay = rack.dryDelaySamples();
  if (dryDelay >= 1 && dryDelay <= InsertRack::kDryDelayLimit && totalOutputs == 2 && dryBuffer.getNumChannels() >= 2 &&
      dryBuffer.getNumSamples() >= samples) {
    rack.delayDry(buffer, dryBuffer, std::min(bufferChannels, mainInputs), samples);
  }
  if (wet < 1 && !buffer.hasBeenCleared()) {
    for (int channel = 0; channel < mainInputs && channel < bufferChannels; ++channel) {
      buffer.applyGain(channel, 0, samples, wet);
    }
  }

  OutputMixStage stage{totalOutputs, buffer, dry, *this, samples};
  NestedPluginAdapter* adapter = activeAdapter.load();
  if (adapter != nullptr) {
    int liveCount = 0;
    bool overflowed = false;
    for (const auto metadata : midi) {
      if (metadata.numBytes < 1 || metadata.numBytes > 3 || liveCount == kBlockMidiEventCapacity) {
        overflowed = true;
        break;
      }
      BlockMidiEvent& event = nestedEvents[static_cast<size_t>(liveCount++)];
      event = BlockMidiEvent{std::clamp(metadata.samplePosition, 0, std::max(0, samples - 1)), metadata.numBytes, {0, 0, 0}, 0};
      std::copy_n(metadata.data, metadata.numBytes, event.data);
    }
    const BlockTransport transport = BlockTransport::fromPlayHead(getPlayHead());
    transportState.store(transport.valid == 0 ? 0 : (transport.playing != 0 || transport.recording != 0) ? 2 : 1);
    const uint32_t word = hearLocallyWord.load();
    const uint64_t command = stationCommand.load();
    const uint32_t rangeAnswer =
        (word & 1u) == 0 && static_cast<uint32_t>(command >> 32) == word ? static_cast<uint32_t>(command) : 0;
    juce::MidiBuffer* chosen = &midi;
    bool engineCalled = false;
    int engineResult = -1;
    if (!(overflowed && rangeAnswer == 0)) {
      engineCalled = true;
      engineResult = midiStation.processBlock(overflowed ? nullptr : nestedEvents.data(), overflowed ? 0 : liveCount, samples,
                                              getSampleRate(), transport.tempo, stationOutput.data(),
                                              transport.playing != 0 || transport.recording != 0, rangeAnswer);
      if (engineResult >= 0) {
        stationMidi.clear();
        for (int index = 0; index < engineResult && index < kBlockMidiEventCapacity; ++index) {
          const BlockMidiEvent& event = stationOutput[static_cast<size_t>(index)];
          stationMidi.addEvent(event.data, event.length, event.offset);
        }
        chosen = &stationMidi;
      }
    }
    if (overflowed) {
      const bool blockMidiGoesOn = !(engineCalled && engineResult >= 0 && midiStation.replayRunning());
      if (blockMidiGoesOn) chosen = &midi;
      for (const auto metadata : midi) {
        if ((metadata.numBytes == 2 || metadata.numBytes == 3) && metadata.data[0] < 0xF0) {
          midiStation.observeUnqueued(metadata.data, metadata.numBytes, blockMidiGoesOn);
        }
      }
    }
    if (!adapter->process(buffer, *chosen, getPlayHead()) ||
        (rack.insertCount() > 0 && !rack.processInserts(buffer, getPlayHead()))) {
      processStatusValue.store(4);
      buffer.clear();
      return;
    }
    const uint32_t status = stage.apply();
    processStatusValue.store(status);
    if (status != 0) buffer.clear();
    const int outboundChannels = std::min(bufferChannels, totalOutputs);
    if (!isNonRealtime()) {
      if (status == 0 && chosen == &stationMidi) midiStation.measureOutput(buffer.getArrayOfReadPointers(), outboundChannels, samples);
      adapter->publishOutput(buffer, totalOutputs);
      brindlex_broadcast_push(broadcastStage, const_cast<float**>(buffer.getArrayOfWritePointers()),
                              static_cast<uint32_t>(totalOutputs), static_cast<uint32_t>(samples));
    }
    const float target = (word & 1u) != 0 ? 1.0f : 0.0f;
    if (!buffer.hasBeenCleared() && samples > 0) {
      for (int channel = 0; channel < outboundChannels; ++channel) {
        float* data = buffer.getWritePointer(channel);
        for (int i = 0; i < samples; ++i) {
          data[i] *= monitorGain + static_cast<float>(i) * (target - monitorGain) / static_cast<float>(samples);
        }
      }
    }
    monitorGain = target;
    return;
  }
  if (nestedAssigned) {
    processStatusValue.store(2);
    buffer.clear();
    return;
  }
  const int totalInputs = getTotalNumInputChannels();
  if (!buffer.hasBeenCleared()) {
    for (int channel = totalInputs; channel < totalOutputs && channel < bufferChannels; ++channel) buffer.clear(channel, 0, samples);
  }
  const uint32_t status = stage.apply();
  processStatusValue.store(status);
  if (status != 0) buffer.clear();
  if (!isNonRealtime()) {
    brindlex_broadcast_push(broadcastStage, const_cast<float**>(buffer.getArrayOfWritePointers()),
                            static_cast<uint32_t>(totalOutputs), static_cast<uint32_t>(samples));
  }
}

// real-time
void BrindlexAudioProcessor::processBlockBypassed(juce::AudioBuffer<float>& buffer, juce::MidiBuffer&) {
  const GateEntry gate(processGate);
  if (!gate.entered() || restoring.load()) {
    buffer.clear();
    return;
  }
  NestedPluginAdapter* adapter = activeAdapter.load();
  if (adapter != nullptr) adapter->reset();
  rack.resetActive();
  const int samples = buffer.getNumSamples();
  const int bufferChannels = buffer.getNumChannels();
  const int totalOutputs = getTotalNumOutputChannels();
  const int mainInputs = mainInputChannels();
  const int dryDelay = rack.dryDelaySamples();
  if (dryDelay >= 1 && dryDelay <= InsertRack::kDryDelayLimit && totalOutputs == 2 && bufferChannels >= 2 &&
      dryBuffer.getNumChannels() >= 2 && dryBuffer.getNumSamples() >= samples) {
    rack.delayDry(buffer, dryBuffer, std::min(bufferChannels, mainInputs), samples);
    for (int channel = 0; channel < 2; ++channel) {
      if (dryBuffer.hasBeenCleared()) {
        buffer.clear(channel, 0, samples);
      } else {
        buffer.copyFrom(channel, 0, dryBuffer, channel, 0, samples);
      }
    }
  } else {
    for (int channel = mainInputs; channel < totalOutputs && channel < bufferChannels; ++channel) buffer.clear(channel, 0, samples);
  }
  if (!isNonRealtime()) {
    if (adapter != nullptr) adapter->publishOutput(buffer, totalOutputs);
    brindlex_broadcast_push(broadcastStage, const_cast<float**>(buffer.getArrayOfWritePointers()),
                            static_cast<uint32_t>(totalOutputs), static_cast<uint32_t>(samples));
  }
}

void BrindlexAudioProcessor::flushParameters(const clap_input_events_t*, const clap_output_events_t*) {
  const GateEntry gate(processGate);
  if (!gate.entered() || !isClapActivated()) return;
  NestedPluginAdapter* adapter = activeAdapter.load();
  if (adapter == nullptr) return;
  // Every insert gets its flush even when the nested plugin's failed.
  const bool nestedFlushed = adapter->flushParameters();
  const bool insertsFlushed = rack.flushActive();
  if (!nestedFlushed || !insertsFlushed) processStatusValue.store(4);
}

// =============================================================================================
// nested plugin
// =============================================================================================

bool BrindlexAudioProcessor::loadNestedClapPlugin(const juce::String& bundlePath, juce::String& error, bool privateEditor) {
  NestedPluginSavedState record;
  record.format = kNestedFormatClap;
  record.bundlePath = bundlePath;
  record.privateEditor = privateEditor;
  return loadNestedPlugin(record, false, error);
}

bool BrindlexAudioProcessor::loadNestedVst3Plugin(const juce::String& bundlePath, juce::String& error, bool privateEditor) {
  NestedPluginSavedState record;
  record.format = kNestedFormatVst3;
  record.bundlePath = bundlePath;
  record.privateEditor = privateEditor;
  return loadNestedPlugin(record, false, error);
}

bool BrindlexAudioProcessor::loadNestedPlugin(const NestedPluginSavedState& record, bool, juce::String& error) {
  error.clear();
  std::unique_ptr<NestedPluginAdapter> previous;
  {
    const juce::ScopedLock lock(getCallbackLock());
    processGate.suspend();
    activeAdapter.store(nullptr);
    previous = std::move(nestedAdapter);
    processGate.resume();
  }
  if (previous != nullptr) {
    previous->closeEditor();
    previous->deactivate();
    previous.reset();
  }
  std::unique_ptr<NestedPluginAdapter> created;
  try {
    created = nestedFactory ? nestedFactory(record, instanceIdentityText, error) : nullptr;
  } catch (const std::exception& failure) {
    error = "Could not create the plugin: " + juce::String(failure.what());
  }
  nestedAssigned = true;
  if (created == nullptr) {
    rememberedSavedState = record;
    nestedError = error;
    return false;
  }
  rememberedSavedState = created->savedState();
  nestedError = created->lastError();
  {
    const juce::ScopedLock lock(getCallbackLock());
    processGate.suspend();
    nestedAdapter = std::move(created);
    processGate.resume();
  }
  activationPending = true;
  if (storedSampleRate > 0 && !released) activateNestedPlugin(false);
  return true;
}

bool BrindlexAudioProcessor::createNestedEditor(void* parentWindow, double scale, EditorSize& size) {
  return nestedAdapter != nullptr && nestedAdapter->createEditor(parentWindow, scale, size);
}
bool BrindlexAudioProcessor::resizeNestedEditor(int width, int height, EditorSize& size) {
  return nestedAdapter != nullptr && nestedAdapter->resizeEditor(width, height, size);
}
void BrindlexAudioProcessor::setNestedEditorVisible(bool visible) {
  if (nestedAdapter != nullptr) nestedAdapter->setEditorVisible(visible);
}
void BrindlexAudioProcessor::closeNestedEditor() {
  if (nestedAdapter != nullptr) nestedAdapter->closeEditor();
}
bool BrindlexAudioProcessor::setNestedPrivateEditorMode(bool privateMode) {
  return nestedAdapter != nullptr && nestedAdapter->setPrivateEditorMode(privateMode);
}
juce::Component* BrindlexAudioProcessor::nestedEditorComponent() {
  return nestedAdapter != nullptr ? nestedAdapter->editorComponent() : nullptr;
}

// =============================================================================================
// fixed answers
// =============================================================================================

const juce::String BrindlexAudioProcessor::getName() const { return "Brindlex"; }
bool BrindlexAudioProcessor::acceptsMidi() const { return true; }
bool BrindlexAudioProcessor::producesMidi() const { return false; }
bool BrindlexAudioProcessor::isMidiEffect() const { return false; }
bool BrindlexAudioProcessor::hasEditor() const { return true; }
double BrindlexAudioProcessor::getTailLengthSeconds() const {
  return storedSampleRate > 0 ? tailSamples / storedSampleRate : 0.0;
}
int BrindlexAudioProcessor::getNumPrograms() { return 1; }
int BrindlexAudioProcessor::getCurrentProgram() { return 0; }
void BrindlexAudioProcessor::setCurrentProgram(int) {}
const juce::String BrindlexAudioProcessor::getProgramName(int) { return {}; }
void BrindlexAudioProcessor::changeProgramName(int, const juce::String&) {}
juce::AudioProcessorEditor* BrindlexAudioProcessor::createEditor() { return new BrindlexAudioProcessorEditor(*this); }

bool BrindlexAudioProcessor::isBusesLayoutSupported(const BusesLayout& layouts) const {
  if (layouts.outputBuses.isEmpty()) return false;
  const auto& mainOutput = layouts.getMainOutputChannelSet();
  if (!isMonoOrStereo(mainOutput)) return false;
  const auto mainInput = layouts.inputBuses.isEmpty() ? juce::AudioChannelSet::disabled() : layouts.getMainInputChannelSet();
  if (!mainInput.isDisabled() && mainInput != mainOutput) return false;
  if (layouts.inputBuses.size() > 1) {
    const auto& sidechain = layouts.inputBuses.getReference(1);
    if (!sidechain.isDisabled() && !isMonoOrStereo(sidechain)) return false;
  }
  return true;
}

bool BrindlexAudioProcessor::hasPendingParameterRefresh() const { return hostedDirty || rackDirty; }

void BrindlexAudioProcessor::refreshParameterList() {
  const juce::ScopedLock lock(getCallbackLock());
  processGate.suspend();
  // Without a nested plugin or rack inserts there are no hosted parameters to rebuild.
  hostedDirty = false;
  rackDirty = false;
  processGate.resume();
}

bool BrindlexAudioProcessor::prefersPrivateEditor() const { return usesPrivateEditor(); }

// =============================================================================================
// state
// =============================================================================================

void BrindlexAudioProcessor::getStateInformation(juce::MemoryBlock& destination) {
  const auto state = parameters.copyState();
  if (const auto xml = state.createXml()) copyXmlToBinary(*xml, destination);
}

void BrindlexAudioProcessor::setStateInformation(const void* data, int sizeInBytes) {
  const auto xml = getXmlFromBinary(data, sizeInBytes);
  if (xml == nullptr || !xml->hasTagName(parameters.state.getType())) return;
  restoring.store(true);
  parameters.replaceState(juce::ValueTree::fromXml(*xml));
  if (!parameters.state.hasProperty("brindlexProjectStateSchema")) {
    parameters.state.setProperty("brindlexProjectStateSchema", kProjectStateSchema, nullptr);
  }
  const juce::String before = instanceIdentityText;
  claimInstanceIdentity(false);
  if (instanceIdentityText != before) restartDaemonLink();
  restoring.store(false);
}

// =============================================================================================
// editor-facing accessors
// =============================================================================================

uint32_t BrindlexAudioProcessor::bridgeStatus() const {
  return static_cast<uint32_t>(brindlex_daemon_link_status(daemonLink));
}

void BrindlexAudioProcessor::raisePendingNotice() noexcept { pendingNotices.fetch_add(1); }

uint32_t BrindlexAudioProcessor::consumePendingNotice() noexcept {
  uint32_t current = pendingNotices.load();
  while (current != 0 && !pendingNotices.compare_exchange_weak(current, current - 1)) {
  }
  return current;
}

void BrindlexAudioProcessor::toggleHearLocally() noexcept { hearLocallyWord.fetch_add(1); }

bool BrindlexAudioProcessor::usesPrivateEditor() const {
  return nestedAdapter != nullptr ? nestedAdapter->savedState().privateEditor : rememberedSavedState.privateEditor;
}

juce::String BrindlexAudioProcessor::nestedPluginName() const {
  return nestedAdapter != nullptr ? nestedAdapter->savedState().pluginName : rememberedSavedState.pluginName;
}

bool BrindlexAudioProcessor::isNestedPluginRunning() const {
  return nestedAdapter != nullptr && nestedAdapter->isReady() && !hostedDirty && !activationPending && !released;
}

juce::String BrindlexAudioProcessor::nestedParameterName(int index) const {
  if (nestedAdapter == nullptr) return {};
  const auto& list = nestedAdapter->parameters();
  return index >= 0 && static_cast<size_t>(index) < list.size() ? list[static_cast<size_t>(index)].name : juce::String();
}

juce::String BrindlexAudioProcessor::hostedAudioStatusText() const {
  const juce::String compatibilityPrefix = "Compatibility:";
  juce::String compatibilityNote;
  if (rack.insertCount() > 0) {
    const int nestedLatency = nestedAdapter != nullptr ? nestedAdapter->latencySamples() : 0;
    if (rack.latencySum() + nestedLatency > InsertRack::kDryDelayLimit) return "Rack latency exceeds the dry alignment limit.";
  }
  if (nestedAdapter != nullptr) {
    const juce::String error = nestedAdapter->lastError();
    if (error.isNotEmpty() && !error.startsWith(compatibilityPrefix)) return error;
    if (error.startsWith(compatibilityPrefix)) compatibilityNote = error;
  }
  const uint32_t status = processStatusValue.load();
  if ((nestedError.isEmpty() || nestedError.startsWith(compatibilityPrefix)) && nestedAssigned && status != 0) {
    if (status == 2) {
      if (compatibilityNote.isNotEmpty()) return compatibilityNote;
      if (nestedError.isNotEmpty()) return nestedError;
      return "Hosted audio is not active (waiting for activation or stopped after a host/state change).";
    }
    return "Hosted audio processing failed (status " + juce::String(status) + ").";
  }
  if (nestedError.isNotEmpty() && !nestedError.startsWith(compatibilityPrefix)) return nestedError;
  return compatibilityNote.isNotEmpty() ? compatibilityNote : nestedError;
}

}  // namespace brindlex::processor
