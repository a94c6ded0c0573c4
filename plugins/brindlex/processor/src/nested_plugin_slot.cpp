#include "brindlex/processor/nested_plugin_slot.hpp"

#include <algorithm>

namespace brindlex::processor {

NestedAdapterFactory unavailableNestedAdapterFactory() {
  return [](const NestedPluginSavedState&, const juce::String&, juce::String& error) -> std::unique_ptr<NestedPluginAdapter> {
    error = "This nested plugin format is not enabled in this build.";
    return nullptr;
  };
}

template <typename Change>
void NestedPluginSlot::withAudioStopped(Change&& change) {
  const AudioStopped stopped(callbackLock_, gate_);
  change();
}

bool NestedPluginSlot::load(const NestedPluginSavedState& record, const juce::String& instanceIdentity, juce::String& error) {
  error.clear();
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
  std::unique_ptr<NestedPluginAdapter> created;
  try {
    created = factory_ ? factory_(record, instanceIdentity, error) : nullptr;
  } catch (const std::exception& failure) {
    error = "Could not create the plugin: " + juce::String(failure.what());
  }
  assigned_ = true;
  if (created == nullptr) {
    remembered_ = record;
    error_ = error;
    return false;
  }
  remembered_ = created->savedState();
  error_ = created->lastError();
  withAudioStopped([&] { adapter_ = std::move(created); });
  activationPending_ = true;
  return true;
}

void NestedPluginSlot::prepare(const NestedConfiguration& configuration) {
  configuration_ = configuration;
  activationPending_ = true;
  released_ = false;
}

void NestedPluginSlot::activate(bool offline) {
  withAudioStopped([&] {
    unpublish();
    NestedAudioRole* audio = adapter_ != nullptr ? adapter_->audio() : nullptr;
    if (audio != nullptr && !released_ && configuration_.sampleRate > 0) {
      if (audio->activate(configuration_.sampleRate, configuration_.blockSize, configuration_.mainInputChannels,
                          configuration_.outputChannels, offline)) {
        activeAudio_.store(audio);
        activeParameters_.store(adapter_->parameterRole());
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

bool NestedPluginSlot::refreshMetadata(bool offline) {
  NestedParameterRole* role = adapter_ != nullptr ? adapter_->parameterRole() : nullptr;
  if (role == nullptr) return true;
  bool refreshed = false;
  withAudioStopped([&] {
    NestedAudioRole* audio = activeAudio();
    unpublish();
    if (audio != nullptr) audio->deactivate();
    refreshed = role->refreshMetadata();
    if (!refreshed) {
      error_ = "This instrument's state or metadata could not be refreshed. Only its processing is stopped.";
      return;
    }
    if (audio != nullptr && configuration_.sampleRate > 0 && !released_) {
      if (audio->activate(configuration_.sampleRate, configuration_.blockSize, configuration_.mainInputChannels,
                          configuration_.outputChannels, offline)) {
        activeAudio_.store(audio);
        activeParameters_.store(role);
      } else {
        error_ = "Preset state operation finished, but hosted audio could not reactivate. Unload and reload the plugin.";
      }
    }
  });
  return refreshed;
}

std::unique_ptr<NestedPluginAdapter> NestedPluginSlot::take() {
  std::unique_ptr<NestedPluginAdapter> taken;
  withAudioStopped([&] {
    unpublish();
    taken = std::move(adapter_);
  });
  return taken;
}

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

void NestedPluginSlot::release() {
  withAudioStopped([&] {
    unpublish();
    released_ = true;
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

const NestedPluginSavedState& NestedPluginSlot::savedState() const {
  return adapter_ != nullptr ? adapter_->savedState() : remembered_;
}

bool NestedPluginSlot::isRunningWith(const NestedConfiguration& configuration) const {
  return activeAudio() != nullptr && !released_ && !activationPending_ && configuration == configuration_;
}

}  // namespace brindlex::processor
