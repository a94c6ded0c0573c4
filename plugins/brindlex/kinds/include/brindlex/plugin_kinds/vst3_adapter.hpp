#pragma once
// The kind of hosted plugin that runs a VST3 plugin through JUCE's VST3 hosting: loading and class
// choice, the negotiation of the main buses, activation, the block with its internal bus buffer,
// the parameter tables with the nested host's parameter mailbox, the hosted parameter bridge that publishes
// the parameters to the daemon (registration, the control tick, identities, the preview capture),
// the direct editor and state capture. The same class serves the processor's nested plugin and, in
// effect-only mode, a rack insert (which has no bridge).

#include "brindlex/base/monotonic_clock.hpp"
#include "brindlex/plugin_core/hosted_bridge_open.h"
#include "brindlex/plugin_host/nested_clap/parameter_mailbox.hpp"
#include "brindlex/plugin_kinds/nested_plugin_adapter.hpp"

#include <juce_audio_processors/juce_audio_processors.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace brindlex::plugin_kinds {

struct VST3BusLayout {
  int mainInputs = 0;
  int mainOutputs = 0;
  int totalInputs = 0;
  int totalOutputs = 0;
};

// Chooses a main-bus arrangement the plugin accepts for the host's main buses, or says why there
// is none.
ProcessorResult<VST3BusLayout> negotiateVst3Buses(juce::AudioPluginInstance& instance, bool isInstrument, bool effectOnly,
                                                  int hostInputs, int hostOutputs);

// Whether a class is one of the few that need special handling: kind 0 the vendor-preset path,
// kind 1 the compatibility shim of one GPU-drawn editor.
bool matchesKnownVst3Plugin(int kind, const juce::PluginDescription& description);

using StageReporter = std::function<void(const juce::String&)>;

// Opens the hosted parameter bridge of one instance, with brindlex_hosted_bridge_open's arguments
// and answers. Empty: brindlex_hosted_bridge_open itself (the plugin's daemon connector).
using HostedBridgeOpener =
    std::function<int(int kind, const char* nativePluginId, const char* pluginName, const char* instanceKey,
                      const char* runtimeDirectory, const uint8_t* document, size_t documentLength,
                      const BrindlexHostedParameterDescriptor* descriptors, uint64_t count, BrindlexHostedBridge** out,
                      char* errorBuffer, size_t errorCapacity)>;

// The control tick forwards at most this many daemon commands per run.
inline constexpr int kBridgeCommandsPerTick = 64;
inline constexpr const char* kTickCommitFailed = "The VST3 canonical parameter bridge could not commit its control tick.";
inline constexpr int kProgramListLimit = 1024;
inline constexpr size_t kPresetStateLimit = 8388608;

// The name a program is published under: empty when longer than 1024 bytes, and for the empty user
// slots of one known class (named "USER" and three digits).
juce::String vst3ProgramName(const juce::String& name, const juce::PluginDescription& description);

// The preset operations the instance's preset service hands to its bridge, one at a time, and the
// program list the service reads. The operation numbers are the bridge's kinds; a real instance's
// channel is its bridge's (bridgePresetChannel), tests give a fake.
class Vst3PresetChannel {
 public:
  enum Operation : int {
    kNone = BRINDLEX_HOSTED_PRESET_NONE,
    kSave = BRINDLEX_HOSTED_PRESET_CAPTURE,
    kLoadState = BRINDLEX_HOSTED_PRESET_APPLY_STATE,
    kCompare = BRINDLEX_HOSTED_PRESET_COMPARE,
    kCommit = BRINDLEX_HOSTED_PRESET_CONFIRM_SAVED,
    kProgramDrop = BRINDLEX_HOSTED_PRESET_PROGRAM,
    kProgramSelect = BRINDLEX_HOSTED_PRESET_PROGRAM_SELECT,
    kProgramConfirm = BRINDLEX_HOSTED_PRESET_PROGRAM_CONFIRM,
    kLoadPresetFile = BRINDLEX_HOSTED_PRESET_LOAD_FILE,
    kLoadVendorPreset = BRINDLEX_HOSTED_PRESET_LOAD_VENDOR,
  };
  enum Phase : int { kApplying = BRINDLEX_HOSTED_PRESET_APPLYING, kRefreshing = BRINDLEX_HOSTED_PRESET_REFRESHING };

