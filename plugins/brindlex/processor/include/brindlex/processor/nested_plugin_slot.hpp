#pragma once
// The processor's one nested plugin through its life: made from a saved record, activated with the
// processor's configuration, taken away from the audio thread before anything replaces or releases
// it, and destroyed. The message thread does all of it with the processor's callback lock held
// and its process gate suspended, so the audio thread never waits.

#include "brindlex/plugin_kinds/nested_plugin_adapter.hpp"
#include "brindlex/processor/plugin_kinds.hpp"
#include "brindlex/processor/process_gate.hpp"

#include <juce_audio_processors/juce_audio_processors.h>

#include <atomic>
#include <functional>
#include <memory>

namespace brindlex::processor {

// Makes the adapter of a hosted plugin from its saved record and the hosting instance's identity,
// or says why it cannot.
using NestedAdapterFactory = std::function<ProcessorResult<std::unique_ptr<NestedPluginAdapter>>(
    const NestedPluginSavedState& record, const juce::String& instanceIdentity)>;

// The factory of this build: the CLAP, VST3 and native-process kinds are not part of it yet, so
// every record is refused with the processor's text for a format it cannot host.
NestedAdapterFactory unavailableNestedAdapterFactory();

// What the processor was prepared with, which the nested plugin is activated with.
struct NestedConfiguration {
  double sampleRate = 0;
  int blockSize = 0;
  int inputChannels = 0;
  int mainInputChannels = 0;
  int outputChannels = 0;
  bool operator==(const NestedConfiguration&) const = default;
};

class NestedPluginSlot {
 public:
  NestedPluginSlot(const juce::CriticalSection& callbackLock, ProcessGate& gate) : callbackLock_(callbackLock), gate_(gate) {}
  ~NestedPluginSlot() { destroy(); }
  NestedPluginSlot(const NestedPluginSlot&) = delete;
  NestedPluginSlot& operator=(const NestedPluginSlot&) = delete;

  void setFactory(NestedAdapterFactory factory) { factory_ = std::move(factory); }

  // Replaces the plugin with the one the record describes, or says why it cannot be made (the slot
  // then counts as assigned, without a plugin). The new plugin waits for activate: the processor
  // first gives the DAW its parameters.
  [[nodiscard]] ProcessorResult<> load(const NestedPluginSavedState& record, const juce::String& instanceIdentity);
  // The processor was prepared: the plugin must be activated with this configuration.
  void prepare(const NestedConfiguration& configuration);
  // (Re)activates the plugin with the prepared configuration, if there is one and it is not
  // released; a failed activation keeps the plugin's error.
  void activate(bool offline);
  // The plugin may not be activated now: activation stops waiting and the text becomes its error.
  void failActivation(const juce::String& text);
  // The plugin's parameter metadata changed, or a preset waits that needs it deactivated: taken
  // away from the audio thread and deactivated, refreshed (metadata) or given the preset (and any
  // metadata change that brings), and activated again when it was active. False, with the error
  // set, when the refresh or the preset failed.
  bool refreshStopped(bool offline, bool metadataPending, bool presetPending);
  // After the processor released its resources, the next service deactivates the plugin; true
  // when it did so now.
  bool deactivateReleased();
  // ---- for an editor mode change, which keeps the audio thread out around all of these ----
  // The plugin leaves the slot (not deactivated, not published any more).
  std::unique_ptr<NestedPluginAdapter> take();
  // A plugin the caller made (and activated, when it should run) enters the slot unpublished.
  void install(std::unique_ptr<NestedPluginAdapter> adapter);
  // The installed plugin processes from the next block on.
  void publish();
  void setRemembered(const NestedPluginSavedState& record) { remembered_ = record; }
  void setError(const juce::String& text) { error_ = text; }
  void setTailSamples(int samples) noexcept { tailSamples_ = samples; }
  // The processor released its resources: the plugin no longer processes.
  void release();
  // Deactivates and deletes the plugin.
  void destroy();
  // Deletes the plugin and forgets it was assigned: the slot is empty again.
  void unload();

  // real-time
  NestedAudioRole* activeAudio() const noexcept { return activeAudio_.load(std::memory_order_acquire); }
  // real-time: the parameters of the plugin published for processing, or null.
  NestedParameterRole* activeParameters() const noexcept { return activeParameters_.load(std::memory_order_acquire); }
  NestedPluginAdapter* adapter() const noexcept { return adapter_.get(); }
  bool isAssigned() const noexcept { return assigned_; }
  bool isActivationPending() const noexcept { return activationPending_; }
  bool isReleased() const noexcept { return released_; }
  const NestedConfiguration& configuration() const noexcept { return configuration_; }
  // The plugin's record, or the record of the one that could not be made.
  const NestedPluginSavedState& savedState() const;
  const juce::String& error() const noexcept { return error_; }
  int tailSamples() const noexcept { return tailSamples_; }
  // Whether the plugin runs with exactly this configuration already.
  bool isRunningWith(const NestedConfiguration& configuration) const;

 private:
  // Runs change with the audio thread kept out.
  template <typename Change>
  void withAudioStopped(Change&& change);
  // With the audio thread kept out.
  void unpublish() noexcept {
    activeAudio_.store(nullptr);
    activeParameters_.store(nullptr);
  }

  const juce::CriticalSection& callbackLock_;
  ProcessGate& gate_;
  NestedAdapterFactory factory_ = unavailableNestedAdapterFactory();
  std::unique_ptr<NestedPluginAdapter> adapter_;
  std::atomic<NestedAudioRole*> activeAudio_{nullptr};
  std::atomic<NestedParameterRole*> activeParameters_{nullptr};
  bool assigned_ = false;
  NestedPluginSavedState remembered_;
  juce::String error_;
  NestedConfiguration configuration_;
  bool activationPending_ = false;
  bool released_ = false;
  bool releasePending_ = false;
  int tailSamples_ = 0;
};

}  // namespace brindlex::processor
