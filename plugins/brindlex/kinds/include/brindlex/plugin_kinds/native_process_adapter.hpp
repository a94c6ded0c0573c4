#pragma once
// The kind of hosted plugin that runs in brindlex-native-host instead of in the DAW's process: the
// processor drives it as any other kind, and it reaches its host only through the owner record's
// command queue and the shared mapping. Each block is submitted and read back one delay window
// (twice the maximum block) later, which the kind adds to its latency. Its editor is a view of the
// image the host publishes, whose input goes back as commands.

#include "brindlex/plugin_kinds/nested_plugin_adapter.hpp"
#include "brindlex/plugin_host/native_process/audio_mapping.hpp"
#include "brindlex/plugin_host/native_process/host_owner.hpp"
#include "brindlex/plugin_host/native_process/instrument_state.hpp"

#include <juce_audio_processors/juce_audio_processors.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

namespace brindlex::plugin_kinds {

// A saved record and the state object that travels to and from the host, field for field.
NestedPluginSavedState savedStateOf(const plugin_host::native_process::NativeInstrumentState& state);
plugin_host::native_process::NativeInstrumentState nativeInstrumentStateOf(const NestedPluginSavedState& record);

class NativeProcessAdapter final : public NestedPluginAdapter,
                                   public NestedAudioRole,
                                   public NestedParameterRole,
                                   public NestedStateRole,
                                   public NestedEditorRole {
 public:
  // Starts the host for `record` (whose private-editor flag is set) with "load" queued; nothing,
  // with the reason, when the record cannot travel, the host is not installed or the mapping
  // cannot be made. The host comes up asynchronously: the kind is ready once its first metadata
  // is accepted. The host's supervisor keeps its limits on `clock`.
  static ProcessorResult<std::unique_ptr<NativeProcessAdapter>> create(
      const NestedPluginSavedState& record, const juce::String& outerIdentity, bool fork,
      std::shared_ptr<const base::MonotonicClock> clock = base::steady_clock());
  // The kind over an owner record whose host someone else starts and supervises (a test that plays
  // the host, a benchmark).
  static std::unique_ptr<NativeProcessAdapter> attach(std::shared_ptr<plugin_host::native_process::HostOwner> owner,
                                                      const NestedPluginSavedState& record);
  ~NativeProcessAdapter() override;

  // ---- NestedPluginAdapter ----
  int kind() const override { return static_cast<int>(saved_.format); }
  bool isReady() const override { return ready_.load(std::memory_order_acquire); }
  juce::String pluginIdentity() const override { return pluginIdentity_; }
  juce::String instanceIdentity() const override { return instanceIdentity_; }
  juce::String lastError() const override { return lastError_; }
  juce::String diagnosticsText() const override { return diagnostics_; }
  bool pollHostRequests(HostRequests& requests) override;
  const NestedPluginSavedState& savedState() const override { return saved_; }
  NestedPluginSavedState& captureSavedState(NestedPluginSavedState& record) override;
  NestedPluginSavedState& refreshSavedBindings(NestedPluginSavedState& record) override;
  NestedAudioRole* audio() override { return this; }
  NestedParameterRole* parameterRole() override { return this; }
  NestedStateRole* stateRole() override { return this; }
  NestedEditorRole* editor() override { return this; }

  // ---- NestedAudioRole ----
  bool activate(double sampleRate, int maximumBlock, int inputChannels, int outputChannels, bool offline) override;
  void deactivate() override;
  bool canProcess() const override;                                                                              // real-time
  bool process(juce::AudioBuffer<float>& audio, juce::MidiBuffer& midi, juce::AudioPlayHead* playHead) override;  // real-time
  void reset() override;                                                                                        // real-time
  int latencySamples() const override;
  uint32_t tailSamples() const override;

  // ---- NestedParameterRole ----
  const std::vector<NestedParameterDescriptor>& parameters() const override { return parameters_; }
  bool pushParameterChange(int position, float value, GesturePhase kind) override;  // real-time
  bool popParameterEvent(HostedParameterEvent& event) override;
  // The layout saved with the project (or held by the plugin this one replaces): the parameter list
  // until the host reports its own, and what the host's first manifest is checked against.
  void restoreLayout(const std::vector<NestedParameterDescriptor>& layout) override;
  // The plugin's own text, asked of the host on the message thread and waited for briefly; the
  // last text of each parameter is kept for its value. False (the caller shows its own text) off
  // the message thread, and when the host is busy, gone or has no text for it.
  bool parameterText(int position, float normalized, juce::String& text) const override;
  // The value the plugin reads in a text typed in the DAW, asked of the host the same way, within
  // the same wait. False (the caller reads the text itself) in the same cases, and when the plugin
  // reads no value in it.
  bool parameterValueForText(int position, const juce::String& text, float& normalized) const override;

  // ---- NestedStateRole ----
  ProcessorResult<NestedPluginSavedState> captureFreshState() override;
  bool takeProjectDirty() override { return std::exchange(projectDirty_, false); }
  juce::String auditionIdentity() const override { return pluginIdentity_; }

  // ---- NestedEditorRole ----
  bool createEditor(void* parentWindow, double scale, EditorSize& size) override;
  bool resizeEditor(int width, int height, EditorSize& size) override;
  void setEditorVisible(bool visible) override;
  void closeEditor() override;
  juce::Component* editorComponent() override;
  bool sendEditorInput(const juce::String& event) override;

  // What the editor view uses: pointer input in view fractions, the focus, and the newest image.
  void sendPointer(int phase, double x, double y, int button);
  void setFocused(bool focused);
  bool copyHostImage(juce::Image& image);

  // The host's process id, 0 while there is none.
  uint32_t hostProcessId() const { return owner_->host_process_id(); }
  // The mapping shared with the host, for its counters and states.
  const plugin_host::native_process::NativeAudioMapping& mapping() const { return mapping_; }

 private:
  class View;
  NativeProcessAdapter(std::shared_ptr<plugin_host::native_process::HostOwner> owner, const NestedPluginSavedState& record);
  bool queue(json::Value command);

  std::shared_ptr<plugin_host::native_process::HostOwner> owner_;
  plugin_host::native_process::NativeAudioMapping mapping_;
  plugin_host::native_process::BlockReader blockReader_;
  std::atomic<bool> active_{false};
  std::atomic<bool> ready_{false};
  std::atomic<int32_t> parameterEpoch_{0};
  std::atomic<uint32_t> delayWindow_{0};
  int inputs_ = 0;
  int outputs_ = 0;
  plugin_host::native_process::ParameterQueueReader eventReader_;
  std::vector<NestedParameterDescriptor> parameters_;
  std::vector<NestedParameterDescriptor> restoredLayout_;
  struct ShownText {
    bool known = false;
    float value = 0;
    juce::String text;
  };
  // One per parameter, message thread only; emptied whenever the layout is replaced.
  mutable std::vector<ShownText> shownTexts_;
  bool metadataReceived_ = false;
  NestedPluginSavedState saved_;
  juce::String pluginIdentity_;
  juce::String instanceIdentity_;
  juce::String lastError_;
  juce::String diagnostics_;
  std::unique_ptr<View> view_;
  bool projectDirty_ = false;
  bool resizePending_ = false;
  plugin_host::native_process::ImageReader imageReader_;
  int editorWidth_ = 800;
  int editorHeight_ = 600;
  // Per block, sized once, so that the audio path never allocates.
  std::array<float*, plugin_host::native_process::kMaxChannels> channels_{};
  std::array<BlockMidiEvent, plugin_host::native_process::kMaxMidiEvents> midi_{};
};

}  // namespace brindlex::plugin_kinds
