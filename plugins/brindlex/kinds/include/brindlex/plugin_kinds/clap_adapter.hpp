#pragma once
// The kind of hosted plugin that runs a CLAP plugin through the nested CLAP host's flat C
// interface: a thin shell that owns the instance and its two parameter queues, keeps the processor
// handle while active, and turns JUCE buffers, MIDI and the play head into the interface's records.

#include "brindlex/base/monotonic_clock.hpp"
#include "brindlex/plugin_kinds/block_transport.hpp"
#include "brindlex/plugin_kinds/nested_plugin_adapter.hpp"
#include "brindlex/plugin_host/nested_clap/nested_clap_abi.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

namespace brindlex::plugin_kinds {

inline constexpr int kClapAdapterChannelLimit = 64;

class CoreClapNestedAdapter final : public NestedPluginAdapter,
                                    public NestedAudioRole,
                                    public NestedParameterRole,
                                    public NestedStateRole,
                                    public NestedPresetRole,
                                    public NestedEditorRole {
 public:
  // rackMode opens the instance as a rack insert (no runtime directory, no bridge).
  static ProcessorResult<std::unique_ptr<CoreClapNestedAdapter>> create(const NestedPluginSavedState& saved,
                                                                        const juce::String& outerIdentity, bool freshIdentities,
                                                                        bool rackMode);
  ~CoreClapNestedAdapter() override;

  // ---- NestedPluginAdapter ----
  int kind() const override { return kNestedFormatClap; }
  // The hosted plugin's own identity: its CLAP id.
  juce::String pluginIdentity() const override;
  // This hosted instance's identity: the instance identifier of its identity document.
  juce::String instanceIdentity() const override;
  juce::String lastError() const override;
  bool pollHostRequests(HostRequests& requests) override;
  juce::String takeNotice() override { return std::exchange(notice_, {}); }
  const NestedPluginSavedState& savedState() const override { return saved_; }
  NestedPluginSavedState& captureSavedState(NestedPluginSavedState& record) override;
  NestedPluginSavedState& refreshSavedBindings(NestedPluginSavedState& record) override;
  NestedAudioRole* audio() override { return this; }
  NestedParameterRole* parameterRole() override { return this; }
  NestedStateRole* stateRole() override { return this; }
  NestedEditorRole* editor() override { return this; }
  NestedPresetRole* presets() override { return this; }

  // ---- NestedAudioRole ----
  bool activate(double sampleRate, int maximumBlock, int inputChannels, int outputChannels, bool offline) override;
  void deactivate() override;
  bool canProcess() const override { return processor_.load(std::memory_order_acquire) != nullptr; }
  bool process(juce::AudioBuffer<float>& audio, juce::MidiBuffer& midi, juce::AudioPlayHead* playHead) override;  // real-time
  bool flushParameters() override;                                                                             // real-time
  // The daemon's commands that wait in the bridge (the values pushed are the processor's to know).
  bool hasParametersWaiting() const override;
  void reset() override;                                                                                       // real-time
  void publishOutput(const juce::AudioBuffer<float>& audio, int channels) override;                            // real-time
  int latencySamples() const override;
  uint32_t tailSamples() const override;

  // ---- NestedParameterRole ----
  const std::vector<NestedParameterDescriptor>& parameters() const override { return descriptors_; }
  bool pushParameterChange(int position, float value, GesturePhase kind) override;
  bool popParameterEvent(HostedParameterEvent& event) override;
  bool flushInactive() override;
  bool parameterText(int position, float normalized, juce::String& text) const override;
  bool parameterValueForText(int position, const juce::String& text, float& normalized) const override;
  bool needsMetadataRefresh() const override;
  bool refreshMetadata() override;

  // ---- NestedStateRole ----
  ProcessorResult<NestedPluginSavedState> captureFreshState() override;
  // A favourite set or cleared since the last look: the project has changed.
  bool takeProjectDirty() override;
  juce::MemoryBlock auditionSnapshot() override;
  // The nested instance's identifier in 32 lowercase hex digits, the form the audition's station
  // is opened with (the CLAP plugin id that pluginIdentity gives is not of that form).
  juce::String auditionIdentity() const override { return instanceIdentity(); }
  bool loadState(const juce::MemoryBlock& snapshot) override;

  // ---- NestedPresetRole ----
  // The instance's preset service hands its jobs over here; a job that changes the plugin's state
  // waits until processing is stopped.
  bool hasPendingPreset() const override;
  bool presetNeedsDeactivation() const override;
  bool applyPendingPreset() override;

  // ---- NestedEditorRole ----
  // The plugin's own editor, embedded in the parent window (an X window id) or, in the private
  // editor's mode, kept by the instance without one.
  bool createEditor(void* parentWindow, double scale, EditorSize& size) override;
  bool resizeEditor(int width, int height, EditorSize& size) override;
  void setEditorVisible(bool visible) override;
  void closeEditor() override;
  // The editor is the plugin's own window, never a component.
  juce::Component* editorComponent() override { return nullptr; }
  bool sendEditorInput(const juce::String& event) override;
  bool usesPrivateEditor() const override { return saved_.privateEditor; }
  bool setPrivateEditorMode(bool privateMode) override;
  uint64_t copyEditorImage(void* destination, uint64_t capacity, int& width, int& height) override;
  bool sendEditorPointer(int type, double x, double y, int button) override;
  void setEditorOption(int focused) override;
  bool ownsEditorMessage(const EditorMessage& message) override;
  bool isEditorOpen() const noexcept { return editorOpen_; }

  int lastStatus() const noexcept { return lastStatus_.load(std::memory_order_relaxed); }
  // MIDI events of processed blocks that did not fit the 256 the block carries, and those dropped
  // for being longer than three bytes.
  uint64_t midiOverflowCount() const noexcept { return midiOverflow_.load(std::memory_order_relaxed); }
  uint64_t midiLongDropCount() const noexcept { return midiLongDropped_.load(std::memory_order_relaxed); }
  juce::String infoText(uint32_t which) const;

 private:
  explicit CoreClapNestedAdapter(brindlex_nested_clap_context* instance) : instance_(instance) {}
  void rebuildParameterList();
  bool takeQueues();
  void releaseQueues();

  brindlex_nested_clap_context* instance_ = nullptr;
  std::atomic<brindlex_nested_clap_processor*> processor_{nullptr};
  brindlex_nested_param_sender* sender_ = nullptr;
  brindlex_nested_param_receiver* receiver_ = nullptr;
  NestedPluginSavedState saved_;
  std::vector<NestedParameterDescriptor> descriptors_;

  // Audio, sized at activation so that no block allocates.
  std::vector<float> inputScratch_;
  int scratchChannels_ = 0;
  int scratchFrames_ = 0;
  bool scratchCleared_ = false;
  std::array<const float*, kClapAdapterChannelLimit> inputPointers_{};
  std::array<float*, kClapAdapterChannelLimit> outputPointers_{};
  std::array<BlockMidiEvent, kBlockMidiEventCapacity> midiEvents_{};
  int activeInputs_ = 0;
  int activeOutputs_ = 0;
  int activeMaximumBlock_ = 0;
  std::atomic<uint64_t> midiOverflow_{0};
  std::atomic<uint64_t> midiLongDropped_{0};

  bool parametersChanged_ = false;
  bool editorOpen_ = false;
  std::atomic<int32_t> lastStatus_{2};
  juce::String error_;
  juce::String notice_;  // what the last poll told once
};

// The processor's factory: VST3 records go to the VST3 kind, which keeps its timings on clock,
// the rest to the CLAP kind.
ProcessorResult<std::unique_ptr<NestedPluginAdapter>> makeNestedAdapter(
    const NestedPluginSavedState& record, const juce::String& instanceIdentity,
    std::shared_ptr<const base::MonotonicClock> clock = base::steady_clock());

}  // namespace brindlex::plugin_kinds
