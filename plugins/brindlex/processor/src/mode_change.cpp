// Moving the running plugin between the editor modes (ProcessorModeChange).
#include "brindlex/processor/processor_mode_change.hpp"

#include "brindlex/plugin_kinds/clap_adapter.hpp"
#include "brindlex/processor/plugin_kinds.hpp"
#include "brindlex/plugin_kinds/native_process_adapter.hpp"
#include "brindlex/ui_timing/ui_timing_log.hpp"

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

// The bridge identities are required as well, because verifyAdapter later compares the replacement
// against them.
bool isCompleteCapture(const NestedPluginSavedState& state) {
  return state.bundlePath.isNotEmpty() && state.pluginId.isNotEmpty() && state.opaqueState.getSize() > 0 &&
         state.bridgeIdentities.getSize() > 0;
}

}  // namespace

// The host's suspended flag and the step-running mark for the length of a scope, back to what they
// were on every path out.
class ProcessorModeChange::StepScope {
 public:
  // Both old values are read before the body changes them. Restoring them, rather than writing
  // false, keeps nested scopes and a suspension set by someone else intact.
  explicit StepScope(ProcessorModeChange& change)
      : change_(change), wasRunning_(change.stepRunning_), wasSuspended_(change.owner_.isProcessingSuspended()) {
    change_.stepRunning_ = true;
    change_.owner_.suspendProcessing(true);
  }
  ~StepScope() {
    change_.owner_.suspendProcessing(wasSuspended_);
    change_.stepRunning_ = wasRunning_;
  }
  StepScope(const StepScope&) = delete;
  StepScope& operator=(const StepScope&) = delete;

 private:
  ProcessorModeChange& change_;
  bool wasRunning_;
  bool wasSuspended_;
};

// The record's privateEditor flag alone picks the kind of adapter, so changing that flag in a
// copied record is enough to change the mode.
ProcessorResult<std::unique_ptr<NestedPluginAdapter>> makeModeAdapter(const NestedPluginSavedState& record,
                                                                      const juce::String& instanceIdentity,
                                                                      std::shared_ptr<const base::MonotonicClock> clock) {
  if (record.privateEditor) return plugin_kinds::NativeProcessAdapter::create(record, instanceIdentity, false, std::move(clock));
  return plugin_kinds::makeNestedAdapter(record, instanceIdentity, std::move(clock));
}

// request uses the adapter without a null check after this returns true, so the adapter test must
// stay part of the condition.
bool ProcessorModeChange::canStart() const {
  NestedPluginAdapter* adapter = primary_.adapter();
  const NestedPresetRole* presets = adapter != nullptr ? adapter->presets() : nullptr;
  return !underWay() && adapter != nullptr && adapter->isReady() && !owner_.isHostedListPending() &&
         !primary_.isActivationPending() && !primary_.isReleased() && (presets == nullptr || !presets->hasPendingPreset());
}

// Captures the sound, retires the running adapter and installs one in the other mode, falling back
// to the old mode if that fails. Success can mean the replacement is still starting; tick then
// completes or reverts the change. Asking for the current mode succeeds without touching anything.
ProcessorResult<> ProcessorModeChange::request(bool privateEditor, const std::function<void()>& callback) {
  if (!canStart()) return processorFailure(kModeUnavailable);
  NestedPluginAdapter* adapter = primary_.adapter();
  if (adapter->savedState().privateEditor == privateEditor) return {};

  // Declared before the audio lock so that it is destroyed after it: the lock is released first,
  // then the suspended flag goes back.
  const StepScope scope(*this);
  const AudioStopped stopped(callbackLock_, gate_);
  NestedPluginSavedState captured;
  {
    static ui_timing::UiTimingLog log("mode-capture");
    const ui_timing::UiTimingScope timing(log);
    NestedStateRole* state = adapter->stateRole();
    // An adapter without a state role ends as a failure with no text, which becomes the general
    // capture message below. Nothing has been retired yet, so the instrument stays as it was.
    auto fresh = state != nullptr ? state->captureFreshState() : processorFailure({});
    if (!fresh || !isCompleteCapture(*fresh)) {
      return processorFailure(!fresh && fresh.error().message.isNotEmpty() ? fresh.error().message : juce::String(kCaptureFailed));
    }
    captured = std::move(*fresh);
  }
  auto record = std::make_unique<Pending>();
  // Both records hold the same capture and differ only in the editor mode, so going back restores
  // the same edits.
  record->previous = captured;
  record->target = captured;
  record->target.privateEditor = privateEditor;
  // Taken while the old adapter still exists; restoreLayout and verifyAdapter need the list after
  // it is gone.
  if (const NestedParameterRole* role = adapter->parameterRole()) record->descriptors = role->parameters();
  record->factory = factory_ ? factory_
                             : NestedAdapterFactory([clock = clock_](const NestedPluginSavedState& state, const juce::String& identity) {
                                 return makeModeAdapter(state, identity, clock);
                               });
  record->instanceIdentity = adapter->instanceIdentity();
  record->pluginIdentity = adapter->pluginIdentity();
  record->wasActive = primary_.activeAudio() != nullptr;
  // Must be set before createAdapter, which reads the record without a null check.
  pending_ = std::move(record);
  primary_.setRemembered(captured);
  if (callback) callback();
  owner_.endHostedGestures();
  {
    static ui_timing::UiTimingLog log("mode-retire");
    const ui_timing::UiTimingScope timing(log);
    // The old adapter is destroyed at the end of this block, before the replacement is made, so
    // the two do not exist side by side.
    std::unique_ptr<NestedPluginAdapter> retired = primary_.take();
    if (auto* audio = retired->audio()) audio->deactivate();
    owner_.dropHostRequests();
  }

  Pending& change = *pending_;
  const ProcessorResult<> created = createAdapter(change.target);
  juce::String message;
  if (!created) {
    change.failure = created.error().message;
    // From here on, tick checks against the previous record and makes no second attempt at
    // recovery.
    change.failed = true;
    if (const auto recovered = createAdapter(change.previous)) {
      message = "Mode unchanged; restoring your edits. " + change.failure;
    } else {
      message = kAudioStopped + change.failure + " Recovery failed: " + recovered.error().message;
    }
  }
  if (NestedPluginAdapter* replacement = primary_.adapter()) {
    const NestedAudioRole* audio = replacement->audio();
    // finish destroys the pending record, so change must not be used after it. An adapter that
    // cannot process yet leaves the record in place for tick.
    if (audio != nullptr && audio->canProcess()) finish();
  } else {
    // Neither mode could be created, so no plug-in is left to account for latency or a tail.
    pending_.reset();
    owner_.setLatencySamples(0);
    primary_.setTailSamples(0);
  }
  if (created) {
    primary_.setError({});
    return {};
  }
  // With a recovered adapter the error text is left to finish. The call still reports failure,
  // because the mode did not change.
  if (primary_.adapter() == nullptr) primary_.setError(message);
  return processorFailure(std::move(message));
}