  virtual ~Vst3PresetChannel() = default;
  // The program list for the service; true when taken.
  virtual bool publishPrograms(const juce::String& classId, const juce::StringArray& names, const juce::StringArray& attributes,
                               int programCount) = 0;
  // The program the plugin now plays (negative for none).
  virtual void setActivity(int program) = 0;
  // The pending operation (an expired one reads as none).
  virtual int pendingOperation() = 0;
  virtual void markPhase(int phase) = 0;
  // The state or preset file to load (operations 2, 8 and 9).
  virtual juce::MemoryBlock result() = 0;
  // Whether the daemon's controls are registered again since the values changed.
  virtual bool valuesSettled() = 0;
  // The program of a pending program operation, moving it on a step; negative for none.
  virtual int commitProgram() = 0;
  // Finishes the pending operation: an empty failure text is success with the payload.
  virtual void finish(const void* payload, size_t length, const juce::String& failure) = 0;
  // A value read back after a load; false when the bridge did not record it.
  virtual bool readback(uint32_t id, double value) = 0;
};

// The channel over a hosted bridge's preset entries; `bridge` is read at each call, so the channel
// follows the bridge it holds (none: nothing is pending and nothing is taken).
std::unique_ptr<Vst3PresetChannel> bridgePresetChannel(const std::function<BrindlexHostedBridge*()>& bridge);

