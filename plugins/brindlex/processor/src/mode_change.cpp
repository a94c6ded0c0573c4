// Moving the running plugin between the editor modes: its fresh state is captured, the old plugin
// retired, the plugin of the other mode made from the capture and checked to be the same plugin
// with the same controls; a plugin that does not come up gives way to the captured previous state.
#include "brindlex/processor/brindlex_processor.hpp"

#include "brindlex/processor/clap_adapter.hpp"
#include "brindlex/processor/native_process_adapter.hpp"
#include "brindlex/processor/ui_timing_log.hpp"

#include <algorithm>
#include <exception>

namespace brindlex::processor {
namespace {

constexpr const char* kModeUnavailable = "Editor mode is unavailable while the instrument is loading or changing state.";
constexpr const char* kCaptureFailed = "Could not preserve the current sound and controls. Mode unchanged.";
constexpr const char* kLayoutChanged = "Restored plugin changed its control identities or parameter layout.";
constexpr const char* kNotStarted = "The replacement instrument did not finish starting.";
constexpr const char* kAudioStopped =
    "Audio stopped. Your captured edits are retained in project state; save the project before retrying. ";

// JUCE's suspended flag and the in-progress mark for the length of a scope, back to what they were
// on every path out.
class ModeChangeScope {
 public:
  ModeChangeScope(juce::AudioProcessor& processor, bool& inProgress)
      : processor_(processor), inProgress_(inProgress), wasInProgress_(inProgress), wasSuspended_(processor.isSuspended()) {
    inProgress_ = true;
    processor_.suspendProcessing(true);
  }
  ~ModeChangeScope() {
    processor_.suspendProcessing(wasSuspended_);
    inProgress_ = wasInProgress_;
  }
  ModeChangeScope(const ModeChangeScope&) = delete;
  ModeChangeScope& operator=(const ModeChangeScope&) = delete;

