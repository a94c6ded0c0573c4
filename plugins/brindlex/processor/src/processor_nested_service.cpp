// The nested plugin's service on the message thread: its activation once the DAW has the parameter
// list, its deactivation once released, the flush it needs while stopped, and the requests it makes of
// its host.
#include "brindlex/processor/brindlex_processor.hpp"

#include <vector>

namespace brindlex::processor {

void BrindlexAudioProcessor::deactivateReleasedNested() {
  if (!nested.deactivateReleased()) return;
  const AudioStopped stopped(getCallbackLock(), processGate);
  for (auto& insert : rack.inserts().slots()) {
    if (insert != nullptr) insert->deactivate();
  }
  setLatencySamples(0);
}

void BrindlexAudioProcessor::flushHostedWhileStopped() {
  if (!hostedWaitingForFlush.exchange(false)) return;
  // Released but not yet deactivated, a plugin could take a flush only on an audio thread.
  deactivateReleasedNested();
  bool flushed = rack.inserts().flushInactive();
  if (nested.activeParameters() == nullptr) {
    NestedPluginAdapter* adapter = nested.adapter();
    NestedParameterRole* role = adapter != nullptr ? adapter->parameterRole() : nullptr;
    flushed = (role == nullptr || role->flushInactive()) && flushed;
  }
  if (!flushed) processStatusValue.store(ProcessStatus::hosted_failed);
}

void BrindlexAudioProcessor::askForFlushIfWaiting() {
  const uint64_t blocks = blockCount.load(std::memory_order_relaxed);
  const bool atRest = blocks == blocksAtLastTick;
  blocksAtLastTick = blocks;
  // Inactive, nothing needs the host: the plugins take their values on this thread.
  if (!isRunningAsClap() || !isClapActivated() || !atRest) return;
  const NestedAudioRole* audio = nested.activeAudio();
  const bool waiting = valuesQueued.load(std::memory_order_acquire) || (audio != nullptr && audio->hasParametersWaiting()) ||
                       rack.inserts().anyWaitingForFlush();
  if (!waiting) return;
  if (!flushAsked.exchange(true, std::memory_order_acq_rel)) {
    unansweredFlushTicks = 0;
    requestParameterFlush();
    return;
  }
  // Long enough for a host that flushes at its next cycle even on a loaded machine, and far inside
  // the daemon's wait for the plugin's answer.
  constexpr int kTicksBeforeFlushingForTheHost = 6;
  if (++unansweredFlushTicks < kTicksBeforeFlushingForTheHost) return;
  unansweredFlushTicks = 0;
  const AudioStopped stopped(getCallbackLock(), processGate);
  if (nested.activeAudio() == nullptr) return;
  noteHostTurn(false);
  if (!flushActiveHosted()) processStatusValue.store(ProcessStatus::hosted_failed);
}


void BrindlexAudioProcessor::activateNestedPlugin(bool forced) {
  NestedPluginAdapter* adapter = nested.adapter();
  if (!nested.isActivationPending() || adapter == nullptr || !adapter->isReady()) return;
  const NestedConfiguration& configuration = nested.configuration();
  if (!(configuration.sampleRate > 0) || nested.isReleased()) return;
  const bool dirty = hostedDirty.load();
  // Where the host must agree to a new list first, the plugin waits for it, unless rendering
  // offline (or asked to) where nothing can wait.
  if (dirty && !(wrapperType == wrapperType_VST3 || (isRunningAsClap() && (forced || lastNonRealtime)))) return;
  const NestedParameterRole* role = adapter->parameterRole();
  const size_t descriptorCount = role != nullptr ? role->parameters().size() : 0;
  const bool inSync = !dirty && hostedLayout.descriptorCount == descriptorCount;
  if (!dirty && !inSync) {
    nested.failActivation("The hosted parameter topology did not finish refreshing before audio activation.");
    return;
  }
  nested.activate(isNonRealtime());
  if (nested.activeAudio() == nullptr) return;
  // The DAW's values (restored automation, a generic editor's edits) win over the plugin's own.
  if (inSync) {
    if (NestedParameterRole* active = nested.activeParameters()) {
      for (size_t index = 0; index < hostedLayout.parameters.size(); ++index) {
        static_cast<void>(active->pushParameterChange(static_cast<int>(hostedLayout.descriptorPositions[index]),
                                                      hostedLayout.parameters[index]->normalisedValue(),
                                                      GesturePhase::update));
      }
    }
  }
  if (rack.inserts().insertCount() > 0) rack.reactivate();
}

void BrindlexAudioProcessor::serviceNestedPlugin() {
  activateNestedPlugin(false);
  NestedPluginAdapter* adapter = nested.adapter();
  if (adapter == nullptr) return;
  NestedParameterRole* role = adapter->parameterRole();
  NestedPresetRole* presets = adapter->presets();
  // An offline render of an active CLAP plugin cannot wait for a deactivation.
  const bool offlineActive = isRunningAsClap() && isNonRealtime() && isClapActivated();
  const bool presetPending = !offlineActive && presets != nullptr && presets->hasPendingPreset();
  const bool metadataPending = !offlineActive && role != nullptr && role->needsMetadataRefresh();
  if (metadataPending || (presetPending && presets->presetNeedsDeactivation())) {
    endHostedGestures();
    if (nested.refreshStopped(isNonRealtime(), metadataPending, presetPending)) rack.updateLatency();
  } else if (presetPending) {
    static_cast<void>(presets->applyPendingPreset());
  }
  deactivateReleasedNested();
  HostRequests requests;
  const bool polled = adapter->pollHostRequests(requests);
  if (const juce::String notice = adapter->takeNotice(); notice.isNotEmpty()) {
    reportToHost("Brindlex's hosted plugin " + adapter->savedState().bundlePath + ": " + notice);
  }
  if (!polled) {
    // A failed control tick stops only the bridge's side: the plugin's own changes still reach the DAW.
    if (role != nullptr) forwardHostedEvents(*role);
    return;
  }
  if (requests.parametersChanged != 0) {
    setHostedParameterDescriptors(role != nullptr ? role->parameters() : std::vector<NestedParameterDescriptor>{},
                                  adapter->savedState().pluginId);
    postParameterInfoChanged();
  }
  if (requests.asksTheEditor()) {
    nestedHostRequests = requests;
    nestedHostRequestsWaiting = true;
  }
  if (role != nullptr) forwardHostedEvents(*role);
}

bool BrindlexAudioProcessor::takeNestedHostRequests(HostRequests& requests) {
  if (!nestedHostRequestsWaiting) return false;
  requests = nestedHostRequests;
  nestedHostRequests = HostRequests{};
  nestedHostRequestsWaiting = false;
  return true;
}


}  // namespace brindlex::processor
