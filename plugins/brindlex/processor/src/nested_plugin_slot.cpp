/*
 * Keeps one hosted plugin adapter and decides when its audio role is open to the audio callback.
 * load creates an adapter without starting it; prepare stores a configuration and marks activation
 * as pending; activate then starts the audio role and stores it in activeAudio_. Work that swaps,
 * starts or stops the adapter in the slot runs inside withAudioStopped. A remembered saved state
 * stands in whenever no adapter is held, so a failed load still has something to save.
 */
#include "brindlex/processor/nested_plugin_slot.hpp"

#include <algorithm>

namespace brindlex::processor {

NestedAdapterFactory unavailableNestedAdapterFactory() {
  return [](const NestedPluginSavedState&, const juce::String&) -> ProcessorResult<std::unique_ptr<NestedPluginAdapter>> {
    return processorFailure("This nested plugin format is not enabled in this build.");
  };
}

// The guard lives until change has returned, so an early return inside the lambda still releases
// it. What change returns is dropped, so callers bring results out through captured variables.
template <typename Change>
void NestedPluginSlot::withAudioStopped(Change&& change) {
  const AudioStopped stopped(callbackLock_, gate_);
  change();
}

// The old adapter leaves the slot under the guard but is closed and destroyed outside it, so audio
// waits only for the pointer move. It is gone before the factory runs, so a failed load leaves the
// slot empty rather than going back to the previous plugin.
ProcessorResult<> NestedPluginSlot::load(const NestedPluginSavedState& record, const juce::String& instanceIdentity) {
  std::unique_ptr<NestedPluginAdapter> previous;
  withAudioStopped([&] {
    unpublish();
    previous = std::move(adapter_);
  });
  if (previous != nullptr) {
    if (auto* editor = previous->editor()) editor->closeEditor();
    if (auto* audio = previous->audio()) audio->deactivate();
    previous.reset();
  }
  ProcessorResult<std::unique_ptr<NestedPluginAdapter>> made = processorFailure({});
  try {
    if (factory_) made = factory_(record, instanceIdentity);
  } catch (const std::exception& failure) {
    made = processorFailure("Could not create the plugin: " + juce::String(failure.what()));
  }
  // Set before the result is checked: a failed load also counts as assigned, until unload clears
  // it.
  assigned_ = true;
  if (made && *made == nullptr) made = processorFailure("Could not create the plugin.");
  if (!made) {
    remembered_ = record;
    error_ = made.error().message;
    return std::unexpected(std::move(made.error()));
  }
  std::unique_ptr<NestedPluginAdapter> created = std::move(*made);
  remembered_ = created->savedState();
  error_ = created->lastError();
  withAudioStopped([&] { adapter_ = std::move(created); });
  activationPending_ = true;
  return {};
}

void NestedPluginSlot::prepare(const NestedConfiguration& configuration) {
  configuration_ = configuration;
  activationPending_ = true;
  released_ = false;
  releasePending_ = false;
}

// Without a positive sample rate from prepare, or after release, nothing is started. The pending
// mark is cleared in every case, so a failed or skipped start is not tried again until load or
// prepare sets it.
void NestedPluginSlot::activate(bool offline) {
  withAudioStopped([&] {
    unpublish();
    NestedAudioRole* audio = adapter_ != nullptr ? adapter_->audio() : nullptr;
    if (audio != nullptr && !released_ && configuration_.sampleRate > 0) {
      if (audio->activate(configuration_.sampleRate, configuration_.blockSize, configuration_.mainInputChannels,
                          configuration_.outputChannels, offline)) {
        activeAudio_.store(audio);
        activeParameters_.store(adapter_->parameterRole());
        // Clamped before the cast: a reported tail of 0xffffffff becomes 2147483647 instead of a
        // negative count.
        tailSamples_ = static_cast<int>(std::min<uint32_t>(audio->tailSamples(), 0x7fffffff));
      } else {
        error_ = adapter_->lastError();
      }
    }
    activationPending_ = false;
  });
}

void NestedPluginSlot::failActivation(const juce::String& text) {
  activationPending_ = false;
  error_ = text;
}

// Audio is started again only if it was active on entry. A failed refresh returns false and leaves
// the plugin deactivated, whereas a failed restart still returns true and shows only in error_.
bool NestedPluginSlot::refreshStopped(bool offline, bool metadataPending, bool presetPending) {
  if (adapter_ == nullptr) return true;
  NestedParameterRole* role = adapter_->parameterRole();
  NestedPresetRole* presets = adapter_->presets();
  NestedAudioRole* audio = adapter_->audio();
  bool refreshed = false;
  withAudioStopped([&] {
    const bool wasActive = activeAudio() != nullptr;
    unpublish();
    if (audio != nullptr) audio->deactivate();
    // The metadata first; then the preset, and whatever metadata change the preset brought.
    refreshed = !(metadataPending && role != nullptr && !role->refreshMetadata()) &&
                !(presetPending && presets != nullptr && !presets->applyPendingPreset()) &&
                !(role != nullptr && role->needsMetadataRefresh() && !role->refreshMetadata());
    if (!refreshed) {
      error_ = "This instrument's state or metadata could not be refreshed. Only its processing is stopped.";
      return;
    }
    if (!wasActive || audio == nullptr) return;
    if (audio->activate(configuration_.sampleRate, configuration_.blockSize, configuration_.mainInputChannels,
                        configuration_.outputChannels, offline)) {
      activeAudio_.store(audio);
      activeParameters_.store(role);
    } else {
      error_ = "Preset state operation finished, but hosted audio could not reactivate. Unload and reload the plugin.";
    }
  });
  return refreshed;
}

// Carries out the deactivation that release only requested. While an activation is pending the
// request stays set and false is returned.
bool NestedPluginSlot::deactivateReleased() {
  if (!releasePending_ || activationPending_ || adapter_ == nullptr) return false;
  releasePending_ = false;
  withAudioStopped([&] {
    unpublish();
    if (auto* audio = adapter_->audio()) audio->deactivate();
    tailSamples_ = 0;
  });
  return true;
}

// The adapter is handed over without being deactivated, so the caller must do that. Until install
// puts one back, savedState answers from remembered_.
std::unique_ptr<NestedPluginAdapter> NestedPluginSlot::take() {
  std::unique_ptr<NestedPluginAdapter> taken;
  withAudioStopped([&] {
    unpublish();
    taken = std::move(adapter_);
  });
  return taken;
}

// The adapter goes in unpublished, and the pending mark is cleared so that it is not activated a
// second time. A caller that has activated it must call publish afterwards.
void NestedPluginSlot::install(std::unique_ptr<NestedPluginAdapter> adapter) {
  withAudioStopped([&] {
    unpublish();
    adapter_ = std::move(adapter);
  });
  activationPending_ = false;
}

void NestedPluginSlot::publish() {
  withAudioStopped([&] {
    NestedAudioRole* audio = adapter_ != nullptr ? adapter_->audio() : nullptr;
    activeAudio_.store(audio);
    activeParameters_.store(audio != nullptr ? adapter_->parameterRole() : nullptr);
    if (audio != nullptr) tailSamples_ = static_cast<int>(std::min<uint32_t>(audio->tailSamples(), 0x7fffffff));
  });
}

// Only marks the release; released_ blocks activate until the next prepare, and deactivateReleased
// does the stopping.
void NestedPluginSlot::release() {
  withAudioStopped([&] {
    unpublish();
    released_ = true;
    releasePending_ = true;
  });
}

void NestedPluginSlot::destroy() {
  withAudioStopped([&] {
    unpublish();
    if (adapter_ != nullptr) {
      if (auto* audio = adapter_->audio()) audio->deactivate();
    }
    adapter_.reset();
  });
}

// The editor is closed while its adapter still exists. destroy leaves the assignment, remembered
// state and error text alone, so they are cleared here.
void NestedPluginSlot::unload() {
  if (adapter_ != nullptr) {
    if (auto* editor = adapter_->editor()) editor->closeEditor();
  }
  destroy();
  assigned_ = false;
  remembered_ = NestedPluginSavedState();
  error_.clear();
  activationPending_ = false;
  tailSamples_ = 0;
}

const NestedPluginSavedState& NestedPluginSlot::savedState() const {
  return adapter_ != nullptr ? adapter_->savedState() : remembered_;
}

bool NestedPluginSlot::isRunningWith(const NestedConfiguration& configuration) const {
  return activeAudio() != nullptr && !released_ && !activationPending_ && configuration == configuration_;
}

}  // namespace brindlex::processor