ProcessorResult<> ProcessorModeChange::createAdapter(const NestedPluginSavedState& state) {
  static ui_timing::UiTimingLog log("mode-create");
  const ui_timing::UiTimingScope timing(log);
  // Removes a replacement that failed in an earlier step and destroys it before the factory runs.
  if (std::unique_ptr<NestedPluginAdapter> old = primary_.take()) {
    if (auto* audio = old->audio()) audio->deactivate();
  }
  Pending& change = *pending_;
  // Starts as a failure, so an empty factory is reported as one.
  ProcessorResult<std::unique_ptr<NestedPluginAdapter>> result = processorFailure({});
  try {
    if (change.factory) result = change.factory(state, owner_.instanceIdentity());
  } catch (const std::exception& failure) {
    result = processorFailure("Could not recreate the plugin: " + juce::String(failure.what()));
  }
  if (!result) return std::unexpected(std::move(result.error()));
  std::unique_ptr<NestedPluginAdapter> made = std::move(*result);
  if (made == nullptr) return processorFailure({});
  // A kind that learns its layout from another process starts with the one it replaces.
  if (NestedParameterRole* role = made->parameterRole()) role->restoreLayout(change.descriptors);
  // Installed before the check because verifyAdapter looks at the adapter held by primary_; a
  // mismatch takes it out again.
  primary_.install(std::move(made));
  if (auto verified = verifyAdapter(state); !verified) {
    static_cast<void>(primary_.take());
    return verified;
  }
  // Audio resumes only if it was running when the change was requested.
  if (change.wasActive) {
    NestedAudioRole* audio = primary_.adapter()->audio();
    const NestedConfiguration& configuration = primary_.configuration();
    if (audio == nullptr || !audio->activate(configuration.sampleRate, configuration.blockSize, configuration.mainInputChannels,
                                             configuration.outputChannels, owner_.isNonRealtime())) {
      // The text is copied out first, since the next line destroys the adapter that holds it.
      const juce::String reason = "Restored plugin could not resume audio: " + primary_.adapter()->lastError();
      static_cast<void>(primary_.take());
      return processorFailure(reason);
    }
  }
  // Set on each creation, so a recovery gets its own full waiting time.
  change.deadline = clock_->milliseconds() + kDeadlineMs;
  return {};
}

ProcessorResult<> ProcessorModeChange::verifyAdapter(const NestedPluginSavedState& state) const {
  const Pending& change = *pending_;
  NestedPluginAdapter* adapter = primary_.adapter();
  const NestedPluginSavedState& saved = adapter->savedState();
  const NestedParameterRole* role = adapter->parameterRole();
  const std::vector<NestedParameterDescriptor> none;
  const auto& list = role != nullptr ? role->parameters() : none;
  // The parameter count must match both the retired plug-in and the host's list, because finish
  // pairs them by position.
  bool same = adapter->kind() == static_cast<int>(state.format) && saved.pluginId == state.pluginId &&
              saved.privateEditor == state.privateEditor && saved.bridgeIdentities == change.previous.bridgeIdentities &&
              list.size() == change.descriptors.size() && list.size() == owner_.hostedDescriptorCount();
  // Identifiers are compared in sequence; the same set in another sequence fails, as host
  // automation would land on the wrong control.
  for (size_t index = 0; same && index < list.size(); ++index) same = list[index].id == change.descriptors[index].id;
  // The identities are compared only once the adapter is ready, which is why tick verifies again
  // after createAdapter has already done so.
  if (same && adapter->isReady()) {
    same = adapter->instanceIdentity() == change.instanceIdentity && adapter->pluginIdentity() == change.pluginIdentity;
  }
  if (!same) return processorFailure(kLayoutChanged);
  return {};
}