 private:
  juce::AudioProcessor& processor_;
  bool& inProgress_;
  bool wasInProgress_;
  bool wasSuspended_;
};

bool isCompleteCapture(const NestedPluginSavedState& state) {
  return state.bundlePath.isNotEmpty() && state.pluginId.isNotEmpty() && state.opaqueState.getSize() > 0 &&
         state.bridgeIdentities.getSize() > 0;
}

}  // namespace

NestedAdapterFactory defaultModeAdapterFactory() {
  return [](const NestedPluginSavedState& record,
            const juce::String& instanceIdentity) -> ProcessorResult<std::unique_ptr<NestedPluginAdapter>> {
    if (record.privateEditor) return NativeProcessAdapter::create(record, instanceIdentity, false);
    return makeNestedAdapter(record, instanceIdentity);
  };
}

ProcessorResult<> BrindlexAudioProcessor::requestEditorModeChange(bool privateEditor, const std::function<void()>& callback) {
  NestedPluginAdapter* adapter = nested.adapter();
  const NestedPresetRole* presets = adapter != nullptr ? adapter->presets() : nullptr;
  if (modeChangeUnderWay() || adapter == nullptr || !adapter->isReady() || hostedDirty.load() ||
      nested.isActivationPending() || nested.isReleased() || (presets != nullptr && presets->hasPendingPreset())) {
    return processorFailure(kModeUnavailable);
  }
  if (adapter->savedState().privateEditor == privateEditor) return {};

  const ModeChangeScope scope(*this, modeChangeInProgress);
  const AudioStopped stopped(getCallbackLock(), processGate);
  NestedPluginSavedState captured;
  {
    static UiTimingLog log("mode-capture");
    const UiTimingScope timing(log);
    NestedStateRole* state = adapter->stateRole();
    auto fresh = state != nullptr ? state->captureFreshState() : processorFailure({});
    if (!fresh || !isCompleteCapture(*fresh)) {
      return processorFailure(!fresh && fresh.error().message.isNotEmpty() ? fresh.error().message : juce::String(kCaptureFailed));
    }
    captured = std::move(*fresh);
  }
  auto record = std::make_unique<PendingModeChange>();
  record->previous = captured;
  record->target = captured;
  record->target.privateEditor = privateEditor;
  if (const NestedParameterRole* role = adapter->parameterRole()) record->descriptors = role->parameters();
  record->factory = modeFactory;
  record->instanceIdentity = adapter->instanceIdentity();
  record->pluginIdentity = adapter->pluginIdentity();
  record->wasActive = nested.activeAudio() != nullptr;
  pendingModeChange = std::move(record);
  nested.setRemembered(captured);
  if (callback) callback();
  endHostedGestures();
  {
    static UiTimingLog log("mode-retire");
    const UiTimingScope timing(log);
    std::unique_ptr<NestedPluginAdapter> retired = nested.take();
    if (auto* audio = retired->audio()) audio->deactivate();
    nestedHostRequestsWaiting = false;
  }

  PendingModeChange& change = *pendingModeChange;
  const ProcessorResult<> created = createModeAdapter(change.target);
  juce::String message;
  if (!created) {
    change.failure = created.error().message;
    change.failed = true;
    if (const auto recovered = createModeAdapter(change.previous)) {
      message = "Mode unchanged; restoring your edits. " + change.failure;
    } else {
      message = kAudioStopped + change.failure + " Recovery failed: " + recovered.error().message;
    }
  }
  if (NestedPluginAdapter* replacement = nested.adapter()) {
    const NestedAudioRole* audio = replacement->audio();
    if (audio != nullptr && audio->canProcess()) finishModeChange();
  } else {
    pendingModeChange.reset();
    setLatencySamples(0);
    nested.setTailSamples(0);
  }
  if (created) {
    nested.setError({});
    return {};
  }
  if (nested.adapter() == nullptr) nested.setError(message);
  return processorFailure(std::move(message));
}

ProcessorResult<> BrindlexAudioProcessor::createModeAdapter(const NestedPluginSavedState& state) {
  static UiTimingLog log("mode-create");
  const UiTimingScope timing(log);
  if (std::unique_ptr<NestedPluginAdapter> old = nested.take()) {
    if (auto* audio = old->audio()) audio->deactivate();
  }
  PendingModeChange& change = *pendingModeChange;
  ProcessorResult<std::unique_ptr<NestedPluginAdapter>> result = processorFailure({});
  try {
    if (change.factory) result = change.factory(state, instanceIdentityText);
  } catch (const std::exception& failure) {
    result = processorFailure("Could not recreate the plugin: " + juce::String(failure.what()));
  }
  if (!result) return std::unexpected(std::move(result.error()));
  std::unique_ptr<NestedPluginAdapter> made = std::move(*result);
  if (made == nullptr) return processorFailure({});
  // A kind that learns its layout from another process starts with the one it replaces.
  if (NestedParameterRole* role = made->parameterRole()) role->restoreLayout(change.descriptors);
  nested.install(std::move(made));
  if (auto verified = verifyModeAdapter(state); !verified) {
    static_cast<void>(nested.take());
    return verified;
  }
  if (change.wasActive) {
    NestedAudioRole* audio = nested.adapter()->audio();
    const NestedConfiguration& configuration = nested.configuration();
    if (audio == nullptr || !audio->activate(configuration.sampleRate, configuration.blockSize, configuration.mainInputChannels,
                                             configuration.outputChannels, isNonRealtime())) {
      const juce::String reason = "Restored plugin could not resume audio: " + nested.adapter()->lastError();
      static_cast<void>(nested.take());
      return processorFailure(reason);
    }
  }
  change.deadline = modeClock() + kModeChangeDeadlineMs;
  return {};
}

ProcessorResult<> BrindlexAudioProcessor::verifyModeAdapter(const NestedPluginSavedState& state) const {
  const PendingModeChange& change = *pendingModeChange;
  NestedPluginAdapter* adapter = nested.adapter();
  const NestedPluginSavedState& saved = adapter->savedState();
  const NestedParameterRole* role = adapter->parameterRole();
  const std::vector<NestedParameterDescriptor> none;
  const auto& list = role != nullptr ? role->parameters() : none;
  bool same = adapter->kind() == static_cast<int>(state.format) && saved.pluginId == state.pluginId &&
              saved.privateEditor == state.privateEditor && saved.bridgeIdentities == change.previous.bridgeIdentities &&
              list.size() == change.descriptors.size() && list.size() == hostedLayout.descriptorCount;
  for (size_t index = 0; same && index < list.size(); ++index) same = list[index].id == change.descriptors[index].id;
  if (same && adapter->isReady()) {
    same = adapter->instanceIdentity() == change.instanceIdentity && adapter->pluginIdentity() == change.pluginIdentity;
  }
  if (!same) return processorFailure(kLayoutChanged);
  return {};
}

void BrindlexAudioProcessor::progressModeChange() {
  PendingModeChange& change = *pendingModeChange;
  NestedPluginAdapter* adapter = nested.adapter();
  juce::String error;
  HostRequests dropped;
  static_cast<void>(adapter->pollHostRequests(dropped));
  if (adapter->isReady()) {
    if (auto verified = verifyModeAdapter(change.failed ? change.previous : change.target); !verified) {
      error = verified.error().message;
    }
  } else {
    error = adapter->lastError();
  }
  if (error.isEmpty()) {
    const NestedAudioRole* audio = adapter->audio();
    if (audio != nullptr && audio->canProcess()) {
      const AudioStopped stopped(getCallbackLock(), processGate);
      finishModeChange();
      return;
    }
    if (modeClock() <= change.deadline) return;
    error = kNotStarted;
  }
  const ModeChangeScope scope(*this, modeChangeInProgress);
  const AudioStopped stopped(getCallbackLock(), processGate);
  if (!change.failed) {
    change.failure = error;
    change.failed = true;
    const auto recovered = createModeAdapter(change.previous);
    if (recovered) {
      const NestedAudioRole* audio = nested.adapter()->audio();
      if (audio != nullptr && audio->canProcess()) finishModeChange();
      return;
    }
    error = recovered.error().message;
  }
  stopAfterFailedModeChange(error);
}

// With the audio thread kept out.
void BrindlexAudioProcessor::stopAfterFailedModeChange(const juce::String& error) {
  if (std::unique_ptr<NestedPluginAdapter> adapter = nested.take()) {
    if (auto* audio = adapter->audio()) audio->deactivate();
  }
  nested.setError(kAudioStopped + pendingModeChange->failure + " Recovery failed: " + error);
  pendingModeChange.reset();
  setLatencySamples(0);
  nested.setTailSamples(0);
}

// With the audio thread kept out.
void BrindlexAudioProcessor::finishModeChange() {
  PendingModeChange& change = *pendingModeChange;
  NestedPluginAdapter& adapter = *nested.adapter();
  nested.setRemembered(adapter.savedState());
  bool gridChanged = false;
  // The DAW keeps its parameters; they take the new plugin's grid and values without telling it.
  if (const NestedParameterRole* role = adapter.parameterRole()) {
    const auto& list = role->parameters();
    for (size_t position = 0; position < list.size(); ++position) {
      HostedAutomationParameter* parameter = hostedParameterForDescriptor(position);
      if (parameter == nullptr) continue;
      const auto steps = static_cast<uint32_t>(list[position].stepCount);
      if (parameter->stepCount() != steps) {
        parameter->setStepCount(steps);
        gridChanged = true;
      }
      parameter->setValueQuietly(std::clamp(list[position].value, 0.0f, 1.0f));
    }
  }
  if (gridChanged) postParameterInfoChanged();
  rack.updateLatency();
  if (change.wasActive) nested.publish();
  nested.setError(change.failed ? "Mode unchanged; your edits were restored. " + change.failure : juce::String());
  pendingModeChange.reset();
  projectDirty.store(true);
}

}  // namespace brindlex::processor