class JuceVst3NestedAdapter final : public NestedPluginAdapter,
                                    public NestedAudioRole,
                                    public NestedParameterRole,
                                    public NestedStateRole,
                                    public NestedEditorRole,
                                    public NestedPresetRole,
                                    private juce::AudioProcessorParameter::Listener,
                                    private juce::AudioProcessorListener {
 public:
  static ProcessorResult<std::unique_ptr<JuceVst3NestedAdapter>> create(const NestedPluginSavedState& saved,
                                                                        const juce::String& outerIdentity, bool freshIdentities,
                                                                        StageReporter stageReporter, bool effectOnly,
                                                                        HostedBridgeOpener bridgeOpener = {},
                                                                        std::shared_ptr<const base::MonotonicClock> clock = base::steady_clock());
  ~JuceVst3NestedAdapter() override;

  // ---- NestedPluginAdapter ----
  int kind() const override { return kNestedFormatVst3; }
  // The hosted plugin's own identity (its class identifier), the same for every instance of it.
  juce::String pluginIdentity() const override { return saved_.pluginId; }
  // This hosted instance's identity from its bridge (32 hexadecimal digits); empty without a bridge.
  juce::String instanceIdentity() const override;
  juce::String lastError() const override { return lastError_; }
  // The control tick: the program, then the bridge's commands to the plugin and the plugin's
  // changed values to the bridge.
  bool pollHostRequests(HostRequests& requests) override;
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
  bool process(juce::AudioBuffer<float>& audio, juce::MidiBuffer& midi, juce::AudioPlayHead* playHead) override;  // real-time
  // The DAW's changes and the daemon's commands go to the plugin's processor in a process call of
  // one silent frame, whose output is dropped.
  bool flushParameters() override;  // real-time
  bool hasParametersWaiting() const override { return active_ && valuesForProcessor_.load(std::memory_order_acquire); }
  void reset() override;                                                                                       // real-time
  int latencySamples() const override;
  uint32_t tailSamples() const override;

  // ---- NestedParameterRole ----
  const std::vector<NestedParameterDescriptor>& parameters() const override { return descriptors_; }
  bool pushParameterChange(int position, float value, GesturePhase kind) override;
  bool popParameterEvent(HostedParameterEvent& event) override;
  // While inactive the DAW's changes reach the plugin here, on the message thread.
  bool flushInactive() override;
  bool parameterText(int position, float normalized, juce::String& text) const override;
  bool parameterValueForText(int position, const juce::String& text, float& normalized) const override;
  bool needsMetadataRefresh() const override { return parameterInfoChanged_.load() != 0; }
  bool refreshMetadata() override;

  // ---- NestedStateRole ----
  ProcessorResult<NestedPluginSavedState> captureFreshState() override;
  bool takeProjectDirty() override;

  // ---- NestedEditorRole ----
  // The direct editor is embedded where the host's editor places it (editorComponent). The private
  // editor, offered only inside brindlex-native-host, sits in a window of its own on the mirror
  // desktop; its picture and its input go through the hosted bridge's editor mirror, whose session
  // remote clients watch and control.
  bool createEditor(void* parentWindow, double scale, EditorSize& size) override;
  bool resizeEditor(int width, int height, EditorSize& size) override;
  // With a private window only remembered, for the next capture cycle.
  void setEditorVisible(bool visible) override;
  // The mirror first, then the private window, then the editor.
  void closeEditor() override;
  juce::Component* editorComponent() override { return editor_.get(); }
  bool usesPrivateEditor() const override { return saved_.privateEditor; }
  // Off: the editor closes. On: the editor (made if needed) goes into a private window that the
  // bridge's mirror opens for; false when the mirror refuses, and the window goes again.
  bool setPrivateEditorMode(bool privateMode) override;
  bool supportsPrivateEditor() const override;
  // The private window's place and size once the mirror is open.
  bool privateEditorReady(PrivateEditorGeometry& geometry) override;
  uint64_t copyEditorImage(void* destination, uint64_t capacity, int& width, int& height) override;
  bool sendEditorPointer(int type, double x, double y, int button) override;
  bool sendEditorInput(const juce::String& event) override;
  // The host window's focus (0 or 1) for the mirror's viewers.
  void setEditorOption(int focused) override { hostFocus_ = focused; }
  bool ownsEditorMessage(const EditorMessage& message) override;
  bool takeEditorMessage(EditorMessage& message) override;
  void* mirrorHandle() const override;
  // The window and the editor made to agree on size, then one capture cycle with `value`.
  void syncEditorBounds(int value) override;
  juce::String diagnosticsText() const override;

  // ---- NestedPresetRole (message thread; the processor deactivates first when asked) ----
  bool hasPendingPreset() const override;
  bool presetNeedsDeactivation() const override;
  bool applyPendingPreset() override;

  // The preset service's channel, when the bridge offers one (tests give a fake).
  void setPresetChannel(std::unique_ptr<Vst3PresetChannel> channel);
  // Publishes the program list to the preset service; false without one.
  bool publishProgramList();
  // Loads a vendor preset document of the known classes and confirms it from the plugin's state.
  bool applyVendorPreset(const juce::MemoryBlock& bytes);

  // What the preview capture needs of a block's MIDI: the first note-on and note-off (offsets, or
  // all ones, which the capture reads as -1), or that the block has too many events to read.
  struct PreviewNotes {
    static constexpr uint32_t kNone = 0xFFFFFFFFu;
    uint32_t firstNoteOn = kNone;
    uint32_t firstNoteOff = kNone;
    bool tooDense = false;
  };
  static PreviewNotes scanPreviewNotes(const juce::MidiBuffer& midi) noexcept;  // real-time

  const juce::PluginDescription& description() const noexcept { return description_; }
  juce::AudioPluginInstance& instance() noexcept { return *instance_; }
  const VST3BusLayout& busLayout() const noexcept { return layout_; }
  bool isActive() const noexcept { return active_; }
  bool usesBusBuffer() const noexcept { return busBufferNeeded_; }
  // Times the plugin's restart notifications were taken for a parameter-list change that the
  // parameter list did not show (JUCE reports every restart as one).
  uint64_t filteredRestarts() const noexcept { return filteredRestarts_.load(); }
  uint64_t stateGeneration() const noexcept { return stateGeneration_.load(); }
  bool hasBridge() const noexcept { return bridge_ != nullptr; }
  bool holdsAudioBridge() const noexcept { return audioBridge_.load() != nullptr; }
  bool hasPreviewCapture() const noexcept { return capture_ != nullptr; }

 private:
  JuceVst3NestedAdapter(std::unique_ptr<juce::AudioPluginInstance> instance, juce::PluginDescription description);

  void buildParameterTables();
  void clearParameterTables();
  bool parameterListDiffers() const;
  // Whether any change was applied. // real-time
  bool drainHostChanges() noexcept;
  // A process call of one silent frame, its output dropped: the plugin's processor takes the
  // parameter changes waiting for it. // real-time
  void processSilentFrame(juce::AudioBuffer<float>& frame) noexcept;
  // Pending DAW changes go unapplied: at once while inactive, at the next block while active.
  void discardHostChanges() noexcept;
  void writeObservation(size_t juceIndex, float value) noexcept;
  // The JUCE index of the parameter with this VST3 id, or -1.
  int juceIndexOfId(uint32_t id) const;
  // Tells the DAW side of a value the plugin now has, as the plugin's own notification would.
  void notePluginValue(size_t juceIndex, float value) noexcept;

  // The hosted parameter bridge.
  void registerWithBridge(const NestedPluginSavedState& record, bool freshIdentities);
  void freeBridge();
  void giveBackAudioBridge();
  void refreshSavedIdentities();
  // The four steps of a host poll, in order: the program list followed after a program change,
  // the mirror's capture cycle, the audio bridge started again after a failed exchange, and the
  // control tick that trades commands and values with the bridge.
  void followProgramChange();
  void recoverAudioBridge();
  // The texts the daemon asked of the plugin, from its own getText, here on the message thread.
  void answerTextRequests();
  bool runControlTick(BrindlexHostedAudioBridge* audio);
  // One tick that reports every parameter's current value (after the bridge started again).
  bool observeEveryValue(BrindlexHostedAudioBridge* audio);
  std::vector<float> currentValues() const;
  bool soundChangedSinceApply() const;
  bool parameterObjectsChanged(const std::vector<juce::AudioProcessorParameter*>& before,
                               const std::vector<int64_t>& idsBefore) const;
  // Reads every parameter with an id back to the DAW side and the bridge; false when the bridge did
  // not record one.
  bool readBackParameters();
  void confirmApplied();
  void applyProgramStep(int operation);
  void capturePreview(const juce::AudioBuffer<float>& audio, const PreviewNotes& notes) noexcept;  // real-time
  // The private window and the editor made to agree: an editor under 32 pixels either way takes a
  // window of at least 32 x 32, else the window takes the editor's size.
  void alignPrivateWindow();
  // One capture cycle of the mirror (a no-op without a private window and an editor).
  void runMirrorCycle(int sync);
  // After a vendor preset: the editor made anew in the private window at its bounds.
  void rebuildPrivateEditor();

  // juce::AudioProcessorParameter::Listener
  void parameterValueChanged(int parameterIndex, float newValue) override;
  void parameterGestureChanged(int parameterIndex, bool gestureIsStarting) override;
  // juce::AudioProcessorListener
  void audioProcessorParameterChanged(juce::AudioProcessor*, int, float) override {}
  void audioProcessorChanged(juce::AudioProcessor*, const ChangeDetails& details) override;

  std::unique_ptr<juce::AudioPluginInstance> instance_;
  juce::PluginDescription description_;
  NestedPluginSavedState saved_;
  juce::String outerIdentity_;
  juce::String lastError_;
  StageReporter stageReporter_;
  bool effectOnly_ = false;

  // Parameter tables, rebuilt together only while audio is inactive.
  std::vector<juce::AudioProcessorParameter*> juceParameters_;
  std::vector<int64_t> juceToId_;
  std::vector<bool> juceReadOnly_;  // the plugin keeps the value to itself (a meter): nothing writes it
  std::vector<int> juceToPosition_;
  std::vector<int> positionToJuce_;
  std::vector<NestedParameterDescriptor> descriptors_;
  // The same mailbox as the CLAP kind's: to the plugin the DAW's changes (one pass per block on the
  // audio thread), back from it the plugin's own changes (drained by the message thread). Its
  // positions are the descriptors'.
  std::shared_ptr<plugin_host::nested_clap::ParameterMailbox> mailbox_;
  std::optional<plugin_host::nested_clap::ProcessorMailboxReader> hostReader_;  // audio thread while active
  std::optional<plugin_host::nested_clap::MailboxReader> pluginReader_;        // message thread
  // Set while audio runs when pending DAW changes must go unapplied; the next block drops them.
  std::atomic<bool> dropHostChanges_{false};
  // Values set on the JUCE side while active that the plugin's processor takes only with its next
  // process call; and the empty MIDI of a flush's call.
  std::atomic<bool> valuesForProcessor_{false};
  juce::MidiBuffer flushMidi_;
  std::array<float, 1> flushSilence_{};
  // The parameter list as the tables were built: the restart filter compares against it.
  std::vector<juce::String> builtIds_;
  // The plugin's latest value of every JUCE parameter with an id, for the bridge: another mailbox of
  // the same kind, written like the plugin's own changes and drained by the control tick.
  std::shared_ptr<plugin_host::nested_clap::ParameterMailbox> observations_;
  std::optional<plugin_host::nested_clap::MailboxReader> observationReader_;
  std::vector<uint32_t> observedIds_;  // by the observation mailbox's positions
  // (id, JUCE index) of the parameters with an id, sorted: the bridge's commands name ids.
  std::vector<std::pair<uint32_t, int>> idLookup_;

  struct BridgeDeleter {
    void operator()(BrindlexHostedBridge* bridge) const noexcept { brindlex_hosted_bridge_free(bridge); }
  };
  struct CaptureDeleter {
    void operator()(BrindlexHostedCapture* capture) const noexcept { brindlex_hosted_bridge_capture_free(capture); }
  };
  HostedBridgeOpener bridgeOpener_;
  std::unique_ptr<BrindlexHostedBridge, BridgeDeleter> bridge_;
  // The audio side of the bridge while active; published with release order, taken back by exchange.
  std::atomic<BrindlexHostedAudioBridge*> audioBridge_{nullptr};
  // The preview capture, for instruments with a bridge.
  std::unique_ptr<BrindlexHostedCapture, CaptureDeleter> capture_;
  uint64_t generationSeen_ = 0;

  // Presets and programs.
  std::unique_ptr<Vst3PresetChannel> presetChannel_;
  std::atomic<bool> programSetWhileActive_{false};  // cleared by the next processed block
  double programSetTime_ = 0;  // ms on clock_
  // Times a program's settling and its confirmation deadline.
  std::shared_ptr<const base::MonotonicClock> clock_;
  juce::StringArray programNames_;
  juce::StringArray programAttributes_;
  bool programsPublished_ = false;
  juce::String classId_;
  int currentProgram_ = -1;
  std::vector<float> confirmedSnapshot_;
  std::vector<float> pendingSnapshot_;
  uint64_t generationApplied_ = 0;
  uint64_t generationSaved_ = 0;
  bool pendingSnapshotValid_ = false;

  std::atomic<uint8_t> parameterInfoChanged_{0};
  std::atomic<uint8_t> refreshBusy_{0};
  bool parametersChanged_ = false;
  std::atomic<bool> programChanged_{false};
  std::atomic<bool> latencyChanged_{false};
  std::atomic<bool> projectDirty_{false};
  std::atomic<uint64_t> stateGeneration_{0};
  std::atomic<uint64_t> filteredRestarts_{0};
  int lastProgram_ = -1;

  std::unique_ptr<juce::AudioProcessorEditor> editor_;
  // The private editor's window (its child the editor), present while the mirror is open.
  std::unique_ptr<juce::Component> privateWindow_;
  bool privateWindowVisible_ = false;
  int hostFocus_ = 0;
  // The compatibility shim of the one GPU-drawn editor (its images come as owned surfaces).
  bool shimActive_ = false;

  // Audio.
  VST3BusLayout layout_;
  int hostOutputs_ = 0;
  int preparedBlock_ = 0;
  bool busBufferNeeded_ = false;
  bool active_ = false;
  juce::AudioBuffer<float> busBuffer_;  // bus channels x maximum block, sized at activation
  bool busBufferCleared_ = false;
  // The channel pointers of a view of the host buffer, sized at activation so that no block
  // allocates whatever its channel count.
  std::vector<float*> viewPointers_;
};

}  // namespace brindlex::plugin_kinds