void ProcessorModeChange::tell(const juce::String& text, bool problem) const {
  if (owner_.tellHost) owner_.tellHost(text, problem);
}

juce::String ProcessorModeChange::refusal(const Pending& change) {
  return change.target.privateEditor ? "Brindlex could not change to Shared: " : "Brindlex could not change to Direct: ";
}

// Polled until the pending change ends. Each call finishes it, keeps waiting, or handles a
// failure: the first failure brings back the previous mode, and a second one stops the audio.
void ProcessorModeChange::tick() {
  if (pending_ == nullptr) return;
  Pending& change = *pending_;
  NestedPluginAdapter* adapter = primary_.adapter();
  juce::String error;
  HostRequests dropped;
  // Requests from an adapter that is still starting are collected and discarded.
  static_cast<void>(adapter->pollHostRequests(dropped));
  if (adapter->isReady()) {
    if (auto verified = verifyAdapter(change.failed ? change.previous : change.target); !verified) {
      error = verified.error().message;
    }
  } else {
    error = adapter->lastError();
  }
  if (error.isEmpty()) {
    const NestedAudioRole* audio = adapter->audio();
    if (audio != nullptr && audio->canProcess()) {
      const AudioStopped stopped(callbackLock_, gate_);
      finish();
      return;
    }
    // An adapter that reports no error but cannot process may wait up to and including the
    // deadline.
    if (clock_->milliseconds() <= change.deadline) return;
    error = kNotStarted;
  }
  const StepScope scope(*this);
  const AudioStopped stopped(callbackLock_, gate_);
  if (!change.failed) {
    change.failure = error;
    change.failed = true;
    const auto recovered = createAdapter(change.previous);
    if (recovered) {
      tell(refusal(change) + "Mode unchanged; your edits were restored. " + change.failure, true);
      const NestedAudioRole* audio = primary_.adapter()->audio();
      // A recovered adapter that is not processing yet stays pending, and a later call finishes
      // it.
      if (audio != nullptr && audio->canProcess()) finish();
      return;
    }
    error = recovered.error().message;
  }
  stopAfterFailure(error);
}

// With the audio thread kept out.
void ProcessorModeChange::stopAfterFailure(const juce::String& error) {
  if (std::unique_ptr<NestedPluginAdapter> adapter = primary_.take()) {
    if (auto* audio = adapter->audio()) audio->deactivate();
  }
  // Both messages read the pending record, so they come before its reset. They name the first
  // failure and the one that ended the recovery.
  primary_.setError(kAudioStopped + pending_->failure + " Recovery failed: " + error);
  tell(refusal(*pending_) + kAudioStopped + pending_->failure + " Recovery failed: " + error, true);
  pending_.reset();
  owner_.setLatencySamples(0);
  primary_.setTailSamples(0);
}

// With the audio thread kept out.
void ProcessorModeChange::finish() {
  Pending& change = *pending_;
  NestedPluginAdapter& adapter = *primary_.adapter();
  // Replaces the record remembered at the request with the one from the adapter now in use.
  primary_.setRemembered(adapter.savedState());
  bool gridChanged = false;
  // The DAW keeps its parameters; they take the new plugin's grid and values without telling it.
  if (const NestedParameterRole* role = adapter.parameterRole()) {
    const auto& list = role->parameters();
    for (size_t position = 0; position < list.size(); ++position) {
      HostedAutomationParameter* parameter = owner_.hostedParameter(position);
      if (parameter == nullptr) continue;
      const auto steps = static_cast<uint32_t>(list[position].stepCount);
      // The host is told of changed step counts once after the loop, not per parameter.
      if (parameter->stepCount() != steps) {
        parameter->setStepCount(steps);
        gridChanged = true;
      }
      // Keeps the value in the host's normalized range: a reported 1.2 becomes 1.0.
      parameter->setValueQuietly(std::clamp(list[position].value, 0.0f, 1.0f));
    }
  }
  if (gridChanged) owner_.parameterInfoChanged();
  owner_.updateRackLatency();
  if (change.wasActive) primary_.publish();
  primary_.setError(change.failed ? "Mode unchanged; your edits were restored. " + change.failure : juce::String());
  // A recovery sends no message here, since request has returned its text or tick has already sent
  // it.
  if (!change.failed) tell(change.target.privateEditor ? "Brindlex's editor mode is now Shared." : "Brindlex's editor mode is now Direct.", false);
  // Last use of the record was above; the reference to it is dangling from here on.
  pending_.reset();
  owner_.markProjectDirty();
}

}  // namespace brindlex::processor
